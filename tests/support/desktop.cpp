#include "desktop.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

namespace {

// Depth-first search below `window` for one whose WM_CLASS instance is `wanted`.
unsigned long findByClass(Display *d, Window window, const QByteArray &wanted)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, window, &root, &parent, &children, &count))
        return 0;
    unsigned long found = 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XClassHint hint{};
        if (XGetClassHint(d, children[i], &hint)) {
            if (hint.res_name && wanted == hint.res_name)
                found = children[i];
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

Desktop::Desktop(bool tray)
{
    QElapsedTimer took;
    took.start();
    start(tray);
    // A loaded machine makes this slow: the log says how slow.
    qInfo("desktop %s on %s after %lld ms", ready() ? "ready" : "not ready", qPrintable(display_),
          took.elapsed());
}

void Desktop::start(bool tray)
{
    // Generous: Xvfb and trayer start in well under a second on an idle machine, but a CI
    // machine running the other suites alongside may take many times that.
    constexpr int patience = 30000;
    xvfb_.setStandardErrorFile(logs_.filePath("Xvfb.log"));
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
    if (!tray)
        return;
    // trayer gives up for good on its first failure to connect; another try costs little,
    // and every try's complaint stays in the log that problem() reports.
    for (int attempt = 1; attempt <= 3 && !startTray(patience); ++attempt)
        problem_ += QStringLiteral(" (try %1)").arg(attempt);
    if (panel_)
        problem_.clear();
}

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

bool Desktop::reachable(int patience)
{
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
    for (const char *log : {"Xvfb.log", "trayer.log"}) {
        QFile file(logs_.filePath(log));
        if (file.open(QIODevice::ReadOnly) && file.size() > 0)
            said += QStringLiteral("\n%1:\n%2")
                        .arg(log, QString::fromLocal8Bit(file.readAll().right(4000)));
    }
    return problem_ + said;
}

Desktop::~Desktop()
{
    for (QProcess *p : {&trayer_, &xvfb_}) {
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
    e.remove("QT_QPA_PLATFORM");
    return e;
}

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
    return out.isEmpty() ? QStringList() : out.split('\n');
}

QString Desktop::visibleWindow(const QString &title) const
{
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
    const unsigned long icon = findByClass(d, panel_, windowClass);
    XCloseDisplay(d);
    return icon ? QString::number(icon) : QString();
}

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
    XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
    XCloseDisplay(d);
}

void Desktop::screenshot(const QString &window, const QString &path) const
{
    run("import", {"-window", window, path});
}
