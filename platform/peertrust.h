#pragma once

#include <curl/curl.h>

namespace brevio {

// One transfer's check of its HTTPS server: the transfer, and why its server was refused after
// the handshake (null while it was not).
struct PeerTrust
{
    CURL *easy = nullptr;
    const char *refusal = nullptr;
};

// Makes `trust->easy` check, once its connection is up and before a byte of the request is
// sent, that the server's certificate is one the system trusts for the URL's host, where the
// TLS library does not check that itself during the handshake. An untrusted server ends the
// transfer with `trust->refusal` set. `trust` outlives the transfer.
void requireTrustedPeer(PeerTrust *trust);

} // namespace brevio
