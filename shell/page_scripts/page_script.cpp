/*
 * Resolves a script name against the embedded file tree and returns the entry's data, treating a
 * directory the same as a missing name.
 */
#include "shell/page_scripts/page_script.hpp"

#include <cstdio>
#include <cstdlib>

#include "page_scripts_tree.hpp"

namespace zembu::shell {

std::string_view pageScript(std::string_view name) {
    const FileTreeEntry* entry = pageScriptFiles.find(name);
    if (!entry || entry->directory) {
        std::fprintf(stderr, "page script %.*s is not compiled in\n", static_cast<int>(name.size()), name.data());
        std::abort();
    }
    return entry->data;
}

}  // namespace zembu::shell
