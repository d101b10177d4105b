// One running copy per user and folder on Linux: an abstract Unix socket (no file is left
// anywhere) named after the user and the folder. The peer's credentials tell a copy of the same
// user's; the kernel's socket table tells who holds a name that takes no connection.
#include "platform/instanceguard.h"

#include <QCryptographicHash>
#include <QDir>
#include <QSocketNotifier>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace brevio {

namespace {

constexpr char Request[] = "show\n";
constexpr char Answer[] = "ok\n";

socklen_t fillAddress(const QByteArray &name, sockaddr_un &addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // sun_path[0] stays 0: the abstract namespace.
    std::memcpy(addr.sun_path + 1, name.constData(), size_t(name.size()));
    return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

struct Descriptor
{
    int fd;
    explicit Descriptor(int d) : fd(d) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
};

bool peerIsUs(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

enum class Holder
{
    Us,
    Stranger,
    Unknown, // gone meanwhile, or the kernel does not say
};

// Who holds the abstract name `name`, from the kernel's table of Unix sockets (sock_diag; the
// owner's uid since Linux 5.3). Needed where connecting tells nothing: a name bound by a socket
// that does not listen, or whose queue is full.
Holder holderOf(const QByteArray &name)
{
    const Descriptor nl(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.fd < 0)
        return Holder::Unknown;
    struct
    {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = AF_UNIX;
    // Bound without listening is the closed state. Connections a listener accepted carry its
    // name as well: they are left out.
    query.request.udiag_states = (1u << TCP_CLOSE) | (1u << TCP_LISTEN);
    query.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.fd, &query, sizeof query, 0, reinterpret_cast<sockaddr *>(&kernel),
                 sizeof kernel) != ssize_t(sizeof query))
        return Holder::Unknown;

    const QByteArray path = '\0' + name;
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        const ssize_t size = ::recv(nl.fd, buffer, sizeof buffer, 0);
        if (size < 0 && errno == EINTR)
            continue;
        if (size <= 0)
            return Holder::Unknown;
        // NLMSG_OK's own test compares signed with unsigned: the same test, spelt out.
        for (size_t at = 0; at + sizeof(nlmsghdr) <= size_t(size);) {
            auto *h = reinterpret_cast<nlmsghdr *>(buffer + at);
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size_t(size) - at)
                return Holder::Unknown;
            at += NLMSG_ALIGN(h->nlmsg_len);
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR)
                return Holder::Unknown;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
                continue;
            const auto *message = static_cast<const unix_diag_msg *>(NLMSG_DATA(h));
            int attributesLeft = int(h->nlmsg_len - NLMSG_LENGTH(sizeof *message));
            bool named = false;
            std::optional<uint32_t> uid;
            for (auto *a = reinterpret_cast<rtattr *>(const_cast<unix_diag_msg *>(message) + 1);
                 RTA_OK(a, attributesLeft); a = RTA_NEXT(a, attributesLeft)) {
                const QByteArrayView payload(static_cast<const char *>(RTA_DATA(a)),
                                             qsizetype(RTA_PAYLOAD(a)));
                if (a->rta_type == UNIX_DIAG_NAME)
                    named = payload == path;
                else if (a->rta_type == UNIX_DIAG_UID && payload.size() == sizeof(uint32_t))
                    uid = *reinterpret_cast<const uint32_t *>(payload.data());
            }
            // In these states one socket at most is bound to a name.
            if (named && uid)
                return *uid == ::getuid() ? Holder::Us : Holder::Stranger;
        }
    }
}

// The running copy listens on the name; every connection from a copy of our user is a
// request to show the window, answered once it is carried out.
class UnixSocketGuard : public InstanceGuard
{
public:
    explicit UnixSocketGuard(const QString &workingDirectory);
    ~UnixSocketGuard() override;

protected:
    Reply ask(const QDeadlineTimer &deadline) override;
    Claim claim() override;

private:
    void answer();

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

InstanceGuard::Reply UnixSocketGuard::ask(const QDeadlineTimer &deadline)
{
    const Descriptor s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0)
        return Reply::Absent;
    // A connect waits while the holder's queue is full; never past the deadline.
    const qint64 ms = qMax(qint64(1), deadline.remainingTime());
    const timeval limit{time_t(ms / 1000), suseconds_t(ms % 1000 * 1000)};
    ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_un addr;
    const socklen_t len = fillAddress(address_, addr);
    if (::connect(s.fd, reinterpret_cast<sockaddr *>(&addr), len) != 0)
        return Reply::Absent;
    // Any user may bind an abstract name: only a copy of our own counts.
    if (!peerIsUs(s.fd))
        return Reply::Stranger;
    // The holder may have answered and closed already; its answer is still there to read.
    (void)::send(s.fd, Request, sizeof Request - 1, MSG_NOSIGNAL);
    QByteArray reply;
    while (!reply.contains('\n')) {
        pollfd p{s.fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(qMax(qint64(0), deadline.remainingTime())));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return Reply::Silent;
        char buffer[16];
        const ssize_t n = ready > 0 ? ::recv(s.fd, buffer, sizeof buffer, 0) : -1;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        reply.append(buffer, n);
    }
    return reply.startsWith(Answer) ? Reply::Heard : Reply::HungUp;
}

InstanceGuard::Claim UnixSocketGuard::claim()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Claim::Unguarded; // no guard is better than no program
    sockaddr_un addr;
    const socklen_t len = fillAddress(address_, addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        const int error = errno;
        ::close(fd);
        if (error != EADDRINUSE)
            return Claim::Unguarded;
        return holderOf(address_) == Holder::Stranger ? Claim::Unguarded : Claim::Taken;
    }
    // Every copy started at once waits in the queue rather than being turned away.
    if (::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return Claim::Unguarded;
    }
    fd_ = fd;
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &UnixSocketGuard::answer);
    return Claim::Ours;
}

// Everyone who asked since the last turn is answered together, after one showing of the
// window: the window shows at most once per request, and never before someone asked.
void UnixSocketGuard::answer()
{
    std::vector<int> asking;
    for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0 && errno == EINTR)
            continue;
        if (client < 0)
            break;
        if (peerIsUs(client))
            asking.push_back(client);
        else
            ::close(client);
    }
    if (asking.empty())
        return;
    emit showRequested();
    for (const int client : asking) {
        // What the request said is not needed; read, it is not left behind for a close
        // to turn into a reset on the asker's side.
        char request[64];
        (void)::recv(client, request, sizeof request, 0);
        (void)::send(client, Answer, sizeof Answer - 1, MSG_NOSIGNAL);
        ::close(client);
    }
}

} // namespace

std::unique_ptr<InstanceGuard> makeInstanceGuard(const QString &workingDirectory)
{
    return std::make_unique<UnixSocketGuard>(workingDirectory);
}

} // namespace brevio
