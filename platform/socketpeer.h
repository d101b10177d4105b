#pragma once

#include <curl/curl.h>

namespace brevio {

// Whether `socket` has a connected peer: its TCP connection is established, whatever TLS is
// still doing on top of it.
bool socketConnected(curl_socket_t socket);

} // namespace brevio
