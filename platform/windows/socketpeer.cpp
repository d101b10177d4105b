#include "platform/socketpeer.h"

#include <winsock2.h>

namespace brevio {

bool socketConnected(curl_socket_t socket)
{
    sockaddr_storage peer{};
    int len = sizeof peer;
    return ::getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &len) == 0;
}

} // namespace brevio
