#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

namespace brevio {

struct HttpRequest
{
    QByteArray url;
    // The longest wait for data once connected; connecting itself is left to the system.
    std::chrono::milliseconds idleLimit{90000};
    // A body larger than this fails like a lost connection, so a hostile server cannot
    // exhaust memory.
    qint64 maxBody = qint64(64) * 1024 * 1024;
    // Asks for the body gzip-compressed (Accept-Encoding: gzip) and undoes the coding; maxBody
    // then limits both the bytes received and what they decode to. A body in any other coding,
    // or a gzip stream that does not end whole, fails like a lost connection.
    bool acceptGzip = false;
    // Validators from an earlier answer, sent as If-None-Match / If-Modified-Since.
    QByteArray ifNoneMatch;
    QByteArray ifModifiedSince;
};

struct HttpResponse
{
    // True when a response was read completely, whatever its status.
    bool complete = false;
    long status = 0;
    QByteArray body;
    QByteArray etag;
    QByteArray lastModified;
    QByteArray contentType;
    QString error; // why it failed, for diagnostics
};

// One blocking GET on libcurl, with the client settings the board server is spoken to with:
// HTTP/1.0, no cookies, no proxy, no redirects, no retries, credentials from the URL sent up
// front. cancel() may be called from any thread and ends run() promptly.
class HttpTransfer
{
public:
    explicit HttpTransfer(HttpRequest request);
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer &) = delete;
    HttpTransfer &operator=(const HttpTransfer &) = delete;

    HttpResponse run();
    void cancel();

private:
    struct Exchange;
    void configure(Exchange &exchange) const;
    std::optional<int> perform(Exchange &exchange);
    void collect(Exchange &exchange, int result) const;

    HttpRequest request_;
    std::atomic<bool> cancelled_{false};
    std::mutex multiMutex_;
    void *multi_ = nullptr;
};

// Convenience for code that may block: one transfer, run to its end.
HttpResponse httpGet(const HttpRequest &request);

} // namespace brevio
