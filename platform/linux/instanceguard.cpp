#include "platform/instanceguard.h"

#include <QCryptographicHash>
#include <QDir>
#include <QSocketNotifier>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace brevio {

namespace {

socklen_t fillAddress(const QByteArray &name, sockaddr_un &addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // sun_path[0] stays 0: the abstract namespace.
    std::memcpy(addr.sun_path + 1, name.constData(), size_t(name.size()));
    return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// The running copy listens on an abstract Unix socket (no file is left anywhere) named after
// the user and the directory; the peer's credentials tell a copy of the same user's.
class UnixSocketGuard : public InstanceGuard
{
public:
    explicit UnixSocketGuard(const QString &workingDirectory);
    ~UnixSocketGuard() override;

    bool askRunningCopy() const override;
    bool listen() override;

private:
    void accept();

    QByteArray address_;
    int fd_ = -1;
    QSocketNotifier *notifier_ = nullptr;
};

UnixSocketGuard::UnixSocketGuard(const QString &workingDirectory)
{
    const QByteArray dir = QDir(workingDirectory).canonicalPath().toUtf8();
    address_ = "brevio-" + QByteArray::number(::getuid()) + "-" +
               QCryptographicHash::hash(dir, QCryptographicHash::Sha1).toHex();
}

UnixSocketGuard::~UnixSocketGuard()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool UnixSocketGuard::askRunningCopy() const
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr;
    const socklen_t len = fillAddress(address_, addr);
    bool running = false;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0) {
        // Any user may bind an abstract name: only a copy of our own counts.
        ucred peer{};
        socklen_t size = sizeof peer;
        running =
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
        if (running)
            (void)::send(fd, "show\n", 5, MSG_NOSIGNAL); // the peer may have closed already
    }
    ::close(fd);
    return running;
}

bool UnixSocketGuard::listen()
{
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        return true; // no guard is better than no program
    sockaddr_un addr;
    const socklen_t len = fillAddress(address_, addr);
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 || ::listen(fd_, 8) != 0) {
        const bool taken = errno == EADDRINUSE;
        ::close(fd_);
        fd_ = -1;
        return !taken;
    }
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &UnixSocketGuard::accept);
    return true;
}

void UnixSocketGuard::accept()
{
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
        return;
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool ours =
        ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
    ::close(client);
    if (ours)
        emit showRequested();
}

} // namespace

std::unique_ptr<InstanceGuard> makeInstanceGuard(const QString &workingDirectory)
{
    return std::make_unique<UnixSocketGuard>(workingDirectory);
}

} // namespace brevio
