// The hand-over through an inherited memory file: memfd_create, its descriptor named by
// BREVIO_HANDOVER_FD, and execv of the running image.
#include "platform/handoverchannel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace brevio {

namespace {

// Names the inherited file descriptor; read once and removed, so nothing started later sees it.
constexpr char Variable[] = "BREVIO_HANDOVER_FD";
constexpr qint64 MaxSize = qint64(64) * 1024 * 1024;

// Moves all of `size` bytes through `step` (a write or a positioned read of at most n bytes at
// offset done), past interruptions by signals. Returns the bytes moved.
template <typename Step> qsizetype transferAll(qsizetype size, Step step)
{
    qsizetype done = 0;
    while (done < size) {
        const ssize_t n = step(done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

// The new program image must not inherit the old one's X and D-Bus connections, sockets and
// files: the X server would keep the old windows open, the bus the old tray item.
void closeOnExecAllBut(int keep)
{
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return;
    const int own = ::dirfd(dir);
    while (dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || fd <= 2 || fd == keep || fd == own)
            continue;
        const int flags = ::fcntl(int(fd), F_GETFD);
        if (flags >= 0)
            ::fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(dir);
}

} // namespace

void restartInPlaceWith(const std::vector<std::string> &arguments, const QByteArray &state)
{
    if (arguments.empty())
        return;
    const int fd = ::memfd_create("brevio-handover", 0);
    if (fd < 0)
        return;
    const qsizetype written = transferAll(state.size(), [&](qsizetype done, size_t n) {
        return ::write(fd, state.constData() + done, n);
    });
    if (written != state.size() || ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return;
    }
    closeOnExecAllBut(fd);
    ::setenv(Variable, std::to_string(fd).c_str(), 1);
    std::vector<char *> argv;
    for (const std::string &a : arguments)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // The running image, even if the file it came from was replaced or removed meanwhile.
    ::execv("/proc/self/exe", argv.data());
    ::unsetenv(Variable);
    ::close(fd);
}

std::optional<QByteArray> takeHandedOverBytes()
{
    const char *value = ::getenv(Variable);
    if (!value)
        return std::nullopt;
    char *end = nullptr;
    const long fd = std::strtol(value, &end, 10);
    const bool number = *value != '\0' && *end == '\0' && fd > 2 && fd < 65536;
    ::unsetenv(Variable);
    if (!number)
        return std::nullopt;
    // Only a memory file made for this purpose is read; a stray variable naming some other
    // descriptor is ignored and that descriptor left alone.
    struct stat info;
    if (::fstat(int(fd), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > MaxSize ||
        ::fcntl(int(fd), F_GET_SEALS) < 0)
        return std::nullopt;
    QByteArray bytes(qsizetype(info.st_size), Qt::Uninitialized);
    const qsizetype read = transferAll(bytes.size(), [&](qsizetype done, size_t n) {
        return ::pread(int(fd), bytes.data() + done, n, done);
    });
    ::close(int(fd));
    if (read != bytes.size())
        return std::nullopt;
    return bytes;
}

} // namespace brevio
