#pragma once

#include "loopback.h"

#include <QByteArray>
#include <QList>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

// A port of 127.0.0.1 that nothing listened on a moment ago.
quint16 freeLoopbackPort();

// An HTTP server on 127.0.0.1 (a free port) whose answers are scripted byte by byte, so tests
// can produce every response a real server might: complete, cut short, silent, trickling,
// closed unanswered or reset. Each connection runs on its own thread.
class ScriptedServer
{
public:
    struct Request
    {
        QByteArray head; // request line and headers, without the blank line
        QByteArray method;
        QByteArray target;
        QByteArray version;
        QByteArray header(const QByteArray &name) const;
    };

    class Connection
    {
    public:
        // False once the peer has gone or the server is stopping.
        bool send(const QByteArray &bytes);
        // Waits, ending early when the server stops.
        void pause(int milliseconds);
        // Closes with a TCP reset instead of an orderly close.
        void reset();

    private:
        friend class ScriptedServer;
        Connection(loopback::Socket fd, const std::atomic<bool> &stopping)
            : fd_(fd), stopping_(stopping)
        {
        }
        loopback::Socket fd_;
        const std::atomic<bool> &stopping_;
        bool resetDone_ = false;
    };

    using Handler = std::function<void(Connection &, const Request &)>;

    ScriptedServer();
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    quint16 port() const { return port_; }
    QByteArray baseUrl() const;

    // Answers requests whose path (the target up to "?") is `path`; others get 404.
    void on(const QByteArray &path, Handler handler);
    // A complete response with Content-Length.
    static Handler reply(int status, const QByteArray &body, const QByteArray &headers = {});
    static QByteArray response(int status, const QByteArray &body, const QByteArray &headers = {});

    QList<Request> requests() const;
    int count(const QByteArray &path) const;
    void clearRequests();

private:
    void acceptLoop();
    void serve(loopback::Socket fd);

    loopback::Socket listenFd_ = loopback::None;
    quint16 port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::map<QByteArray, Handler> handlers_;
    QList<Request> requests_;
    std::vector<std::thread> connections_;
    std::vector<loopback::Socket> openFds_;
};
