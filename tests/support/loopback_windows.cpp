#include "loopback.h"

#include <winsock2.h>

namespace loopback {

namespace {

// Winsock is ready before the first test server listens, for the whole run.
struct Winsock
{
    Winsock()
    {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
} winsock;

SOCKET raw(Socket socket)
{
    return SOCKET(socket);
}

} // namespace

Socket listenOn(quint16 port)
{
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Windows' SO_REUSEADDR would let two listeners share a port: its default refuses the
    // second, as the others' does.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(s, 64) != 0) {
        if (s != INVALID_SOCKET)
            ::closesocket(s);
        return None;
    }
    return Socket(s);
}

quint16 portOf(Socket socket)
{
    sockaddr_in addr{};
    int len = sizeof addr;
    ::getsockname(raw(socket), reinterpret_cast<sockaddr *>(&addr), &len);
    return ntohs(addr.sin_port);
}

Socket acceptFrom(Socket listener)
{
    for (;;) {
        const SOCKET s = ::accept(raw(listener), nullptr, nullptr);
        if (s != INVALID_SOCKET)
            return Socket(s);
        if (WSAGetLastError() != WSAECONNRESET)
            return None;
    }
}

// The acceptor only calls accept() once a connection waits, and looks at its stop flag every
// few milliseconds, so the listener is closed once it has ended: closing a socket another
// thread waits on is what Winsock leaves undefined.
void stopListening(Socket)
{
}

void closeListener(Socket listener)
{
    ::closesocket(raw(listener));
}

bool waitReadable(Socket socket, int milliseconds)
{
    WSAPOLLFD p{raw(socket), POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, milliseconds) > 0;
}

qint64 receive(Socket socket, char *data, qint64 size)
{
    return ::recv(raw(socket), data, int(size), 0);
}

qint64 sendSome(Socket socket, const char *data, qint64 size)
{
    return ::send(raw(socket), data, int(size), 0);
}

void shutdownBoth(Socket socket)
{
    ::shutdown(raw(socket), SD_BOTH);
}

void shutdownWriting(Socket socket)
{
    ::shutdown(raw(socket), SD_SEND);
}

void resetOnClose(Socket socket)
{
    linger l{1, 0};
    ::setsockopt(raw(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&l), sizeof l);
}

void closeSocket(Socket socket)
{
    ::closesocket(raw(socket));
}

} // namespace loopback
