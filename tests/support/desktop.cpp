#include "desktop.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QThread>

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
    xvfb_.setChildProcessModifier([] { ::setsid(); });
    // -displayfd picks a free display and writes its number to our stdout.
    xvfb_.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    if (!xvfb_.waitForStarted(5000))
        return;
    QByteArray number;
    while (!number.contains('\n') && xvfb_.waitForReadyRead(10000))
        number += xvfb_.readAllStandardOutput();
    if (number.trimmed().isEmpty())
        return;
    display_ = ":" + QString::fromLatin1(number.trimmed());
    if (tray) {
        trayer_.setProcessEnvironment(env());
        trayer_.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request",
                                 "--height", "24"});
        if (!trayer_.waitForStarted(5000))
            return;
        for (QDeadlineTimer deadline(10000); !panel_ && !deadline.hasExpired(); QThread::msleep(50))
            panel_ =
                run("xdotool", {"search", "--classname", "panel"}).split('\n').value(0).toULong();
        if (!panel_)
            return;
        QThread::msleep(300); // trayer takes the tray selection just after its window shows
    }
    ready_ = true;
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
