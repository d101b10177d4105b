#include "clickwatch.h"

#include <QElapsedTimer>
#include <QList>
#include <QSet>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/XI2proto.h>
#include <X11/extensions/record.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>

namespace {

// A window may be gone by the time it is asked about; Xlib's default would end the test.
int ignoreErrors(Display *, XErrorEvent *)
{
    return 0;
}

} // namespace

struct ClickWatch::State
{
    Display *control = nullptr; // asks about windows, and receives their MapNotify
    Display *data = nullptr;    // the recording's stream
    XRecordContext context = 0;
    XErrorHandler previousHandler = nullptr;
    int xinput = -1; // XInput2's major opcode, in its GenericEvents
    bool recording = false;
    QString problem;

    Window icon = 0;
    QSet<Window> iconWindows; // the icon and what lies in it: where its clicks are delivered
    QByteArray windowClass;
    XID programBase = 0; // the client part of the program's window ids; 0 while unknown
    XID idMask = 0;

    struct Button
    {
        bool seen = false;
        Time at = 0;
    };
    Button inputPress, inputRelease, iconPress, iconRelease;
    struct Map
    {
        Window window;
        bool popup;
        Time at;
    };
    QList<Map> maps; // MapNotify as recorded, not yet looked at
    QSet<Window> mapsSeen;
    QSet<QString> deliveredElsewhere;
    // What happened, by the server's time: a window is looked at after the events before it.
    QList<std::pair<Time, QString>> trace;

    Window found = 0;
    Time foundAt = 0;
    int closedAtOnce = 0;
    int tooltips = 0;

    void note(Time at, const QString &what) { trace.append({at, what}); }
    static QString hex(unsigned long id) { return QStringLiteral("0x%1").arg(id, 0, 16); }

    void button(bool press, int detail, Window event, XID client, Time at)
    {
        const QString kind = press ? QStringLiteral("press") : QStringLiteral("release");
        if (client == 0) {
            // A device event: what the server took from the input, before it is delivered.
            Button &b = press ? inputPress : inputRelease;
            if (!b.seen) {
                b = {true, at};
                note(at, QStringLiteral("the input's %1 of button %2").arg(kind).arg(detail));
            }
            return;
        }
        if (iconWindows.contains(event)) {
            Button &b = press ? iconPress : iconRelease;
            if (!b.seen) {
                b = {true, at};
                note(at, QStringLiteral("%1 of button %2 delivered to the icon %3 (client %4)")
                             .arg(kind)
                             .arg(detail)
                             .arg(hex(event), hex(client)));
            }
            return;
        }
        const QString where = QStringLiteral("%1 of button %2 delivered to window %3 (client %4)")
                                  .arg(kind)
                                  .arg(detail)
                                  .arg(hex(event), hex(client));
        if (!deliveredElsewhere.contains(where)) {
            deliveredElsewhere.insert(where);
            note(at, where);
        }
    }

    void intercepted(XRecordInterceptData *d)
    {
        if (d->category == XRecordStartOfData)
            recording = true;
        if (d->category != XRecordFromServer || d->data_len * 4 < sizeof(xEvent))
            return;
        const auto *event = reinterpret_cast<const xEvent *>(d->data);
        const int type = event->u.u.type & 0x7f;
        if (type == ButtonPress || type == ButtonRelease) {
            button(type == ButtonPress, event->u.u.detail, event->u.keyButtonPointer.event,
                   d->id_base, d->server_time);
        } else if (type == GenericEvent) {
            // The first 32 bytes of an XInput2 device event are recorded: its window among
            // them.
            const auto *xi = reinterpret_cast<const xXIDeviceEvent *>(d->data);
            if (xi->extension == xinput &&
                (xi->evtype == XI_ButtonPress || xi->evtype == XI_ButtonRelease))
                button(xi->evtype == XI_ButtonPress, int(xi->detail), xi->event, d->id_base,
                       d->server_time);
        } else if (type == MapNotify) {
            const Window w = event->u.mapNotify.window;
            // Recorded once for each client that selected it.
            if (!mapsSeen.contains(w)) {
                mapsSeen.insert(w);
                maps.append({w, bool(event->u.mapNotify.override), d->server_time});
            }
        }
    }

    static void intercept(XPointer closure, XRecordInterceptData *d)
    {
        reinterpret_cast<State *>(closure)->intercepted(d);
        XRecordFreeData(d);
    }

    QByteArray classOf(Window w) const
    {
        XClassHint hint{};
        if (!XGetClassHint(control, w, &hint))
            return {};
        QByteArray name = hint.res_name ? QByteArray(hint.res_name) : QByteArray("");
        XFree(hint.res_name);
        XFree(hint.res_class);
        return name;
    }

    bool isTooltip(Window w) const
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char *value = nullptr;
        bool tooltip = false;
        if (XGetWindowProperty(control, w, XInternAtom(control, "_NET_WM_WINDOW_TYPE", False), 0,
                               16, False, XA_ATOM, &type, &format, &count, &after,
                               &value) == Success &&
            value && format == 32) {
            const Atom wanted = XInternAtom(control, "_NET_WM_WINDOW_TYPE_TOOLTIP", False);
            const auto *atoms = reinterpret_cast<const unsigned long *>(value);
            for (unsigned long i = 0; i < count; ++i)
                tooltip = tooltip || atoms[i] == wanted;
        }
        if (value)
            XFree(value);
        return tooltip;
    }

    void look(const Map &m, const std::function<bool(const QString &, bool)> &wanted)
    {
        // The class can be read only while the window is there; a window already gone is
        // the program's when its id is.
        const QByteArray cls = classOf(m.window);
        const bool there = !cls.isNull();
        const bool ours =
            there ? cls == windowClass : programBase && (m.window & ~idMask) == programBase;
        if (!ours)
            return;
        if (there && !programBase && idMask)
            programBase = m.window & ~idMask;
        XWindowAttributes a{};
        const bool shown =
            there && XGetWindowAttributes(control, m.window, &a) && a.map_state == IsViewable;
        char *name = nullptr;
        QString title;
        if (there && XFetchName(control, m.window, &name) && name)
            title = QString::fromUtf8(name);
        if (name)
            XFree(name);
        const QString what = QStringLiteral("%1 mapped (%2\"%3\")")
                                 .arg(hex(m.window), m.popup ? "popup, " : "", title);
        // Before the release the program shows no popup but the icon's tooltip (once Qt has
        // seen the pointer rest on the icon), which the press takes away again.
        const bool afterRelease = iconRelease.seen && m.at >= iconRelease.at;
        if ((there && isTooltip(m.window)) || (m.popup && !shown && !afterRelease)) {
            ++tooltips;
            note(m.at, what + ", the icon's tooltip");
            return;
        }
        if (shown && wanted(title, m.popup)) {
            note(m.at, what);
            found = m.window;
            foundAt = m.at;
            return;
        }
        // A popup that came after the release and went before it could be looked at: the
        // program answered, and something closed the answer at once.
        if (m.popup && !shown)
            ++closedAtOnce;
        note(m.at, what + (shown ? "" : there ? ", no longer shown" : ", gone when looked at"));
    }
};

ClickWatch::ClickWatch(const QString &display, const QString &icon, const QByteArray &windowClass)
    : s_(std::make_unique<State>())
{
    State &s = *s_;
    s.icon = icon.toULong();
    s.windowClass = windowClass;
    const QByteArray name = display.toLatin1();
    s.control = XOpenDisplay(name.constData());
    s.data = XOpenDisplay(name.constData());
    if (!s.control || !s.data) {
        s.problem = QStringLiteral("no connection to %1").arg(display);
        return;
    }
    s.previousHandler = XSetErrorHandler(ignoreErrors);
    int major = 0, minor = 0, event = 0, error = 0;
    if (!XRecordQueryVersion(s.control, &major, &minor)) {
        s.problem = QStringLiteral("the X server has no RECORD extension");
        return;
    }
    XQueryExtension(s.control, "XInputExtension", &s.xinput, &event, &error);
    // Which bits of an id name the client that made it: the server says so at connection.
    if (xcb_connection_t *c = xcb_connect(name.constData(), nullptr)) {
        if (!xcb_connection_has_error(c))
            s.idMask = xcb_get_setup(c)->resource_id_mask;
        xcb_disconnect(c);
    }

    // The icon and its descendants; the program's client, when the icon is its own window.
    QList<Window> pending{s.icon};
    while (!pending.isEmpty()) {
        const Window w = pending.takeFirst();
        s.iconWindows.insert(w);
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(s.control, w, &root, &parent, &children, &count) && children) {
            for (unsigned int i = 0; i < count; ++i)
                pending.append(children[i]);
            XFree(children);
        }
    }
    if (s.idMask && s.classOf(s.icon) == windowClass)
        s.programBase = s.icon & ~s.idMask;
    // The MapNotify of top-level windows reaches a client only when it asks for them.
    XSelectInput(s.control, DefaultRootWindow(s.control), SubstructureNotifyMask);

    XRecordRange *range = XRecordAllocRange();
    range->device_events.first = ButtonPress;
    range->device_events.last = ButtonRelease;
    // One range from the buttons to GenericEvent: the X server here records XInput2's
    // GenericEvents only when they share a range with the core events (measured).
    range->delivered_events.first = ButtonPress;
    range->delivered_events.last = GenericEvent;
    XRecordClientSpec clients = XRecordAllClients;
    s.context = XRecordCreateContext(s.control, XRecordFromServerTime, &clients, 1, &range, 1);
    XFree(range);
    XSync(s.control, False);
    if (!s.context || !XRecordEnableContextAsync(s.data, s.context, State::intercept,
                                                 reinterpret_cast<XPointer>(&s))) {
        s.problem = QStringLiteral("the X server would not record");
        return;
    }
    // The click must not come before the recording has begun.
    QElapsedTimer waited;
    waited.start();
    while (!s.recording && waited.elapsed() < 5000) {
        pollfd p{ConnectionNumber(s.data), POLLIN, 0};
        ::poll(&p, 1, 5);
        XRecordProcessReplies(s.data);
    }
    if (!s.recording)
        s.problem = QStringLiteral("the X server's recording did not begin");
}

ClickWatch::~ClickWatch()
{
    State &s = *s_;
    if (s.control && s.context) {
        XRecordDisableContext(s.control, s.context);
        XRecordFreeContext(s.control, s.context);
        XSync(s.control, False);
    }
    if (s.data)
        XCloseDisplay(s.data);
    if (s.control)
        XCloseDisplay(s.control);
    if (s.previousHandler)
        XSetErrorHandler(s.previousHandler);
}

bool ClickWatch::ready() const
{
    return s_->problem.isEmpty();
}

QString ClickWatch::problem() const
{
    return s_->problem;
}

bool ClickWatch::wait(const std::function<bool(const QString &, bool)> &wanted, int ms)
{
    State &s = *s_;
    if (!ready())
        return false;
    QElapsedTimer took;
    took.start();
    while (!s.found) {
        XRecordProcessReplies(s.data);
        while (XPending(s.control)) {
            XEvent e;
            XNextEvent(s.control, &e);
        }
        while (!s.found && !s.maps.isEmpty())
            s.look(s.maps.takeFirst(), wanted);
        if (s.found || took.elapsed() >= ms)
            break;
        pollfd p{ConnectionNumber(s.data), POLLIN, 0};
        ::poll(&p, 1, 5);
    }
    return s.found != 0;
}

QString ClickWatch::window() const
{
    return s_->found ? QString::number(s_->found) : QString();
}

qint64 ClickWatch::answerMs() const
{
    const State &s = *s_;
    const State::Button &release = s.iconRelease.seen ? s.iconRelease : s.inputRelease;
    if (!s.found || !release.seen)
        return -1;
    return std::max<qint64>(0, qint64(s.foundAt) - qint64(release.at));
}

ClickWatch::Place ClickWatch::place() const
{
    const State &s = *s_;
    if (s.found)
        return Place::Answered;
    if (!s.inputPress.seen || !s.inputRelease.seen)
        return Place::NoInput;
    if (!s.iconPress.seen || !s.iconRelease.seen)
        return Place::NotDelivered;
    return s.closedAtOnce ? Place::ClosedAtOnce : Place::Unanswered;
}

QString ClickWatch::describe(Place place)
{
    switch (place) {
    case Place::Answered:
        return QStringLiteral("answered");
    case Place::NoInput:
        return QStringLiteral("the X server took no press and release from the input");
    case Place::NotDelivered:
        return QStringLiteral("the X server did not deliver the press and the release to the "
                              "icon's window");
    case Place::Unanswered:
        return QStringLiteral("the icon's window had the press and the release; nothing came");
    case Place::ClosedAtOnce:
        return QStringLiteral("the program's popup came and was gone before it could be seen");
    }
    return {};
}

int ClickWatch::tooltips() const
{
    return s_->tooltips;
}

QStringList ClickWatch::trace() const
{
    auto events = s_->trace;
    std::stable_sort(events.begin(), events.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    QStringList lines;
    for (const auto &[at, what] : events)
        lines << QStringLiteral("+%1 ms: %2")
                     .arg(qint64(at) - qint64(events.first().first))
                     .arg(what);
    return lines;
}
