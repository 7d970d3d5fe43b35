#pragma once
#include <string>
#include <vector>

#include "common/process.hpp"
#include "tools/testing/ports.hpp"

namespace zembu::testing {

// A real sshd on 127.0.0.1 with its own host key, user key and config, and
// an `ssh` wrapper that adds `-F <client config>`. Every host name resolves
// to the test sshd (HostName 127.0.0.1, its port, the test key, strict host
// key checking against the test host key). Throws std::runtime_error when
// sshd cannot start.
//
// With a private network, sshd runs in a network namespace of its own with
// just a loopback interface, so the "remote" 127.0.0.1 is not this machine's:
// a port forwarded from here to there does not collide with itself. ssh
// reaches it through a ProxyCommand that enters the namespace. Needs root.
class SshdFixture {
public:
    struct Options {
        bool privateNetwork = false;
        // Set: the server takes this password for the user and no key.
        // sshd then runs in a mount namespace of its own, where this
        // password is the user's (in a shadow file of the fixture's).
        std::string password;
        // With a password: asked by keyboard-interactive (PAM) instead.
        bool keyboardInteractive = false;
        // The client has never seen the server's host key: ssh asks.
        bool unknownHostKey = false;
        // The client holds another key for the server: ssh refuses it.
        bool changedHostKey = false;
        // NAME=value for every login (sshd's SetEnv: HOME, PATH and the rest
        // as a host of the test's own would have them). No value may hold
        // white space or quotes.
        std::vector<std::string> sessionEnv;
    };
    SshdFixture() : SshdFixture(Options{}) {}
    explicit SshdFixture(Options options);
    ~SshdFixture();
    SshdFixture(const SshdFixture&) = delete;
    SshdFixture& operator=(const SshdFixture&) = delete;

    int port() const { return port_; }
    const std::string& dir() const { return dir_; }
    // Folder holding the `ssh` wrapper; put it first on PATH.
    std::string binDir() const { return dir_ + "/bin"; }
    std::string clientConfig() const { return dir_ + "/ssh_config"; }
    std::string knownHosts() const { return dir_ + "/known_hosts"; }
    // HOME of every login: an empty folder of the fixture's own.
    std::string loginHome() const { return dir_ + "/home"; }
    // This process's environment with PATH starting at binDir().
    std::vector<std::string> environment() const;
    // PATH value with binDir() in front.
    std::string pathValue() const;
    // The command words that run a program in the host's network (this
    // machine's own network without a private one).
    std::vector<std::string> onHost(std::vector<std::string> command) const;
    // Whether something on the host accepts connections on 127.0.0.1:port.
    bool hostAccepts(int port) const;

private:
    std::string dir_;
    int port_ = 0;
    bool privateNetwork_ = false;
    Options options_;
    Process sshd_;
};

}  // namespace zembu::testing
