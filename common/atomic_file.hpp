#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>

namespace zembu {

// How far a replaced file must survive: a crash of the writing process
// only, or the machine's too (power loss), which costs two disk flushes.
enum class Survives { processCrash, machineCrash };

// Replaces `path` with `content` whole: a temporary file beside it, written,
// given `mode` and renamed over it, so that a crash or a full disk never
// leaves half a file. For `machineCrash` the file is flushed to the disk
// before the rename and the directory after it. Returns 0 or the errno of
// the step that failed (the temporary file is removed then).
int writeFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                        Survives survives = Survives::machineCrash);

}  // namespace zembu
