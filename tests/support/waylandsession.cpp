/*
 * Brings up a private headless desktop for tests in a fixed order: the leak suppressions, the
 * session bus, then sway, whose sockets are found by polling the runtime directory. Programs go
 * through start(), which joins the setpriv prefix, the program and the environment from env(), so
 * what a program sees depends on how far startup has come. Failures are not thrown: they leave a
 * text in problem_, which ready() tests and problem() joins with the logs. Teardown ends the bus
 * last, after the programs that use it.
 */
#include "waylandsession.h"

#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Generous: each part starts in well under a second on an idle machine, but a CI machine
// running the other suites alongside may take many times that.
constexpr int Patience = 30000;
constexpr uint Nobody = 65534;

// Nothing of a user's desktop: no bar, no wallpaper, no Xwayland (not installed either).
constexpr char SwayConfig[] = "xwayland disable\n"
                              "output * resolution 1280x800\n";
constexpr char WaybarConfig[] =
    R"({ "layer": "top", "position": "top", "height": 26, "modules-left": [],
  "modules-center": [], "modules-right": ["tray"], "tray": { "icon-size": 22, "spacing": 4 } })";
constexpr char WaybarStyle[] = "* { font-size: 12px; }\n";

void writeText(const QString &path, const QByteArray &text)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(text);
    f.close();
    // Set explicitly, whatever the umask: in a root test the file stays root's, while sway and
    // waybar read it as another user.
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
}

// Walks the tree depth first, a parent before its children and tiled before floating ones. A
// container without a pid is mere layout: one that holds two windows adds two views, none for
// itself.
void collectViews(const QJsonObject &node, QList<WaylandSession::View> &views)
{
    const QString type = node.value("type").toString();
    if ((type == u"con" || type == u"floating_con") && node.contains("pid"))
        views << WaylandSession::View{node.value("name").toString(),
                                      node.value("app_id").toString(),
                                      node.value("focused").toBool()};
    for (const char *children : {"nodes", "floating_nodes"})
        for (const QJsonValue &child : node.value(children).toArray())
            collectViews(child.toObject(), views);
}

} // namespace

WaylandSession::WaylandSession()
{
    QElapsedTimer took;
    took.start();
    if (::geteuid() == 0) {
        uid_ = gid_ = Nobody;
        // Stays empty for an ordinary user, so start() can put it before any command. The closing
        // "--" keeps setpriv from reading the program's own options.
        asUser_ = {"setpriv", QStringLiteral("--reuid=%1").arg(uid_),
                   QStringLiteral("--regid=%1").arg(gid_), "--clear-groups",
                   // A test that dies leaves no session behind.
                   "--pdeathsig=TERM", "--"};
    } else {
        uid_ = ::getuid();
        gid_ = ::getgid();
    }
    // Before sway: env() hands lsanOptions_ to each program started from here on.
    shareLeakSuppressions();
    startSway();
    qInfo("wayland session %s on %s after %lld ms", ready() ? "ready" : "not ready",
          qPrintable(display_), took.elapsed());
}

void WaylandSession::shareLeakSuppressions()
{
    // The session's user may not reach the file in the source tree: it gets a copy.
    QString options = QProcessEnvironment::systemEnvironment().value("LSAN_OPTIONS");
    // Options are separated by colons, so the path ends at the next one: in
    // "a=1:suppressions=/src/x.supp:b=2" the capture is "/src/x.supp", and the rest stays as it
    // was.
    static const QRegularExpression named("suppressions=([^:]+)");
    const QRegularExpressionMatch match = named.match(options);
    if (match.hasMatch()) {
        const QString copy = root_.filePath("lsan.supp");
        QFile::copy(match.captured(1), copy);
        QFile::setPermissions(copy, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
        options.replace(match.capturedStart(1), match.capturedLength(1), copy);
    }
    lsanOptions_ = options;
}

void WaylandSession::startSway()
{
    if (!root_.isValid()) {
        problem_ = "no temporary directory";
        return;
    }
    // QTemporaryDir makes a folder that its owner alone can enter; without this the session's user
    // could not reach anything below it.
    giveToUser(root_.path());
    runtime_ = userDirectory("runtime");
    // The runtime directory is the user's alone, as a login would make it.
    ::chmod(QFile::encodeName(runtime_).constData(), 0700);
    home_ = userDirectory("home");
    // Not given to the session's user: the log files are opened before setpriv changes the
    // identity.
    logs_ = root_.filePath("logs");
    QDir().mkpath(logs_);

    // The bus comes first because sway's environment carries its address.
    bus_ = std::make_unique<SessionBus>(runtime_, asUser_);
    if (!bus_->started()) {
        problem_ = bus_->problem();
        return;
    }
    writeText(QDir(home_).filePath("sway.conf"), SwayConfig);
    launch(sway_, "sway.log", "sway", {"-c", QDir(home_).filePath("sway.conf")});
    // sway picks its display name itself: the first free one in a runtime directory of the
    // session's own, where nothing else can take it.
    for (QDeadlineTimer deadline(Patience); !deadline.hasExpired() && !sway_.waitForFinished(50);) {
        // The wait of up to 50 ms in the loop's condition paces the polling and also ends it as
        // soon as sway exits.
        const QDir dir(runtime_);
        // Sockets are not regular files, hence QDir::System.
        const QStringList sockets = dir.entryList({"wayland-*"}, QDir::System);
        const QStringList ipc = dir.entryList({"sway-ipc.*.sock"}, QDir::System);
        for (const QString &s : sockets)
            if (!s.endsWith(".lock"))
                display_ = s;
        if (!ipc.isEmpty())
            swaySocket_ = dir.filePath(ipc.first());
        // A socket's name can appear before sway answers on it, so a reply from swaymsg decides.
        // run() finds the socket through SWAYSOCK, which env() sets once swaySocket_ is known.
        if (!display_.isEmpty() && !swaySocket_.isEmpty() &&
            run("swaymsg", {"-t", "get_version"}).contains("sway"))
            return;
    }
    problem_ = sway_.state() == QProcess::NotRunning
                   ? QStringLiteral("sway ended at start")
                   : QStringLiteral("sway offered no display within %1 ms").arg(Patience);
}

bool WaylandSession::startTray()
{
    writeText(QDir(home_).filePath("waybar.json"), WaybarConfig);
    writeText(QDir(home_).filePath("waybar.css"), WaybarStyle);
    launch(waybar_, "waybar.log", "waybar",
           {"-c", QDir(home_).filePath("waybar.json"), "-s", QDir(home_).filePath("waybar.css")});
    // The tray module runs the watcher and registers itself as its host; an item registers
    // only with a watcher that has a host.
    if (waitForName("org.kde.StatusNotifierWatcher", true, Patience)) {
        // The host's name has a varying end, so it is sought by prefix. This wait has a deadline
        // of its own: both together may take 60 seconds.
        for (QDeadlineTimer deadline(Patience); !deadline.hasExpired(); QThread::msleep(50)) {
            const QStringList names = bus().interface()->registeredServiceNames().value();
            for (const QString &name : names)
                if (name.startsWith("org.kde.StatusNotifierHost"))
                    return true;
        }
    }
    // Nothing clears problem_ again, so ready() is false from here on, even with sway running.
    problem_ = "waybar took no tray within the time";
    return false;
}

bool WaylandSession::stopTray()
{
    end(waybar_);
    return waitForName("org.kde.StatusNotifierWatcher", false, Patience);
}

bool WaylandSession::startNotifications()
{
    launch(dunst_, "dunst.log", "dunst", {});
    if (waitForName("org.freedesktop.Notifications", true, Patience))
        return true;
    problem_ = "dunst took no notifications within the time";
    return false;
}

void WaylandSession::stopNotifications()
{
    end(dunst_);
    waitForName("org.freedesktop.Notifications", false, Patience);
}

// Polls every 50 ms until the name is there (`present` true) or gone (false). A state already
// reached returns without sleeping; with no bus interface the answer is false either way.
bool WaylandSession::waitForName(const QString &name, bool present, int patience)
{
    QDBusConnectionInterface *daemon = bus().interface();
    if (!daemon)
        return false;
    for (QDeadlineTimer deadline(patience); !deadline.hasExpired(); QThread::msleep(50))
        if (daemon->isServiceRegistered(name).value() == present)
            return true;
    return false;
}

void WaylandSession::launch(QProcess &process, const QString &log, const QString &program,
                            const QStringList &args) const
{
    // Both streams share one file: appending keeps them from overwriting each other, and keeps the
    // output of an earlier run when a program is started again.
    process.setStandardOutputFile(QDir(logs_).filePath(log), QIODevice::Append);
    process.setStandardErrorFile(QDir(logs_).filePath(log), QIODevice::Append);
    start(process, program, args, home_);
}

QString WaylandSession::problem() const
{
    if (problem_.isEmpty())
        return {};
    QString said;
    for (const QString &log : QDir(logs_).entryList({"*.log"}, QDir::Files)) {
        QFile file(QDir(logs_).filePath(log));
        // The last 3000 bytes of each log: of 10000 bytes, the first 7000 are left out. Empty logs
        // are not mentioned.
        if (file.open(QIODevice::ReadOnly) && file.size() > 0)
            said += QStringLiteral("\n%1:\n%2")
                        .arg(log, QString::fromLocal8Bit(file.readAll().right(3000)));
    }
    return problem_ + said;
}

WaylandSession::~WaylandSession()
{
    // The clients end before the compositor they are connected to; one that was not started costs
    // nothing, as end() returns at once.
    for (QProcess *p : {&dunst_, &waybar_, &sway_})
        end(*p);
    bus_.reset();
}

QProcessEnvironment WaylandSession::env() const
{
    // A login's environment, not the test's: HOME and the rest must be the session user's.
    QProcessEnvironment e;
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    e.insert("PATH", system.value("PATH", "/usr/local/bin:/usr/bin:/bin"));
    e.insert("LANG", "C.UTF-8");
    e.insert("HOME", home_);
    e.insert("XDG_RUNTIME_DIR", runtime_);
    e.insert("XDG_CONFIG_HOME", QDir(home_).filePath(".config"));
    e.insert("XDG_CACHE_HOME", QDir(home_).filePath(".cache"));
    e.insert("XDG_SESSION_TYPE", "wayland");
    e.insert("XDG_CURRENT_DESKTOP", "sway");
    e.insert("DBUS_SESSION_BUS_ADDRESS", bus_ ? bus_->address() : QString());
    // Makes wlroots draw in software to a virtual output, without a graphics card or input
    // devices.
    e.insert("WLR_BACKENDS", "headless");
    e.insert("WLR_RENDERER", "pixman");
    e.insert("WLR_LIBINPUT_NO_DEVICES", "1");
    // Left out while sway itself is starting, since its display is not known yet.
    if (!display_.isEmpty())
        e.insert("WAYLAND_DISPLAY", display_);
    if (!swaySocket_.isEmpty())
        e.insert("SWAYSOCK", swaySocket_);
    // A sanitized build reports through these.
    if (system.contains("UBSAN_OPTIONS"))
        e.insert("UBSAN_OPTIONS", system.value("UBSAN_OPTIONS"));
    // Qt's libraries have no frame pointers: only the slow unwinder sees past them, to the
    // frames the suppressions name.
    if (system.contains("ASAN_OPTIONS"))
        e.insert("ASAN_OPTIONS", system.value("ASAN_OPTIONS") + ":fast_unwind_on_malloc=0");
    if (!lsanOptions_.isEmpty())
        e.insert("LSAN_OPTIONS", lsanOptions_);
    return e;
}

void WaylandSession::start(QProcess &process, const QString &program, const QStringList &args,
                           const QString &workingDirectory) const
{
    process.setProcessEnvironment(env());
    process.setWorkingDirectory(workingDirectory.isEmpty() ? home_ : workingDirectory);
    // Runs in the child before the program does. setsid() makes its PID the number of a new
    // process group, which end() signals. The death signal is lost when setpriv changes the user,
    // which is why asUser_ asks for it again.
    process.setChildProcessModifier([] {
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    });
    // As root, "sway -c FILE" becomes "setpriv --reuid=65534 ... -- sway -c FILE"; otherwise sway
    // is itself the first word.
    const QStringList command = asUser_ + QStringList{program} + args;
    process.start(command.first(), command.mid(1));
    process.waitForStarted(Patience);
}

QString WaylandSession::run(const QString &program, const QStringList &args) const
{
    QProcess p;
    start(p, program, args);
    // Also false when the program could not start. In either case the caller gets what was printed
    // so far, perhaps nothing; exit code and error output are not passed on.
    if (!p.waitForFinished(Patience))
        end(p);
    return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

void WaylandSession::end(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    // Read while the process runs: afterwards processId() is 0, and kill() with 0 would signal the
    // test's own group. The minus sign addresses the whole group, helpers included.
    const pid_t group = pid_t(process.processId());
    ::kill(-group, SIGTERM);
    // Five seconds to leave in order, then the group is killed.
    if (!process.waitForFinished(5000))
        ::kill(-group, SIGKILL);
    process.waitForFinished(5000);
}

QString WaylandSession::userDirectory(const QString &name) const
{
    const QString path = QDir(root_.path()).filePath(name);
    QDir().mkpath(path);
    // Covers the last folder alone: for "a/b", a new "a" stays with the test's user. An existing
    // folder keeps its contents.
    giveToUser(path);
    return path;
}

QString WaylandSession::copyForUser(const QString &file, const QString &directory) const
{
    const QString copy = QDir(directory).filePath(QFileInfo(file).fileName());
    // QFile::copy() does not overwrite, so an older copy has to go first.
    QFile::remove(copy);
    QFile::copy(file, copy);
    giveToUser(copy);
    return copy;
}

void WaylandSession::giveToUser(const QString &path) const
{
    // Giving a file away takes root; for an ordinary user the ids are the test's own and nothing
    // needs to change, so the result is not checked.
    [[maybe_unused]] const int ignored = ::chown(QFile::encodeName(path).constData(), uid_, gid_);
}

QList<WaylandSession::View> WaylandSession::views() const
{
    QList<View> found;
    // If swaymsg gives no valid JSON the tree is empty, and so is the list.
    const QJsonDocument tree = QJsonDocument::fromJson(run("swaymsg", {"-t", "get_tree"}).toUtf8());
    collectViews(tree.object(), found);
    return found;
}

void WaylandSession::screenshot(const QString &path) const
{
    // grim writes as the session's user: into a directory of its own, then to the path.
    const QString shot = QDir(userDirectory("shots")).filePath("shot.png");
    run("grim", {shot});
    QFile::remove(path);
    QFile::copy(shot, path);
}
