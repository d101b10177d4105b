/*
 * Makes one blocking HTTP request with libcurl and records the answer as received, and separately
 * unpacks gzip bodies. While the transfer runs, libcurl hands each header line and body piece to
 * the two callbacks, which fill the same Probe that is returned. The body stays compressed if the
 * server sent it so; a test passes it to gunzip() itself.
 */
#include "httpprobe.h"

#include <curl/curl.h>
#include <zlib.h>

namespace {

size_t onBody(char *data, size_t size, size_t count, void *user)
{
    static_cast<Probe *>(user)->body.append(data, qsizetype(size * count));
    // Any other count would make libcurl abort the transfer as a write error.
    return size * count;
}

size_t onHeader(char *data, size_t size, size_t count, void *user)
{
    auto *p = static_cast<Probe *>(user);
    const QByteArray line = QByteArray(data, qsizetype(size * count)).trimmed();
    // A status line starts a new header block, so after an interim answer such as 100 only the
    // final answer's headers remain.
    if (line.startsWith("HTTP/"))
        p->headers.clear();
    const qsizetype colon = line.indexOf(':');
    // Skips the blank line that ends the headers, which has no colon.
    if (colon > 0) {
        QByteArray &value = p->headers[line.left(colon).trimmed().toLower()];
        value += (value.isEmpty() ? "" : ", ") + line.mid(colon + 1).trimmed();
    }
    return size * count;
}

} // namespace

Probe probe(const QByteArray &url, const QList<QByteArray> &requestHeaders, const Sender &from)
{
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    Probe p;
    CURL *c = curl_easy_init();
    if (!initialised || !c)
        return p;
    curl_slist *headers = nullptr;
    for (const QByteArray &h : requestHeaders)
        headers = curl_slist_append(headers, h.constData());
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // An empty string turns off proxies, including those named in environment variables.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &p);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &p);
    // The "host!" prefix makes libcurl take the text as an address, never as an interface name.
    if (!from.address.isEmpty())
        curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + from.address).constData());
    if (!from.credentials.isEmpty()) {
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
        curl_easy_setopt(c, CURLOPT_USERPWD, from.credentials.constData());
    }
    if (!from.method.isEmpty())
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, from.method.constData());
    if (!from.caFile.isEmpty())
        curl_easy_setopt(c, CURLOPT_CAINFO, from.caFile.constData());
    // Apache's mod_ssl answers an offer of http/1.0 alone (libcurl's for HTTP/1.0) with
    // http/1.1, which OpenSSL refuses as a protocol never offered: no offer, as the client.
    curl_easy_setopt(c, CURLOPT_SSL_ENABLE_ALPN, 0L);
    // False also after a timeout or a body cut short; status, headers and body then keep what had
    // arrived.
    p.complete = curl_easy_perform(c) == CURLE_OK;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &p.status);
    // libcurl does not copy the list, so it is freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return p;
}

QByteArray gunzip(const QByteArray &gz)
{
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return {};
    QByteArray out;
    char buffer[65536];
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.constData()));
    z.avail_in = uInt(gz.size());
    int result = Z_OK;
    // With truncated input, inflate() ends up making no progress and returns Z_BUF_ERROR, which
    // ends the loop and yields an empty result instead of partial data.
    while (result == Z_OK) {
        z.next_out = reinterpret_cast<Bytef *>(buffer);
        z.avail_out = sizeof buffer;
        result = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, qsizetype(sizeof buffer - z.avail_out));
    }
    inflateEnd(&z);
    return result == Z_STREAM_END ? out : QByteArray();
}
