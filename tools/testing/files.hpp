#pragma once
#include <string>

#include "common/whole_file.hpp"

namespace zembu::testing {

// The file's bytes; empty when it cannot be read.
inline std::string readFile(const std::string& path) { return zembu::readWholeFile(path).bytes; }

}  // namespace zembu::testing
