#pragma once
#include <string_view>

#include "shell/embedded_server/file_tree.hpp"

namespace zembu::shell {

struct FileAnswer {
    int status;
    std::string_view contentType;
    std::string_view body;  // the file's bytes in read-only data, or a static text
};

// What a GET or HEAD of `path` (not percent-decoded) answers from `tree`.
// "." and empty segments are dropped before lookup; a ".." is not found.
// Paths without a "." that name no file get "index.html", so client-side
// routes load the page. The content type is that of the file served.
FileAnswer serveFile(const FileTree& tree, std::string_view path);

}  // namespace zembu::shell
