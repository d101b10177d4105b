/*
 * A socket counts as connected if getpeername succeeds; any error, even a bad descriptor, gives
 * false.
 */
#include "platform/socketpeer.h"

#include <sys/socket.h>

namespace brevio {

bool socketConnected(curl_socket_t socket)
{
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    return ::getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &len) == 0;
}

} // namespace brevio
