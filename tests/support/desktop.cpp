/*
 * Sets up a private X screen for tests and then asks it questions or acts on it. start() brings up
 * Xvfb, a message bus when dbus-daemon is installed, and on request openbox and a tray panel, in
 * that order, because each later program takes the display and bus address from env(). Afterwards,
 * xdotool run as a process finds windows by name, while short-lived Xlib connections read
 * properties and geometry. Windows travel between the methods as decimal strings, an empty one
 * meaning none was found. Startup failures leave their reason in problem_, which problem() joins
 * with the programs' logs.
 */
#include "desktop.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

namespace {

// Depth-first search below `window` for one whose WM_CLASS instance is `wanted`.
unsigned long findByClass(Display *d, Window window, const QByteArray &wanted)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    // A window that has gone by now counts as having nothing below it. This relies on the caller
    // having replaced Xlib's default error handler, as trayIcon() does.
    if (!XQueryTree(d, window, &root, &parent, &children, &count))
        return 0;
    unsigned long found = 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XClassHint hint{};
        if (XGetClassHint(d, children[i], &hint)) {
            // The child itself is compared before its descendants are searched; the window the
            // search starts from is never compared.
            if (hint.res_name && wanted == hint.res_name)
                found = children[i];
            // Xlib allocates both strings for the caller, so they are freed whether or not the
            // name matched.
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
        if (!found)
            found = findByClass(d, children[i], wanted);
    }
    if (children)
        XFree(children);
    return found;
}

} // namespace

Desktop::Desktop(Parts parts)
{
    QElapsedTimer took;
    took.start();
    start(parts);
    // A loaded machine makes this slow: the log says how slow.
    qInfo("desktop %s on %s after %lld ms", ready() ? "ready" : "not ready", qPrintable(display_),
          took.elapsed());
}

// Runs the steps in order of dependence and returns at the first that fails, leaving problem_ set.
// A tint2 panel takes precedence: when both panels are asked for, trayer is not started, since the
// tray selection has one owner at a time.
void Desktop::start(const Parts &parts)
{
    // Generous: Xvfb and trayer start in well under a second on an idle machine, but a CI
    // machine running the other suites alongside may take many times that.
    constexpr int patience = 30000;
    xvfb_.setStandardErrorFile(logs_.filePath("Xvfb.log"));
    // A session of its own keeps signals meant for the test's terminal or process group, such as
    // Ctrl-C, from reaching the server directly. The modifier runs between fork and exec, where
    // only async-signal-safe calls like this one are allowed.
    xvfb_.setChildProcessModifier([] { ::setsid(); });
    // -displayfd picks a free display and writes its number to our stdout. -noreset: by
    // default the server resets when its last client leaves, and hangs up on whoever connects
    // meanwhile; every xdotool call is such a client, so a program starting while one ended
    // was turned away ("could not connect to display").
    xvfb_.start("Xvfb",
                {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"});
    if (!xvfb_.waitForStarted(patience)) {
        problem_ = "Xvfb did not start: " + xvfb_.errorString();
        return;
    }
    QByteArray number;
    // The output may come in pieces, so only the newline shows that the number is whole: "1"
    // followed by "0\n" is display :10, not :1.
    for (QDeadlineTimer deadline(patience); !number.contains('\n') && !deadline.hasExpired();) {
        if (xvfb_.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            number += xvfb_.readAllStandardOutput();
        else if (xvfb_.state() == QProcess::NotRunning)
            break;
    }
    if (number.trimmed().isEmpty()) {
        problem_ = xvfb_.state() == QProcess::NotRunning
                       ? QStringLiteral("Xvfb ended without naming a display")
                       : QStringLiteral("Xvfb named no display within %1 ms").arg(patience);
        return;
    }
    display_ = ":" + QString::fromLatin1(number.trimmed());
    if (!reachable(patience)) {
        problem_ = QStringLiteral("Xvfb named %1 but nothing can connect to it").arg(display_);
        return;
    }
    // A bus of its own: the program must meet neither the machine's panels nor its services.
    // Only the suites that talk to the bus need dbus-daemon; the others go on without.
    if (!QStandardPaths::findExecutable("dbus-daemon").isEmpty() && !startBus(patience))
        return;
    if (parts.openbox && !startOpenbox(patience))
        return;
    if (parts.tint2) {
        if (!startTint2(patience))
            problem_ = QStringLiteral("tint2 took no tray within %1 ms").arg(patience);
        return;
    }
    if (!parts.trayer)
        return;
    // trayer gives up for good on its first failure to connect; another try costs little,
    // and every try's complaint stays in the log that problem() reports.
    for (int attempt = 1; attempt <= 3 && !startTray(patience); ++attempt)
        problem_ += QStringLiteral(" (try %1)").arg(attempt);
    // An earlier failed try leaves its text in problem_ even when a later one succeeds, so it is
    // wiped once there is a panel.
    if (panel_)
        problem_.clear();
}

// One try at getting a tray. It succeeds only when trayer's window is found and the tray selection
// has an owner; on failure panel_ goes back to 0, which start() and trayIcon() read as no tray.
bool Desktop::startTray(int patience)
{
    if (trayer_.state() != QProcess::NotRunning) {
        trayer_.kill();
        trayer_.waitForFinished(5000);
    }
    trayer_.setProcessEnvironment(env());
    trayer_.setStandardOutputFile(logs_.filePath("trayer.log"), QIODevice::Append);
    trayer_.setStandardErrorFile(logs_.filePath("trayer.log"), QIODevice::Append);
    trayer_.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request",
                             "--height", "24"});
    if (!trayer_.waitForStarted(patience)) {
        problem_ = "trayer did not start: " + trayer_.errorString();
        return false;
    }
    // Waiting for trayer to finish is the pause between looks, and notices when it gives up.
    QDeadlineTimer deadline(patience);
    // An empty answer from xdotool turns into 0, which keeps the loop looking. Of several matches
    // the first line is taken.
    while (!panel_ && !deadline.hasExpired() && !trayer_.waitForFinished(50))
        panel_ = run("xdotool", {"search", "--classname", "panel"}).split('\n').value(0).toULong();
    // A program started before trayer owns the tray selection would find no tray at all.
    while (panel_ && !trayOwned() && !deadline.hasExpired() && !trayer_.waitForFinished(50)) {
    }
    if (panel_ && trayOwned())
        return true;
    panel_ = 0;
    problem_ = trayer_.state() != QProcess::Running
                   ? QStringLiteral("trayer ended without taking the tray")
                   : QStringLiteral("trayer took no tray within %1 ms").arg(patience);
    return false;
}

bool Desktop::restartTray()
{
    // A trayer that outlasts this wait is killed by startTray() before the new one starts.
    trayer_.terminate();
    trayer_.waitForFinished(5000);
    // startTray() searches for a panel only while this is 0; the old window's number would make it
    // skip the search.
    panel_ = 0;
    return startTray(30000);
}

bool Desktop::startBus(int patience)
{
    bus_.setStandardErrorFile(logs_.filePath("dbus.log"));
    // With --nofork the daemon stays the process that bus_ holds, so the destructor can end it.
    // The address comes on standard output, apart from the complaints that go to the log.
    bus_.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"});
    QByteArray address;
    for (QDeadlineTimer deadline(patience); !address.contains('\n') && !deadline.hasExpired();) {
        if (bus_.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            address += bus_.readAllStandardOutput();
        else if (bus_.state() == QProcess::NotRunning)
            break;
    }
    busAddress_ = QString::fromLatin1(address.trimmed());
    if (busAddress_.isEmpty())
        problem_ = "dbus-daemon named no address: " + bus_.errorString();
    return !busAddress_.isEmpty();
}

bool Desktop::startOpenbox(int patience)
{
    openbox_.setProcessEnvironment(env());
    openbox_.setStandardOutputFile(logs_.filePath("openbox.log"));
    openbox_.setStandardErrorFile(logs_.filePath("openbox.log"));
    openbox_.start("openbox", {});
    for (QDeadlineTimer deadline(patience); !deadline.hasExpired();) {
        // Both properties are awaited, so that a manager is announced and workArea() has something
        // to read before any program under test starts.
        if (rootHas("_NET_SUPPORTING_WM_CHECK") && rootHas("_NET_WORKAREA"))
            return true;
        // Serves as the pause between looks and ends the wait early when openbox exits.
        if (openbox_.waitForFinished(50))
            break;
    }
    problem_ = QStringLiteral("openbox did not manage the screen");
    return false;
}

bool Desktop::startTint2(int patience)
{
    QProcessEnvironment e = env();
    // Its own settings folder: tint2 writes a copy of its configuration there.
    e.insert("XDG_CONFIG_HOME", logs_.filePath("config"));
    tint2_.setProcessEnvironment(e);
    tint2_.setStandardOutputFile(logs_.filePath("tint2.log"));
    tint2_.setStandardErrorFile(logs_.filePath("tint2.log"));
    tint2_.start("tint2", {"-c", "/etc/xdg/tint2/tint2rc"});
    for (QDeadlineTimer deadline(patience); !deadline.hasExpired();) {
        // Once found, the window is not searched for again; later rounds only ask whether the tray
        // is owned.
        if (!panel_)
            panel_ =
                run("xdotool", {"search", "--classname", "tint2"}).split('\n').value(0).toULong();
        if (panel_ && trayOwned())
            return true;
        if (tint2_.waitForFinished(50))
            break;
    }
    return false;
}

bool Desktop::rootHas(const char *property) const
{
    Display *d = XOpenDisplay(display_.toLatin1().constData());
    if (!d)
        return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    // The call succeeds for a missing property too; it is the returned type, None in that case,
    // that tells the two apart.
    const bool has =
        XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, property, False), 0, 1, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
        type != None;
    if (data)
        XFree(data);
    XCloseDisplay(d);
    return has;
}

bool Desktop::reachable(int patience)
{
    // Looks every 50 ms, and stops early if Xvfb ends during the pause.
    for (QDeadlineTimer deadline(patience); !deadline.hasExpired() && !xvfb_.waitForFinished(50);) {
        if (Display *d = XOpenDisplay(display_.toLatin1().constData())) {
            XCloseDisplay(d);
            return true;
        }
    }
    return false;
}

bool Desktop::trayOwned() const
{
    Display *d = XOpenDisplay(display_.toLatin1().constData());
    if (!d)
        return false;
    // The selection that a tray for screen 0 owns; programs look up its owner to know where to
    // dock their icons.
    const Atom tray = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
    const bool owned = XGetSelectionOwner(d, tray) != None;
    XCloseDisplay(d);
    return owned;
}

QString Desktop::problem() const
{
    if (problem_.isEmpty())
        return {};
    QString said;
    for (const char *log : {"Xvfb.log", "dbus.log", "openbox.log", "tint2.log", "trayer.log"}) {
        QFile file(logs_.filePath(log));
        // Only the last 4000 bytes of each log are quoted, and empty logs are left out.
        if (file.open(QIODevice::ReadOnly) && file.size() > 0)
            said += QStringLiteral("\n%1:\n%2")
                        .arg(log, QString::fromLocal8Bit(file.readAll().right(4000)));
    }
    return problem_ + said;
}

Desktop::~Desktop()
{
    // The X clients go first and Xvfb last, so that they can end on their TERM while their display
    // still exists. Each gets 5 seconds before it is killed.
    for (QProcess *p : {&trayer_, &tint2_, &openbox_, &bus_, &xvfb_}) {
        if (p->state() == QProcess::NotRunning)
            continue;
        p->terminate();
        if (!p->waitForFinished(5000))
            p->kill();
        p->waitForFinished(2000);
    }
}

QProcessEnvironment Desktop::env() const
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("DISPLAY", display_);
    // Without these two removals a platform set for the test itself, or a Wayland session, could
    // draw the program away from this display.
    e.remove("QT_QPA_PLATFORM");
    e.remove("WAYLAND_DISPLAY");
    // With no bus started here, the inherited address must go as well, or programs would reach the
    // session bus of the machine.
    if (busAddress_.isEmpty())
        e.remove("DBUS_SESSION_BUS_ADDRESS");
    else
        e.insert("DBUS_SESSION_BUS_ADDRESS", busAddress_);
    return e;
}

// Blocks until the program ends, at most 15 seconds, and returns its trimmed standard output. A
// program that could not start gives an empty string, just like one that printed nothing.
QString Desktop::run(const QString &program, const QStringList &args) const
{
    QProcess p;
    p.setProcessEnvironment(env());
    p.start(program, args);
    p.waitForFinished(15000);
    return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

QStringList Desktop::windows(const QStringList &searchArgs) const
{
    const QString out = run("xdotool", QStringList{"search"} + searchArgs);
    // Splitting an empty string would give a list with one empty entry, which callers would take
    // for a window.
    return out.isEmpty() ? QStringList() : out.split('\n');
}

QString Desktop::visibleWindow(const QString &title) const
{
    // xdotool matches a pattern anywhere in the name; escaping and anchoring demand the whole
    // title, so "Brevio" does not find "Brevio Notify".
    return windows({"--onlyvisible", "--name", "^" + QRegularExpression::escape(title) + "$"})
        .value(0);
}

QString Desktop::trayIcon(const QByteArray &windowClass) const
{
    if (!panel_)
        return {};
    Display *d = XOpenDisplay(display_.toLatin1().constData());
    if (!d)
        return {};
    // A window may go between being listed and being asked for its class (a program ending
    // while we look), and Xlib's default handler would end this process for it.
    const XErrorHandler previous = XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    const unsigned long icon = findByClass(d, panel_, windowClass);
    // Errors arrive asynchronously. Waiting for the server here makes those of the search come in
    // while the ignoring handler is still set.
    XSync(d, False);
    XSetErrorHandler(previous);
    XCloseDisplay(d);
    return icon ? QString::number(icon) : QString();
}

// Does what a window manager does when the close button is pressed: it asks the program to close
// the window and leaves the answer to it.
void Desktop::closeBox(const QString &window) const
{
    Display *d = XOpenDisplay(display_.toLatin1().constData());
    if (!d)
        return;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window.toULong();
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window. Closing the connection flushes it out.
    XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
    XCloseDisplay(d);
}

void Desktop::screenshot(const QString &window, const QString &path) const
{
    run("import", {"-window", window, path});
}

namespace {

// One X connection for the length of a query.
struct Connection
{
    // The pointer stays null when the display cannot be opened, so each user checks it before
    // asking anything.
    explicit Connection(const QString &display) : d(XOpenDisplay(display.toLatin1().constData())) {}
    ~Connection()
    {
        if (d)
            XCloseDisplay(d);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // The 32-bit items of a property (XLib hands them over as longs).
    QList<unsigned long> property(unsigned long window, const char *name, Atom type) const
    {
        QList<unsigned long> items;
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char *data = nullptr;
        // The length counts 32-bit units, so 1 << 22 allows 16 MiB, room for large icons. A
        // property that is missing or of another type yields an empty list.
        if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 1 << 22, False, type,
                               &actual, &format, &count, &after, &data) == Success &&
            data && format == 32) {
            // Where long has 64 bits, each item takes 8 bytes here; reading them as 32-bit values
            // would take the upper half of the first for the second.
            const auto *values = reinterpret_cast<const unsigned long *>(data);
            items = QList<unsigned long>(values, values + count);
        }
        if (data)
            XFree(data);
        return items;
    }

    Display *d;
};

} // namespace

QRect Desktop::clientGeometry(const QString &window) const
{
    Connection c(display_);
    XWindowAttributes a{};
    if (!c.d || !XGetWindowAttributes(c.d, window.toULong(), &a))
        return {};
    Window child = 0;
    int x = 0, y = 0;
    // The position in the attributes is relative to the parent, which may be a window manager's
    // frame, so the window's own corner is translated to the root's coordinates instead.
    XTranslateCoordinates(c.d, window.toULong(), DefaultRootWindow(c.d), 0, 0, &x, &y, &child);
    return QRect(x, y, a.width, a.height);
}

QRect Desktop::frameGeometry(const QString &window) const
{
    // The frame is the ancestor that is a child of the root window.
    Connection c(display_);
    if (!c.d)
        return {};
    Window w = window.toULong(), root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    // Climbs until the parent is the root: from a client 7 inside 5 inside 3, it stops at 3.
    // Without a frame it stops at once, and the result equals clientGeometry().
    while (XQueryTree(c.d, w, &root, &parent, &children, &count)) {
        if (children)
            XFree(children);
        if (parent == root || !parent)
            break;
        w = parent;
    }
    return clientGeometry(QString::number(w));
}

QRect Desktop::workArea() const
{
    Connection c(display_);
    if (!c.d)
        return {};
    const QList<unsigned long> v = c.property(DefaultRootWindow(c.d), "_NET_WORKAREA", XA_CARDINAL);
    if (v.size() < 4)
        return {};
    // The property holds x, y, width and height for each virtual desktop in turn; these are the
    // first one's. Values 0, 24, 1280, 776 mean that 24 pixels are reserved at the top of an 800
    // pixel high screen.
    return QRect(int(v[0]), int(v[1]), int(v[2]), int(v[3]));
}

// Gives names because the numbers of most atoms are assigned by each server as it runs and mean
// nothing in a test.
QStringList Desktop::atoms(const QString &window, const char *property) const
{
    Connection c(display_);
    QStringList names;
    if (!c.d)
        return names;
    for (unsigned long atom : c.property(window.toULong(), property, XA_ATOM)) {
        if (char *name = XGetAtomName(c.d, Atom(atom))) {
            names << QString::fromLatin1(name);
            XFree(name);
        }
    }
    return names;
}

QList<quint32> Desktop::iconData(const QString &window) const
{
    Connection c(display_);
    QList<quint32> data;
    if (!c.d)
        return data;
    for (unsigned long item : c.property(window.toULong(), "_NET_WM_ICON", XA_CARDINAL))
        data << quint32(item);
    return data;
}

QList<int> Desktop::iconSizes(const QString &window) const
{
    QList<int> sizes;
    const QList<quint32> v = iconData(window);
    // Each image is its width, its height, then one item per pixel. A 16x16 image at 0 puts the
    // next at 2 + 256 = 258; if that is 32x32, the one after starts at 258 + 2 + 1024 = 1284.
    for (qsizetype i = 0; i + 1 < v.size(); i += 2 + qsizetype(v[i] * v[i + 1])) {
        if (v[i] != v[i + 1])
            return {}; // not square: the test's expectations would not hold
        sizes << int(v[i]);
    }
    return sizes;
}

QStringList Desktop::windowClass(const QString &window) const
{
    Connection c(display_);
    XClassHint hint{};
    if (!c.d || !XGetClassHint(c.d, window.toULong(), &hint))
        return {};
    // The instance name comes first, then the class; trayIcon() compares the first of these.
    QStringList both{QString::fromLatin1(hint.res_name), QString::fromLatin1(hint.res_class)};
    XFree(hint.res_name);
    XFree(hint.res_class);
    return both;
}

QString Desktop::activeWindow() const
{
    Connection c(display_);
    if (!c.d)
        return {};
    const QList<unsigned long> v =
        c.property(DefaultRootWindow(c.d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    // Empty when the property is missing, as without a window manager; a stored None comes back as
    // "0".
    return v.isEmpty() ? QString() : QString::number(v[0]);
}

// Lists what the window manager handles, so popups and tooltips that bypass it are absent, and
// without a manager the list is empty.
QStringList Desktop::clientList() const
{
    Connection c(display_);
    QStringList list;
    if (!c.d)
        return list;
    for (unsigned long w : c.property(DefaultRootWindow(c.d), "_NET_CLIENT_LIST", XA_WINDOW))
        list << QString::number(w);
    return list;
}
