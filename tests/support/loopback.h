#pragma once

#include <QtGlobal>

#include <cstdint>

// The few socket calls the test servers make, one way on every platform: TCP on 127.0.0.1.
namespace loopback {

using Socket = std::intptr_t;
inline constexpr Socket None = -1;

// Listens on 127.0.0.1:`port` (0: a free one); None when it cannot.
Socket listenOn(quint16 port);
quint16 portOf(Socket socket);
// The next connection; None once the listener was shut down.
Socket acceptFrom(Socket listener);
// Ends the listener where the platform lets that wake an acceptFrom() on another thread (the
// scripted server does not rely on it); closeListener() lets go of it once no thread uses it.
void stopListening(Socket listener);
void closeListener(Socket listener);
// Whether something came within `milliseconds`.
bool waitReadable(Socket socket, int milliseconds);
// At most `size` bytes; 0 at the peer's end, below 0 on an error.
qint64 receive(Socket socket, char *data, qint64 size);
// What went out of `size` bytes, past interruptions; below 0 once the peer is gone (never a
// signal for it).
qint64 sendSome(Socket socket, const char *data, qint64 size);
void shutdownBoth(Socket socket);
void shutdownWriting(Socket socket);
// Closing then sends a TCP reset instead of an orderly end.
void resetOnClose(Socket socket);
void closeSocket(Socket socket);

} // namespace loopback
