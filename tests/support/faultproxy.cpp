/*
 * Relays HTTP exchanges on the loopback between a client and an upstream port, and on request
 * spoils, delays or refuses them. One worker thread owns the listening socket and handles
 * connections one after another: it reads the request, decides on a fault, fetches or makes up an
 * answer, sends it and records the exchange. The test's thread steers it through atomic flags for
 * opening and stopping, and through fault tables and a record list guarded by one mutex. Orders
 * are matched by path when a request arrives, so they must be placed before it.
 */
#include "faultproxy.h"
#include "scriptedserver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

// A monotonic clock: setting the system time can't bend the intervals, but only differences
// between two readings mean anything.
qint64 steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

sockaddr_in loopbackAddress(quint16 port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

// Reads until `done` says the bytes are enough, the peer closes or nothing comes for `patience`
// ms.
template <typename Done> QByteArray receive(int fd, int patience, Done done)
{
    QByteArray bytes;
    char buffer[16384];
    while (!done(bytes)) {
        pollfd p{fd, POLLIN, 0};
        // The patience starts afresh with each wait, so it limits silence and not the whole
        // transfer. Timeout, error and end of stream all just end the loop, so the caller must
        // check whether the bytes are complete.
        if (::poll(&p, 1, patience) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(buffer, n);
    }
    return bytes;
}

bool sendAll(int fd, QByteArray bytes)
{
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE
        // and by default end the whole test process. A send may take only part of the bytes, hence
        // the loop.
        const ssize_t n = ::send(fd, p, size_t(left), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

// Whether the client has closed its end. It sends its request and then only reads, so anything
// to read now is its end of the stream.
bool peerClosed(int fd)
{
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR))
        return true;
    char c;
    // MSG_PEEK leaves the byte in the queue, so asking doesn't consume anything.
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// The check comes first because a send to a peer that has already closed can still succeed, the
// kernel merely buffering the bytes; it would then count as delivered.
bool deliver(int fd, const QByteArray &bytes)
{
    return !peerClosed(fd) && sendAll(fd, bytes);
}

// `name` must be in lower case, as only the header's side is lowered. The first match wins, and
// trimming also removes the CR left by splitting at LF.
QByteArray headerValue(const QByteArray &head, const QByteArray &name)
{
    for (const QByteArray &line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

// What a web server in trouble sends: a page of its own, several lines of it, which a client
// that takes it for the board would count.
const QByteArray ErrorPage = "<html>\r\n<head><title>500 Internal Server Error</title></head>\r\n"
                             "<body>\r\n<h1>Internal Server Error</h1>\r\n"
                             "<p>The server could not complete the request.</p>\r\n"
                             "</body>\r\n</html>\r\n";

// What a hotel's or a train's network answers for any address until one signs in: its own
// login page, or a redirect to it with a small page besides.
const QByteArray PortalPage =
    "<!DOCTYPE html>\r\n<html>\r\n<head><title>Welcome aboard</title></head>\r\n"
    "<body>\r\n<h1>Free Wi-Fi</h1>\r\n<p>Accept the terms to go on.</p>\r\n"
    "<form method=\"post\"><button>Accept</button></form>\r\n"
    "</body>\r\n</html>\r\n";
const QByteArray PortalRedirect = "<html><body><a href=\"http://portal.example/login\">"
                                  "Sign in</a></body></html>\r\n";

// Each line in `headers` must bring its own CR LF, since Content-Length follows directly.
QByteArray pageAnswer(const char *statusLine, const QByteArray &headers, const QByteArray &page)
{
    return QByteArray(statusLine) + "\r\nContent-Type: text/html\r\n" + headers +
           "Content-Length: " + QByteArray::number(page.size()) + "\r\nConnection: close\r\n\r\n" +
           page;
}

} // namespace

// The port is chosen before the thread starts, because the thread binds it. The closing setOpen()
// waits until the socket listens, so a client can connect as soon as the constructor returns.
FaultProxy::FaultProxy(quint16 upstream) : upstream_(upstream), start_(steadyMs())
{
    port_ = freeLoopbackPort();
    thread_ = std::thread([this] { run(); });
    setOpen(true);
}

// The thread is joined before the socket is closed, as it uses the descriptor until it ends.
FaultProxy::~FaultProxy()
{
    stopping_ = true;
    thread_.join();
    if (listenFd_ >= 0)
        ::close(listenFd_);
}

QByteArray FaultProxy::baseUrl() const
{
    return "http://127.0.0.1:" + QByteArray::number(port_) + "/";
}

qint64 FaultProxy::now() const
{
    return steadyMs() - start_;
}

// A new order replaces what is left of an earlier one for the same path; counts don't add up.
void FaultProxy::failNext(const QByteArray &path, Fault fault, int count)
{
    std::lock_guard lock(mutex_);
    faults_[path] = {fault, count};
}

void FaultProxy::slowNext(const QByteArray &path, int count)
{
    std::lock_guard lock(mutex_);
    slow_[path] = count;
}

// Only states the wish and waits for the worker to carry it out. An exchange in progress is
// finished first, so closing can take as long as that does.
void FaultProxy::setOpen(bool open)
{
    wantOpen_ = open;
    while (isOpen_ != open && !stopping_)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

QList<FaultProxy::Exchange> FaultProxy::exchanges(qsizetype from) const
{
    std::lock_guard lock(mutex_);
    return exchanges_.mid(from);
}

qsizetype FaultProxy::exchangeCount() const
{
    std::lock_guard lock(mutex_);
    return exchanges_.size();
}

bool FaultProxy::listen()
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = loopbackAddress(port_);
    if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::listen(listenFd_, 16) == 0)
        return true;
    ::close(listenFd_);
    // Back to -1, so that the destructor doesn't close a descriptor number that is no longer ours.
    listenFd_ = -1;
    return false;
}

void FaultProxy::run()
{
    while (!stopping_) {
        if (wantOpen_ != isOpen_) {
            if (isOpen_) {
                ::close(listenFd_);
                listenFd_ = -1;
                isOpen_ = false;
            } else if (listen()) {
                isOpen_ = true;
            } else {
                // The port is still held by the connections just closed: try again.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            continue;
        }
        if (!isOpen_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        pollfd p{listenFd_, POLLIN, 0};
        // The short timeout lets an idle worker notice a stop or a close request within about 20
        // ms.
        if (::poll(&p, 1, 20) <= 0)
            continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            serve(fd);
            ::close(fd);
        }
    }
}

void FaultProxy::serve(int fd)
{
    Exchange e;
    e.at = now();
    const QByteArray request =
        receive(fd, 10000, [](const QByteArray &b) { return b.contains("\r\n\r\n"); });
    if (!request.contains("\r\n\r\n"))
        return;
    // "GET /pager.txt?a=1 HTTP/1.0" gives the target "/pager.txt?a=1" and the path "/pager.txt",
    // under which faults are looked up.
    const QList<QByteArray> line = request.left(request.indexOf("\r\n")).split(' ');
    e.target = line.value(1);
    const QByteArray path = e.target.split('?').first();
    bool slow = false;
    {
        std::lock_guard lock(mutex_);
        auto it = faults_.find(path);
        if (it != faults_.end() && it->second.second > 0) {
            e.fault = it->second.first;
            --it->second.second;
        }
        // A fault takes precedence: the request then leaves the slow count untouched for a later
        // one.
        if (int &left = slow_[path]; left > 0 && e.fault == Fault::None) {
            slow = true;
            --left;
        }
    }
    if (e.fault == Fault::ServerError || e.fault == Fault::Portal ||
        e.fault == Fault::PortalRedirect) {
        e.answered = now();
        if (e.fault == Fault::ServerError) {
            e.delivered =
                deliver(fd, pageAnswer("HTTP/1.0 500 Internal Server Error", {}, ErrorPage));
            e.status = 500;
        } else if (e.fault == Fault::Portal) {
            e.delivered = deliver(fd, pageAnswer("HTTP/1.0 200 OK", {}, PortalPage));
            e.status = 200;
        } else {
            e.delivered = deliver(fd, pageAnswer("HTTP/1.0 302 Found",
                                                 "Location: http://portal.example/login\r\n",
                                                 PortalRedirect));
            e.status = 302;
        }
    } else {
        const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopbackAddress(upstream_);
        QByteArray answer;
        if (::connect(up, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            sendAll(up, request);
            // HTTP/1.0 without keep-alive: the board closes when it has said all.
            answer = receive(up, 10000, [](const QByteArray &) { return false; });
        }
        ::close(up);
        // If the board can't be reached, the answer is empty and this is -1: the client sees the
        // connection close without a reply, and the record keeps status 0.
        const qsizetype headEnd = answer.indexOf("\r\n\r\n");
        if (headEnd > 0) {
            e.etag = headerValue(answer.left(headEnd), "etag");
            // The ETag was read before the cut, so it is recorded even if its header is lost; the
            // status stays 0.
            if (e.fault == Fault::CutShort)
                answer.truncate(answer.size() / 2);
            else
                e.status = answer.mid(answer.indexOf(' ') + 1, 3).toInt();
            // Ends when the client hangs up, so deliver() reports false, or after 10 s, when the
            // answer goes out after all.
            for (const qint64 until = now() + 10000; slow && !peerClosed(fd) && now() < until;)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            e.answered = now();
            e.delivered = deliver(fd, answer);
        }
    }
    ::shutdown(fd, SHUT_WR);
    e.done = now();
    // Locked only for the append, not during network waits, so tests can place orders meanwhile.
    // An exchange becomes visible once it is over.
    std::lock_guard lock(mutex_);
    exchanges_.append(e);
}
