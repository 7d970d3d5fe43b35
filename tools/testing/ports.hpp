#pragma once

namespace zembu::testing {

// A closed TCP port on 127.0.0.1 (bound and released).
int unusedPort();

}  // namespace zembu::testing
