#pragma once
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>
#include <cerrno>

namespace zembu {

inline bool setCloseOnExec(int fd) { return fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

// Opens an Asio acceptor or socket close-on-exec from the start (Asio's own
// open does not), so no child forked meanwhile by another thread gets it.
template <class Socket>
boost::system::error_code openCloseOnExec(Socket& socket, const typename Socket::protocol_type& protocol) {
    boost::system::error_code ec;
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return {errno, boost::system::system_category()};
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return ec;
}

}  // namespace zembu
