#include "server/httpget.h"

#include "platform/curlapi.h"
#include "platform/peertrust.h"
#include "platform/socketpeer.h"
#include "server/gzipbody.h"

#include <algorithm>

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <vector>

namespace brevio {

namespace {

using Clock = std::chrono::steady_clock;

struct Receiver
{
    const HttpRequest *request = nullptr;
    HttpResponse *response = nullptr;
    Clock::time_point lastByte;
    CURL *easy = nullptr;
    bool tooLarge = false;
    std::vector<curl_socket_t> sockets;
};

int onSocket(void *user, curl_socket_t fd, curlsocktype)
{
    static_cast<Receiver *>(user)->sockets.push_back(fd);
    return CURL_SOCKOPT_OK;
}

// libcurl only reports the connect time once TLS is up too, but a silent TLS peer is a wait
// for data like any other: the connection counts from the moment TCP is established.
bool anyConnected(const std::vector<curl_socket_t> &sockets)
{
    return std::any_of(sockets.begin(), sockets.end(), socketConnected);
}

size_t onBody(char *data, size_t size, size_t count, void *user)
{
    auto *r = static_cast<Receiver *>(user);
    const size_t n = size * count;
    r->lastByte = Clock::now();
    if (r->response->body.size() + qint64(n) > r->request->maxBody) {
        r->tooLarge = true;
        return 0; // aborts the transfer with CURLE_WRITE_ERROR
    }
    QByteArray &body = r->response->body;
    // One allocation for a board of known size instead of a copy each time the buffer grows.
    if (body.isEmpty()) {
        curl_off_t declared = -1;
        if (curlApi().easy_getinfo(r->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) ==
                CURLE_OK &&
            declared > 0)
            body.reserve(qsizetype(std::min<qint64>(declared, r->request->maxBody)));
    }
    body.append(data, qsizetype(n));
    return n;
}

// Header bytes are data from the server too: they restart the wait like body bytes do.
size_t onHeader(char *, size_t size, size_t count, void *user)
{
    static_cast<Receiver *>(user)->lastByte = Clock::now();
    return size * count;
}

// A header of the final response (request -1: the last one this handle made), from its own
// header section only: not from an interim 1xx answer before it, nor from trailers after a
// chunked body. Of several, the last counts.
QByteArray finalHeader(CURL *c, const char *name)
{
    curl_header *h = nullptr;
    if (curlApi().easy_header(c, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK)
        return {};
    if (h->amount > 1 &&
        curlApi().easy_header(c, name, h->amount - 1, CURLH_HEADER, -1, &h) != CURLHE_OK)
        return {};
    return QByteArray(h->value);
}

// All values of a header of the final response, joined by ",".
QByteArray allValues(CURL *c, const char *name)
{
    QByteArray all;
    curl_header *h = nullptr;
    for (size_t i = 0; curlApi().easy_header(c, name, i, CURLH_HEADER, -1, &h) == CURLHE_OK; ++i) {
        if (i > 0)
            all += ',';
        all += h->value;
    }
    return all;
}

// Stands between libcurl and the body when the request asked for gzip: the coding the server
// chose decides whether the bytes are the body, are undone first, or are refused. libcurl's own
// decoding is not used: it delivers a gzip stream cut short as if it were whole.
struct CodedBody
{
    CodedBody(Receiver *r, CURL *c) : receiver(r), easy(c) {}

    Receiver *receiver;
    CURL *easy;
    qint64 received = 0; // bytes as they came over the wire
    std::optional<BodyCoding> coding;
    std::unique_ptr<GzipDecoder> gunzip;
    const char *failure = nullptr;

    // Whether the body delivered is all there is: a gzip stream must have ended whole, even
    // when the end of the connection ended the body.
    bool whole() const
    {
        if (gunzip)
            return gunzip->ended();
        long status = 0;
        curlApi().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        // Not a byte arrived: only an answer that never has a body may say gzip and be empty.
        return status == 204 || status == 304 ||
               bodyCoding(allValues(easy, "Content-Encoding")) != BodyCoding::Gzip;
    }
};

size_t onCodedBody(char *data, size_t size, size_t count, void *user)
{
    auto *b = static_cast<CodedBody *>(user);
    Receiver &r = *b->receiver;
    const size_t n = size * count;
    b->received += qint64(n);
    if (b->received > r.request->maxBody) {
        r.tooLarge = true;
        return 0;
    }
    if (!b->coding)
        b->coding = bodyCoding(allValues(b->easy, "Content-Encoding"));
    switch (*b->coding) {
    case BodyCoding::Identity:
        return onBody(data, size, count, &r);
    case BodyCoding::Unreadable:
        b->failure = "content coding not asked for";
        return 0;
    case BodyCoding::Gzip:
        break;
    }
    r.lastByte = Clock::now();
    if (!b->gunzip)
        b->gunzip = std::make_unique<GzipDecoder>(r.request->maxBody);
    if (b->gunzip->feed(QByteArrayView(data, qsizetype(n)), r.response->body))
        return n;
    if (b->gunzip->state() == GzipDecoder::State::TooLarge)
        r.tooLarge = true;
    else
        b->failure = "broken gzip stream";
    return 0;
}

struct EasyDeleter
{
    void operator()(CURL *c) const { curlApi().easy_cleanup(c); }
};
struct SlistDeleter
{
    void operator()(curl_slist *l) const { curlApi().slist_free_all(l); }
};

} // namespace

HttpTransfer::HttpTransfer(HttpRequest request) : request_(std::move(request))
{
}

HttpTransfer::~HttpTransfer() = default;

void HttpTransfer::cancel()
{
    cancelled_ = true;
    std::lock_guard lock(multiMutex_);
    if (multi_)
        curlApi().multi_wakeup(static_cast<CURLM *>(multi_));
}

// One transfer's state beside libcurl's handle: where the body goes, how it is decoded, who
// the server must be, the headers sent. Lives on run()'s stack for the transfer's length.
struct HttpTransfer::Exchange
{
    Exchange(const HttpRequest &request, HttpResponse &response, CURL *easy)
        : receiver{&request, &response, Clock::now(), easy, false, {}}, coded{&receiver, easy},
          trust{easy}
    {
    }

    Receiver receiver;
    CodedBody coded;
    PeerTrust trust;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
};

HttpResponse HttpTransfer::run()
{
    HttpResponse response;
    // The first request loads libcurl, here on the transfer's thread; without it the request
    // fails as one whose server cannot be reached does.
    if (const char *unavailable = curlApi().unavailable) {
        response.error = QString::fromUtf8(unavailable);
        return response;
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curlApi().easy_init());
    if (!easy) {
        response.error = QStringLiteral("out of memory");
        return response;
    }
    Exchange exchange(request_, response, easy.get());
    configure(exchange);
    const std::optional<int> result = perform(exchange);
    if (result)
        collect(exchange, *result);
    else
        response.body.clear();
    return response;
}

// The client settings the board is spoken to with, and the callbacks that take its answer.
void HttpTransfer::configure(Exchange &exchange) const
{
    CURL *c = exchange.receiver.easy;
    curlApi().easy_setopt(c, CURLOPT_URL, request_.url.constData());
    curlApi().easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curlApi().easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_0));
    // Offered in the TLS handshake, http/1.0 alone gets http/1.1 back from Apache's mod_ssl,
    // which the TLS library then refuses: the board would be out of reach over HTTPS. Without
    // the offer every server speaks HTTP/1.x, and the request line says 1.0.
    curlApi().easy_setopt(c, CURLOPT_SSL_ENABLE_ALPN, 0L);
    curlApi().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curlApi().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy turns proxies off, including the ones the environment names.
    curlApi().easy_setopt(c, CURLOPT_PROXY, "");
    curlApi().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curlApi().easy_setopt(c, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
    curlApi().easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curlApi().easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curlApi().easy_setopt(c, CURLOPT_WRITEDATA, &exchange.receiver);
    curlApi().easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curlApi().easy_setopt(c, CURLOPT_HEADERDATA, &exchange.receiver);
    curlApi().easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, onSocket);
    curlApi().easy_setopt(c, CURLOPT_SOCKOPTDATA, &exchange.receiver);
    requireTrustedPeer(&exchange.trust);

    auto addHeader = [&](const QByteArray &h) {
        exchange.headers.reset(curlApi().slist_append(exchange.headers.release(), h.constData()));
    };
    if (!request_.ifNoneMatch.isEmpty())
        addHeader("If-None-Match: " + request_.ifNoneMatch);
    if (!request_.ifModifiedSince.isEmpty())
        addHeader("If-Modified-Since: " + request_.ifModifiedSince);
    if (request_.acceptGzip) {
        addHeader("Accept-Encoding: gzip");
        curlApi().easy_setopt(c, CURLOPT_WRITEFUNCTION, onCodedBody);
        curlApi().easy_setopt(c, CURLOPT_WRITEDATA, &exchange.coded);
    }
    if (exchange.headers)
        curlApi().easy_setopt(c, CURLOPT_HTTPHEADER, exchange.headers.get());
}

// Runs the transfer to its end: libcurl's result, or nothing when it was cancelled, timed out
// waiting for data or could not run (the response's error says which).
std::optional<int> HttpTransfer::perform(Exchange &exchange)
{
    HttpResponse &response = *exchange.receiver.response;
    CURL *c = exchange.receiver.easy;
    CURLM *multi = curlApi().multi_init();
    if (!multi) {
        response.error = QStringLiteral("out of memory");
        return std::nullopt;
    }
    curlApi().multi_add_handle(multi, c);
    {
        std::lock_guard lock(multiMutex_);
        multi_ = multi;
    }

    // The wait for data is an inactivity limit measured from the last byte, not libcurl's
    // low-speed average, which would cut a slow but steady server.
    Receiver &receiver = exchange.receiver;
    bool connected = false;
    std::optional<int> result;
    while (!result) {
        if (cancelled_) {
            response.error = QStringLiteral("cancelled");
            break;
        }
        int running = 0;
        if (curlApi().multi_perform(multi, &running) != CURLM_OK) {
            response.error = QStringLiteral("transfer failed");
            break;
        }
        int queued = 0;
        while (CURLMsg *msg = curlApi().multi_info_read(multi, &queued))
            if (msg->msg == CURLMSG_DONE)
                result = msg->data.result;
        if (result || running == 0)
            break;
        if (!connected) {
            if (anyConnected(receiver.sockets)) {
                connected = true;
                receiver.lastByte = Clock::now();
            }
        } else if (Clock::now() - receiver.lastByte > request_.idleLimit) {
            response.error = QStringLiteral("timed out waiting for data");
            break;
        }
        curlApi().multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    {
        std::lock_guard lock(multiMutex_);
        multi_ = nullptr;
    }
    curlApi().multi_remove_handle(multi, c);
    curlApi().multi_cleanup(multi);
    return result;
}

// What a finished transfer delivers: the whole body with its status and validators, or, when
// libcurl or the body's decoding failed, nothing but the reason.
void HttpTransfer::collect(Exchange &exchange, int code) const
{
    const auto result = CURLcode(code);
    HttpResponse &response = *exchange.receiver.response;
    CURL *c = exchange.receiver.easy;
    if (result != CURLE_OK) {
        response.error = exchange.receiver.tooLarge ? QStringLiteral("response too large")
                         : exchange.trust.refusal   ? QString::fromLatin1(exchange.trust.refusal)
                         : exchange.coded.failure
                             ? QString::fromLatin1(exchange.coded.failure)
                             : QString::fromUtf8(curlApi().easy_strerror(result));
        response.body.clear();
        return;
    }
    if (request_.acceptGzip && !exchange.coded.whole()) {
        response.error = QStringLiteral("gzip stream cut short");
        response.body.clear();
        return;
    }
    curlApi().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    response.etag = finalHeader(c, "ETag");
    response.lastModified = finalHeader(c, "Last-Modified");
    response.contentType = finalHeader(c, "Content-Type");
    response.complete = true;
}

HttpResponse httpGet(const HttpRequest &request)
{
    HttpTransfer transfer(request);
    return transfer.run();
}

} // namespace brevio
