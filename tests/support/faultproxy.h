#pragma once

#include <QByteArray>
#include <QList>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

// Stands on 127.0.0.1 between the program and the board, one connection at a time as the
// program makes them, on a thread of its own: passes each request on and the answer back, or
// fails it as a server in trouble does, as the test says. What it passed is the test's view of
// the program's polls and posts, seen from outside.
class FaultProxy
{
public:
    enum class Fault
    {
        None,
        ServerError,    // a 500 page of several lines; the board never sees the request
        CutShort,       // the board's answer, cut off after half its bytes
        Portal,         // a captive portal's login page, 200 text/html; the board never sees it
        PortalRedirect, // a 302 to a captive portal's login, with a small HTML page
    };
    struct Exchange
    {
        qint64 at = 0;       // when the request came, in ms since the proxy started
        qint64 answered = 0; // when the answer began to go out; the client had waited since `at`
        qint64 done = 0;     // when the answer had gone
        // The answer went out whole to a client still there for it. One that gave up waiting
        // has closed its end by then; its answer goes nowhere, whatever its status says.
        bool delivered = false;
        QByteArray target; // path and query
        int status = 0;    // of the answer the program got; 0 when it got none
        Fault fault = Fault::None;
        QByteArray etag; // of the board's answer
    };

    // `upstream`: the board's port on 127.0.0.1.
    explicit FaultProxy(quint16 upstream);
    ~FaultProxy();
    FaultProxy(const FaultProxy &) = delete;
    FaultProxy &operator=(const FaultProxy &) = delete;

    quint16 port() const { return port_; }
    QByteArray baseUrl() const;
    // The next `count` requests for `path` ("/pager.txt", "/pager.php") get `fault`.
    void failNext(const QByteArray &path, Fault fault, int count = 1);
    // The board's answers to the next `count` requests for `path` are held back until the
    // client has given up waiting for them, as from a server too slow for it: no fault of the
    // proxy's, an ordinary exchange that never reached the client.
    void slowNext(const QByteArray &path, int count);
    // Closed, nothing listens on the port: connections are refused as by a server that is
    // not running. Returns once the change has been made.
    void setOpen(bool open);
    QList<Exchange> exchanges(qsizetype from = 0) const;
    qsizetype exchangeCount() const;
    // Milliseconds on the clock the exchanges are stamped with.
    qint64 now() const;

private:
    void run();
    void serve(int fd);
    bool listen();

    quint16 upstream_;
    quint16 port_ = 0;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> wantOpen_{true};
    std::atomic<bool> isOpen_{false};
    qint64 start_ = 0;
    mutable std::mutex mutex_;
    std::map<QByteArray, std::pair<Fault, int>> faults_;
    std::map<QByteArray, int> slow_;
    QList<Exchange> exchanges_;
    std::thread thread_;
};
