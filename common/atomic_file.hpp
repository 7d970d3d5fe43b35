#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>

namespace zembu {

// Replaces `path` with `content` whole: a temporary file beside it, written,
// given `mode`, flushed to the disk and renamed over it, then the directory
// flushed too, so that a crash or a full disk never leaves half a file.
// Returns 0 or the errno of the step that failed (the temporary file is
// removed then).
int writeFileAtomically(const std::string& path, std::string_view content, mode_t mode);

}  // namespace zembu
