/*
 * Lets the process stand in as ssh's prompt program: it sends the prompt as one JSON line over a
 * Unix stream socket, waits for a JSON line back and prints the `answer` member for ssh. The
 * environment supplies the socket path, the secret and the host name. Without a socket path, or
 * without exactly one argument, it returns nullopt before doing anything; later failures give exit
 * status 1.
 */
#include "hostaccess/askpass_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostaccess/ssh_prompt_env.hpp"

namespace zembu::bridge {

namespace {

std::string envValue(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? v : "";
}

// Repeats after short writes and interrupted calls until every byte is out. A zero return counts
// as failure, since retrying it could loop without progress.
bool writeAll(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<int> runAsAskpassHelper(int argc, char** argv) {
    const std::string socketPath = envValue(askpassSocketVariable);
    if (socketPath.empty() || argc != 2) return std::nullopt;
    auto fail = [](const char* why) {
        std::fprintf(stderr, "zembu: %s\n", why);
        return 1;
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The `>=` leaves room for the terminating NUL that the copy below includes.
    if (socketPath.size() >= sizeof addr.sun_path) return fail("the prompt socket's path is too long");
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail("nobody to ask: the desktop bridge is gone");
    const std::string request = boost::json::serialize(boost::json::object{
                                    {"secret", envValue(askpassSecretVariable)},
                                    {"host", envValue(askpassHostVariable)},
                                    {"prompt", argv[1]}}) +
                                "\n";
    if (!writeAll(fd, request)) return fail("the desktop bridge did not take the prompt");
    std::string reply;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of stream and read errors both stop here; the parse below decides whether what
        // arrived is a usable reply.
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
        if (reply.find('\n') != std::string::npos || reply.size() > 64 * 1024) break;
    }
    ::close(fd);
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(reply, ec);
    const auto* o = ec ? nullptr : v.if_object();
    // Each step passes on a null pointer, so invalid JSON, a non-object and a missing or
    // non-string `answer` all end in the same refusal.
    const auto* answer = o ? o->if_contains("answer") : nullptr;
    if (!answer || !answer->is_string()) return fail("the prompt was cancelled");
    std::string out(answer->as_string());
    out += '\n';
    const bool ok = writeAll(STDOUT_FILENO, out);
    // Writing through a volatile pointer keeps the compiler from dropping stores to a string that
    // is about to be destroyed.
    volatile char* p = out.data();
    for (std::size_t i = 0; i < out.size(); ++i) p[i] = 0;
    return ok ? 0 : 1;
}

}  // namespace zembu::bridge
