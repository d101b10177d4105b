/*
 * Runs a private D-Bus daemon for a test and hands out connections to it. The constructor does the
 * whole start in order: it writes the configuration, launches the daemon and waits for the address
 * it prints. A failed step leaves a message in problem_ and no address, so callers check started()
 * before connect(). The destructor closes the named connections, then ends the daemon.
 */
#include "sessionbus.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// Nothing is activated: no <servicedir>, no <standard_session_servicedirs/>.
constexpr char Config[] =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

} // namespace

SessionBus::SessionBus(const QString &dir, const QStringList &asUser)
{
    const QString config = QDir(dir).filePath("bus.conf");
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) {
        problem_ = "cannot write " + config;
        return;
    }
    file.write(QString::fromLatin1(Config).arg(QDir(dir).filePath("bus")).toUtf8());
    file.close();
    // Readable by all, because with `asUser` the daemon may run as a user other than the file's
    // owner.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);

    const QStringList command =
        asUser + QStringList{"dbus-daemon", "--nofork", "--nosyslog", "--print-address=1",
                             "--config-file=" + config};
    // A test that dies takes its bus with it (setpriv in `asUser` needs its --pdeathsig).
    daemon_.setChildProcessModifier([] {
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    });
    // A file: a pipe nobody reads would stall the daemon once its warnings filled it.
    log_ = QDir(dir).filePath("bus.log");
    daemon_.setStandardErrorFile(log_);
    // With `asUser` empty the program is dbus-daemon itself; otherwise it is the wrapper, and
    // dbus-daemon is among its arguments.
    daemon_.start(command.first(), command.mid(1));
    if (!daemon_.waitForStarted(10000)) {
        problem_ = "dbus-daemon did not start: " + daemon_.errorString();
        return;
    }
    // The address is printed once the daemon listens.
    QByteArray out;
    // Output may come in pieces, so it is gathered until a full line is there; a daemon that exits
    // ends the wait early.
    for (QDeadlineTimer deadline(20000); !out.contains('\n') && !deadline.hasExpired();) {
        if (daemon_.waitForReadyRead(100))
            out += daemon_.readAllStandardOutput();
        else if (daemon_.state() == QProcess::NotRunning)
            break;
    }
    if (!out.contains('\n')) {
        QFile log(log_);
        problem_ = "dbus-daemon named no address: " +
                   (log.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(log.readAll()) : "");
        return;
    }
    address_ = QString::fromLatin1(out.left(out.indexOf('\n')).trimmed());
}

SessionBus::~SessionBus()
{
    for (const QString &name : std::as_const(connections_))
        QDBusConnection::disconnectFromBus(name);
    // Without a process processId() is 0, and kill(0) would signal the test's own process group.
    if (daemon_.state() == QProcess::NotRunning)
        return;
    ::kill(-pid_t(daemon_.processId()), SIGTERM);
    if (!daemon_.waitForFinished(5000))
        ::kill(-pid_t(daemon_.processId()), SIGKILL);
    daemon_.waitForFinished(2000);
}

QDBusConnection SessionBus::connect(const QString &name)
{
    // Qt returns the existing connection for a name already in use, so each name is listed once.
    if (!connections_.contains(name))
        connections_ << name;
    return QDBusConnection::connectToBus(address_, name);
}
