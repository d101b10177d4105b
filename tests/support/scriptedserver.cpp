/*
 * Accepts connections on one thread and serves each on a thread of its own. acceptLoop() passes a
 * socket to serve(), which reads the request head, records it, picks the handler by path and lets
 * it write through a Connection. mutex_ guards the handlers, the recorded requests and the list of
 * open sockets, but is not held while a handler runs, so a handler may be slow or call the
 * server's own methods. Stopping rests on stopping_, which the loops keep checking, and on
 * shutting down open sockets.
 */
#include "scriptedserver.h"

#include <chrono>

QByteArray ScriptedServer::Request::header(const QByteArray &name) const
{
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() removes.
    // The first match wins, and a missing header looks the same as an empty one.
    for (const QByteArray &line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

bool ScriptedServer::Connection::send(const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    // One call may take only part: if 4000 of 10000 bytes go out, p moves on by 4000 and 6000 are
    // left. A stop in between leaves a remainder, hence false.
    while (left > 0 && !stopping_) {
        const qint64 n = loopback::sendSome(fd_, p, left);
        if (n < 0)
            return false;
        p += n;
        left -= n;
    }
    return left == 0;
}

void ScriptedServer::Connection::pause(int milliseconds)
{
    // Sleeps in slices of 5 ms so that a stop is noticed soon, however long the pause.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!stopping_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void ScriptedServer::Connection::reset()
{
    // Only prepares the reset; serve() closes the socket once the handler has returned. The flag
    // keeps serve() from shutting down the writing side first, which would send an orderly end.
    loopback::resetOnClose(fd_);
    resetDone_ = true;
}

ScriptedServer::ScriptedServer()
{
    listenFd_ = loopback::listenOn(0);
    if (listenFd_ == loopback::None)
        qFatal("scripted server: cannot listen on 127.0.0.1");
    port_ = loopback::portOf(listenFd_);
    // Started last, when the listener and all the members the thread uses are ready.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedServer::~ScriptedServer()
{
    // The order matters: once the acceptor is joined no connection can be added, so the listener
    // can be closed and connections_ walked without the lock.
    stopping_ = true;
    loopback::stopListening(listenFd_);
    acceptor_.join();
    loopback::closeListener(listenFd_);
    {
        // Wakes threads blocked in a send or receive. The lock is released before the joins,
        // because serve() needs it to finish.
        std::lock_guard lock(mutex_);
        for (loopback::Socket fd : openFds_)
            loopback::shutdownBoth(fd);
    }
    for (std::thread &t : connections_)
        t.join();
}

QByteArray ScriptedServer::baseUrl() const
{
    return "http://127.0.0.1:" + QByteArray::number(port_) + "/";
}

void ScriptedServer::on(const QByteArray &path, Handler handler)
{
    std::lock_guard lock(mutex_);
    // A later handler for the same path replaces the earlier one, also while the server runs.
    handlers_[path] = std::move(handler);
}

QByteArray ScriptedServer::response(int status, const QByteArray &body, const QByteArray &headers)
{
    // Each extra header must bring its own line end, as in "X-A: 1\r\n"; the blank line is added
    // here.
    return "HTTP/1.1 " + QByteArray::number(status) +
           " Scripted\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" + headers +
           "\r\n" + body;
}

ScriptedServer::Handler ScriptedServer::reply(int status, const QByteArray &body,
                                              const QByteArray &headers)
{
    const QByteArray bytes = response(status, body, headers);
    return [bytes](Connection &c, const Request &) { c.send(bytes); };
}

QList<ScriptedServer::Request> ScriptedServer::requests() const
{
    // Returns a copy, so the caller can go through it while new requests come in.
    std::lock_guard lock(mutex_);
    return requests_;
}

int ScriptedServer::count(const QByteArray &path) const
{
    std::lock_guard lock(mutex_);
    // Queries are ignored: a request for "/a?x=1" counts for "/a".
    int n = 0;
    for (const Request &r : requests_)
        if (r.target.split('?').first() == path)
            ++n;
    return n;
}

void ScriptedServer::clearRequests()
{
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void ScriptedServer::acceptLoop()
{
    while (!stopping_) {
        // A short wait, then a look at stopping_: the end never depends on a blocked accept()
        // being woken by another thread, which Wine does not always do.
        if (!loopback::waitReadable(listenFd_, 50))
            continue;
        const loopback::Socket fd = loopback::acceptFrom(listenFd_);
        if (fd == loopback::None)
            return;
        std::lock_guard lock(mutex_);
        // Listed under the same lock that starts the thread, so the destructor finds every socket
        // still in use. Finished threads stay in connections_ until they are joined there.
        openFds_.push_back(fd);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void ScriptedServer::serve(loopback::Socket fd)
{
    QByteArray head;
    char buffer[4096];
    // The head may arrive in several pieces. Reading stops at the blank line, and a peer that
    // leaves before it is neither recorded nor answered.
    while (!stopping_ && !head.contains("\r\n\r\n")) {
        if (!loopback::waitReadable(fd, 50))
            continue;
        const qint64 n = loopback::receive(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        head.append(buffer, n);
    }
    if (head.contains("\r\n\r\n")) {
        Request request;
        request.head = head.left(head.indexOf("\r\n\r\n"));
        const QList<QByteArray> parts = request.head.left(request.head.indexOf("\r\n")).split(' ');
        // Any other request line leaves the three fields empty, but the request is still recorded
        // with its head.
        if (parts.size() == 3) {
            request.method = parts[0];
            request.target = parts[1];
            request.version = parts[2];
        }
        // Copied out under the lock, so that it can run without it and stays valid if on()
        // replaces the entry.
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.append(request);
            auto it = handlers_.find(request.target.split('?').first());
            if (it != handlers_.end())
                handler = it->second;
        }
        Connection connection(fd, stopping_);
        if (handler)
            handler(connection, request);
        else
            connection.send(response(404, "not found\n"));
        // Ends the answer in an orderly way, after what the handler sent.
        if (!connection.resetDone_)
            loopback::shutdownWriting(fd);
    }
    // Removal and closing share one lock; otherwise the destructor could shut down a descriptor
    // number already given to something else.
    std::lock_guard lock(mutex_);
    std::erase(openFds_, fd);
    loopback::closeSocket(fd);
}

quint16 freeLoopbackPort()
{
    const loopback::Socket s = loopback::listenOn(0);
    const quint16 port = loopback::portOf(s);
    // Let go before returning, so that the caller's own server can bind the port.
    loopback::closeSocket(s);
    return port;
}
