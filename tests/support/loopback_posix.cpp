/*
 * Implements the loopback calls on POSIX sockets, with the file descriptor carried in a Socket. A
 * listener comes from listenOn(), its port from portOf() and its connections from acceptFrom().
 * Ending it takes two steps: stopListening() leaves the descriptor open, so its number cannot be
 * reused while another thread still holds it, and closeListener() gives it up.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace loopback {

Socket listenOn(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a fixed port be bound again while connections of an earlier listener are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 64) != 0) {
        if (fd >= 0)
            ::close(fd);
        return None;
    }
    return fd;
}

quint16 portOf(Socket socket)
{
    // After listening on port 0 this is where the number the kernel chose is found.
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(int(socket), reinterpret_cast<sockaddr *>(&addr), &len);
    return ntohs(addr.sin_port);
}

Socket acceptFrom(Socket listener)
{
    for (;;) {
        const int fd = ::accept4(int(listener), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            return fd;
        // ECONNABORTED concerns a client that left before it was accepted; the listener still
        // works, so the wait goes on.
        if (errno != EINTR && errno != ECONNABORTED)
            return None;
    }
}

void stopListening(Socket listener)
{
    ::shutdown(int(listener), SHUT_RDWR);
}

void closeListener(Socket listener)
{
    ::close(int(listener));
}

bool waitReadable(Socket socket, int milliseconds)
{
    pollfd p{int(socket), POLLIN, 0};
    // An error or hang-up counts as readable as well, so the caller goes on to receive() and
    // learns of it there.
    return ::poll(&p, 1, milliseconds) > 0;
}

qint64 receive(Socket socket, char *data, qint64 size)
{
    return ::recv(int(socket), data, size_t(size), 0);
}

qint64 sendSome(Socket socket, const char *data, qint64 size)
{
    for (;;) {
        const ssize_t n = ::send(int(socket), data, size_t(size), MSG_NOSIGNAL);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

void shutdownBoth(Socket socket)
{
    ::shutdown(int(socket), SHUT_RDWR);
}

void shutdownWriting(Socket socket)
{
    ::shutdown(int(socket), SHUT_WR);
}

void resetOnClose(Socket socket)
{
    // Lingering for zero seconds makes close() drop unsent data and send the reset.
    linger l{1, 0};
    ::setsockopt(int(socket), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void closeSocket(Socket socket)
{
    ::close(int(socket));
}

} // namespace loopback
