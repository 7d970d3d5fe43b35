#pragma once

namespace zembu::testing {

// A closed TCP port on 127.0.0.1 (bound and released).
int unusedPort();

// A connected socket (close-on-exec) to 127.0.0.1:port, or -1.
int connectLoopback(int port);

}  // namespace zembu::testing
