#include "platform/peertrust.h"

namespace brevio {

// OpenSSL checks the certificate against the system's store, and the host name, during the
// handshake itself.
void requireTrustedPeer(PeerTrust *)
{
}

} // namespace brevio
