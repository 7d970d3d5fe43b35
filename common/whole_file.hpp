#pragma once
#include <cstddef>
#include <limits>
#include <string>

namespace zembu {

struct FileBytes {
    std::string bytes;
    int error = 0;            // errno of the step that failed; 0 when read
    bool openFailed = false;  // the failing step was the open, not a read
};

struct FileReading {
    std::size_t maxBytes = std::numeric_limits<std::size_t>::max();
    // A FIFO put where a regular file belongs then cannot hang the caller.
    bool nonBlocking = false;
};

// Reads a file whole (or its first `maxBytes`). The descriptor is
// close-on-exec, which std::ifstream's is not.
FileBytes readWholeFile(const std::string& path, const FileReading& how = {});

}  // namespace zembu
