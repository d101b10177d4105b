#include "app/handover.h"

#include "app/startup.h"

#include <QCheckBox>
#include <QDataStream>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace brevio {

namespace {

constexpr char Magic[] = "brevio run state 1";
// Names the inherited file descriptor; read once and removed, so nothing started later sees it.
constexpr char Variable[] = "BREVIO_HANDOVER_FD";
constexpr qint64 MaxSize = qint64(64) * 1024 * 1024;

bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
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

QByteArray encodeRunState(const RunState &s)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_0);
    out << QByteArray(Magic) << s.userName << s.message << s.messageNotSent << s.serverUrl
        << s.lastLineCount << s.notificationsOn << s.mainWindowShown << s.notification
        << s.notificationShown << s.unseen << s.restartedFor;
    return bytes;
}

std::optional<RunState> decodeRunState(const QByteArray &bytes)
{
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_6_0);
    QByteArray magic;
    in >> magic;
    if (magic != Magic)
        return std::nullopt;
    RunState s;
    in >> s.userName >> s.message >> s.messageNotSent >> s.serverUrl >> s.lastLineCount >>
        s.notificationsOn >> s.mainWindowShown >> s.notification >> s.notificationShown >>
        s.unseen >> s.restartedFor;
    if (in.status() != QDataStream::Ok || !in.atEnd())
        return std::nullopt;
    return s;
}

RunState captureRunState(const Program &program)
{
    const TForm1 &f = *program.Form1;
    RunState s;
    s.userName = f.userName();
    s.message = f.Edit2->text();
    s.messageNotSent = f.messageNotSent();
    s.serverUrl = f.serverUrl();
    s.lastLineCount = f.tracking.LastLineCount;
    s.notificationsOn = f.CheckBox1->isChecked();
    s.mainWindowShown = f.isVisible();
    s.notification = program.Form2->Memo1->toPlainText();
    s.notificationShown = program.Form2->isVisible();
    s.unseen = f.unseen();
    return s;
}

void applyRunState(Program &program, const RunState &s)
{
    TForm1 &f = *program.Form1;
    f.setUserName(s.userName);
    f.setServerUrl(s.serverUrl);
    f.tracking.LastLineCount = s.lastLineCount;
    f.CheckBox1->setChecked(s.notificationsOn);
    f.Edit2->setText(s.message);
    f.setMessageNotSent(s.messageNotSent);
    TForm2 &form2 = *program.Form2;
    form2.Memo1->setPlainText(s.notification);
    f.startWithoutTray();
    if (s.mainWindowShown)
        f.MenuItem2Click();
    if (s.notificationShown)
        form2.showOnTop();
    // Showing the main window has seen them already.
    f.setUnseen(s.unseen && !s.mainWindowShown);
}

void restartInPlace(const std::vector<std::string> &arguments, const RunState &state)
{
    if (arguments.empty())
        return;
    const int fd = ::memfd_create("brevio-handover", 0);
    if (fd < 0)
        return;
    if (!writeAll(fd, encodeRunState(state)) || ::lseek(fd, 0, SEEK_SET) != 0) {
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

std::optional<RunState> takeHandedOverState()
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
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(int(fd), bytes.data() + done, size_t(bytes.size() - done), done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    ::close(int(fd));
    if (done != bytes.size())
        return std::nullopt;
    return decodeRunState(bytes);
}

} // namespace brevio
