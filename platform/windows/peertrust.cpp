#include "platform/peertrust.h"

#define SECURITY_WIN32
#include <schannel.h>
#include <sspi.h>
#include <wincrypt.h>
#include <windows.h>
#include <wininet.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace brevio {

namespace {

// The host the transfer's URL names, as the certificate must name it: an IPv6 address without
// its brackets.
std::string urlHost(CURL *easy)
{
    char *effective = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || !effective)
        return {};
    std::string host;
    if (CURLU *url = curl_url()) {
        char *part = nullptr;
        if (curl_url_set(url, CURLUPART_URL, effective, 0) == CURLUE_OK &&
            curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
            host = part;
            curl_free(part);
        }
        curl_url_cleanup(url);
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return host;
}

std::wstring widened(const std::string &host)
{
    std::wstring wide(host.size(), L'\0');
    wide.resize(size_t(std::max(0, MultiByteToWideChar(CP_UTF8, 0, host.data(), int(host.size()),
                                                       wide.data(), int(wide.size())))));
    return wide;
}

// `host` as an IP address's bytes, or empty if it is a name.
std::string addressBytes(const std::string &host)
{
    in6_addr v6{};
    if (InetPtonA(AF_INET6, host.c_str(), &v6) == 1)
        return std::string(reinterpret_cast<const char *>(&v6), sizeof v6);
    in_addr v4{};
    if (InetPtonA(AF_INET, host.c_str(), &v4) == 1)
        return std::string(reinterpret_cast<const char *>(&v4), sizeof v4);
    return {};
}

// Whether one of the certificate's alternative names is the IP address `address` (its bytes).
bool namesAddress(PCCERT_CONTEXT cert, const std::string &address)
{
    const CERT_EXTENSION *ext = CertFindExtension(
        szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
    CERT_ALT_NAME_INFO *names = nullptr;
    DWORD size = 0;
    if (!ext ||
        !CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                             ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
        return false;
    bool found = false;
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY &name = names->rgAltEntry[i];
        found = name.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
                name.IPAddress.cbData == address.size() &&
                std::memcmp(name.IPAddress.pbData, address.data(), address.size()) == 0;
    }
    LocalFree(names);
    return found;
}

// What Windows' own check of a server's certificate for `host` finds against it: the chain to
// a root the user's store trusts, its use for servers, its dates, and the host name. Null if
// nothing.
const char *refusalOf(CtxtHandle *context, const std::string &host)
{
    PCCERT_CONTEXT cert = nullptr;
    if (QueryContextAttributesW(context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK ||
        !cert)
        return "the server showed no certificate";
    // The intermediate certificates the server sent are in the certificate's own store.
    LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    const char *refusal = nullptr;
    if (!CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para, 0, nullptr,
                                 &chain)) {
        refusal = "the server's certificate chain could not be built";
    } else {
        // A host given as an address is matched to the certificate's IP address names here:
        // Wine's policy matches names only, and refuses every address.
        const std::string address = addressBytes(host);
        const std::wstring name = widened(host);
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
        ssl.cbStruct = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        ssl.pwszServerName = const_cast<wchar_t *>(name.c_str());
        if (!address.empty())
            ssl.fdwChecks = SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
            refusal = "the server's certificate could not be checked";
        else if (status.dwError == DWORD(CERT_E_CN_NO_MATCH))
            refusal = "the server's certificate is for another host";
        else if (status.dwError == DWORD(CERT_E_EXPIRED))
            refusal = "the server's certificate has expired or is not yet valid";
        else if (status.dwError != 0)
            refusal = "the server's certificate is not trusted";
        // Wine's policy lets a chain that reaches no root at all pass; Windows' does not.
        else if (chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR)
            refusal = "the server's certificate is not trusted";
        else if (!address.empty() && !namesAddress(cert, address))
            refusal = "the server's certificate is for another host";
        CertFreeCertificateChain(chain);
    }
    CertFreeCertificateContext(cert);
    return refusal;
}

// Called by libcurl once the connection (TLS included) is up, before the request is sent.
int onConnected(void *user, char *, char *, int, int)
{
    auto *trust = static_cast<PeerTrust *>(user);
    const char *scheme = nullptr;
    if (curl_easy_getinfo(trust->easy, CURLINFO_SCHEME, &scheme) != CURLE_OK || !scheme ||
        lstrcmpiA(scheme, "https") != 0)
        return CURL_PREREQFUNC_OK;
    curl_tlssessioninfo *info = nullptr;
    if (curl_easy_getinfo(trust->easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
        info->backend != CURLSSLBACKEND_SCHANNEL || !info->internals)
        trust->refusal = "the server's certificate could not be checked";
    else
        trust->refusal =
            refusalOf(static_cast<CtxtHandle *>(info->internals), urlHost(trust->easy));
    return trust->refusal ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

} // namespace

// libcurl leaves the check to Schannel (its automatic validation) unless given a CA file of
// its own. Windows' Schannel does it; Wine's completes the handshake with any certificate, a
// self-signed one included. The same check through Windows' certificate API, once the
// handshake is done, holds on both: on Windows it repeats what Schannel found.
void requireTrustedPeer(PeerTrust *trust)
{
    curl_easy_setopt(trust->easy, CURLOPT_PREREQFUNCTION, onConnected);
    curl_easy_setopt(trust->easy, CURLOPT_PREREQDATA, trust);
}

} // namespace brevio
