/*
 * Looks up the user id behind one end of a TCP connection in this machine's socket records. For an
 * accepted loopback connection the two endpoints are swapped, so that the search is for the
 * client's socket and not the server's own. A netlink query for that exact pair goes first, and
 * the text tables under /proc/net are searched only if it yields nothing. Failed steps give
 * nullopt, so callers must handle an unknown user.
 */
#include "common/socket_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/unique_fd.hpp"

namespace zembu {

namespace {

using boost::asio::ip::tcp;

// The address bytes are already in network order and are copied as they are. IPv4 fills only the
// first word; the other three stay zero.
void putAddress(const tcp::endpoint& ep, __be32 (&out)[4]) {
    std::memset(out, 0, sizeof out);
    if (ep.address().is_v4()) {
        auto b = ep.address().to_v4().to_bytes();
        std::memcpy(&out[0], b.data(), 4);
    } else {
        auto b = ep.address().to_v6().to_bytes();
        std::memcpy(out, b.data(), 16);
    }
}

// One exact lookup through the kernel's socket diagnostics.
std::optional<uid_t> ownerByDiag(const tcp::endpoint& local, const tcp::endpoint& remote) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return std::nullopt;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    // The family comes from `local` alone, so both endpoints must be of the same one.
    msg.req.sdiag_family = local.address().is_v4() ? AF_INET : AF_INET6;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0U;
    msg.req.id.idiag_sport = htons(local.port());
    msg.req.id.idiag_dport = htons(remote.port());
    putAddress(local, msg.req.id.idiag_src);
    putAddress(remote, msg.req.id.idiag_dst);
    // Without a cookie the kernel matches on addresses and ports alone; a real cookie would have
    // to come from an earlier answer.
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::nullopt;
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    // An exact lookup answers with one message: the socket, or an error.
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    const auto got = static_cast<std::size_t>(n);
    // The lengths are checked before the reply is read as inet_diag_msg. An error reply has
    // another message type and ends here as nullopt, which leads to the /proc search.
    if (got < NLMSG_LENGTH(sizeof(inet_diag_msg)) || h->nlmsg_len > got || h->nlmsg_type != SOCK_DIAG_BY_FAMILY)
        return std::nullopt;
    auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    return static_cast<uid_t>(d->idiag_uid);
}

// The kernel's text tables, where socket diagnostics are missing.
std::string procAddress(const tcp::endpoint& ep) {
    char out[64];
    if (ep.address().is_v4()) {
        auto b = ep.address().to_v4().to_bytes();
        std::uint32_t raw;
        std::memcpy(&raw, b.data(), 4);
        std::snprintf(out, sizeof out, "%08X:%04X", raw, ep.port());
    } else {
        auto b = ep.address().to_v6().to_bytes();
        std::uint32_t w[4];
        std::memcpy(w, b.data(), 16);
        std::snprintf(out, sizeof out, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], ep.port());
    }
    return out;
}

std::optional<uid_t> ownerByProc(const tcp::endpoint& local, const tcp::endpoint& remote) {
    std::ifstream in(local.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6");
    const std::string want = procAddress(local) + " " + procAddress(remote);
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        // A row starts like "0: 0100007F:0050", so the addresses begin two characters after the
        // first colon. The heading row has no colon and is skipped.
        if (colon == std::string::npos || line.compare(colon + 2, want.size(), want) != 0) continue;
        std::istringstream fields(line);
        std::string f;
        for (int i = 0; i < 8 && fields >> f; ++i) {}
        unsigned long uid = 0;
        if (fields >> uid) return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

}  // namespace

std::optional<uid_t> tcpSocketOwner(const tcp::endpoint& local, const tcp::endpoint& remote) {
    if (auto uid = ownerByDiag(local, remote)) return uid;
    return ownerByProc(local, remote);
}

std::optional<uid_t> peerUser(const tcp::socket& socket) {
    boost::system::error_code e1, e2;
    auto self = socket.local_endpoint(e1);
    auto peer = socket.remote_endpoint(e2);
    // A peer on another machine has its socket in that machine's kernel, so only loopback
    // connections can be looked up here.
    if (e1 || e2 || !peer.address().is_loopback()) return std::nullopt;
    return tcpSocketOwner(peer, self);
}

}  // namespace zembu
