#include "scriptedserver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

QByteArray ScriptedServer::Request::header(const QByteArray &name) const
{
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
    while (left > 0 && !stopping_) {
        const ssize_t n = ::send(fd_, p, size_t(left), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return left == 0;
}

void ScriptedServer::Connection::pause(int milliseconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!stopping_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void ScriptedServer::Connection::reset()
{
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    resetDone_ = true;
}

ScriptedServer::ScriptedServer()
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0)
        qFatal("scripted server: cannot listen on 127.0.0.1");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedServer::~ScriptedServer()
{
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listenFd_);
    {
        std::lock_guard lock(mutex_);
        for (int fd : openFds_)
            ::shutdown(fd, SHUT_RDWR);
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
    handlers_[path] = std::move(handler);
}

QByteArray ScriptedServer::response(int status, const QByteArray &body, const QByteArray &headers)
{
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
    std::lock_guard lock(mutex_);
    return requests_;
}

int ScriptedServer::count(const QByteArray &path) const
{
    std::lock_guard lock(mutex_);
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
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        std::lock_guard lock(mutex_);
        openFds_.push_back(fd);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void ScriptedServer::serve(int fd)
{
    QByteArray head;
    char buffer[4096];
    while (!stopping_ && !head.contains("\r\n\r\n")) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        head.append(buffer, n);
    }
    if (head.contains("\r\n\r\n")) {
        Request request;
        request.head = head.left(head.indexOf("\r\n\r\n"));
        const QList<QByteArray> parts = request.head.left(request.head.indexOf("\r\n")).split(' ');
        if (parts.size() == 3) {
            request.method = parts[0];
            request.target = parts[1];
            request.version = parts[2];
        }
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
        if (!connection.resetDone_)
            ::shutdown(fd, SHUT_WR);
    }
    std::lock_guard lock(mutex_);
    std::erase(openFds_, fd);
    ::close(fd);
}

quint16 freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}
