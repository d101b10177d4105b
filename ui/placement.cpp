#include "ui/placement.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHash>
#include <QMargins>
#include <QPointer>
#include <QScreen>
#include <QVariant>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstring>
#include <optional>

namespace brevio {

namespace {

xcb_connection_t *x11Connection()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, false, std::strlen(name), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return a;
}

// A message to the window manager about `window` (EWMH: sent to the root window).
void tellWindowManager(xcb_connection_t *c, xcb_window_t window, xcb_atom_t type,
                       std::initializer_list<uint32_t> data)
{
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    int i = 0;
    for (uint32_t d : data)
        event.data.data32[i++] = d;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_send_event(c, false, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char *>(&event));
    xcb_flush(c);
}

// The frame the window manager puts around `window`, as it answered in _NET_FRAME_EXTENTS, in
// the window's own pixels; nothing where it has not said. Read here rather than taken from
// Qt, which may have looked before the answer came and kept the frameless guess.
std::optional<QMargins> frameExtents(QWidget *window)
{
    xcb_connection_t *c = x11Connection();
    if (!c)
        return std::nullopt;
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        c,
        xcb_get_property(c, false, xcb_window_t(window->winId()), atom(c, "_NET_FRAME_EXTENTS"),
                         XCB_ATOM_CARDINAL, 0, 4),
        nullptr);
    std::optional<QMargins> margins;
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) == 16) {
        const auto *v = static_cast<const uint32_t *>(xcb_get_property_value(reply));
        const qreal ratio = window->devicePixelRatioF();
        // left, right, top, bottom
        margins = QMargins(qRound(v[0] / ratio), qRound(v[2] / ratio), qRound(v[1] / ratio),
                           qRound(v[3] / ratio));
    }
    std::free(reply);
    return margins;
}

// Windows centred before their window manager had said what frame it gives them: a loaded
// window manager may answer the request only once the window is on screen. When the answer
// comes they are centred again, frame included, once.
class LateFrames : public QAbstractNativeEventFilter
{
public:
    static LateFrames &instance()
    {
        static LateFrames *frames = [] {
            auto *f = new LateFrames;
            QCoreApplication::instance()->installNativeEventFilter(f);
            return f;
        }();
        return *frames;
    }
    void wait(xcb_connection_t *c, QWidget *window)
    {
        if (frameExtentsAtom_ == XCB_ATOM_NONE)
            frameExtentsAtom_ = atom(c, "_NET_FRAME_EXTENTS");
        waiting_.insert(xcb_window_t(window->winId()), window);
    }
    void forget(QWidget *window) { waiting_.remove(xcb_window_t(window->winId())); }

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        if (waiting_.isEmpty() || type != "xcb_generic_event_t")
            return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
            return false;
        const auto *notify = reinterpret_cast<const xcb_property_notify_event_t *>(event);
        if (notify->atom != frameExtentsAtom_ || notify->state != XCB_PROPERTY_NEW_VALUE)
            return false;
        const QPointer<QWidget> window = waiting_.take(notify->window);
        // Qt reads the event after this filter; the window moves from the event loop.
        if (window)
            QMetaObject::invokeMethod(
                window,
                [window] {
                    if (window && window->isVisible())
                        centerOnScreen(window);
                },
                Qt::QueuedConnection);
        return false;
    }

private:
    xcb_atom_t frameExtentsAtom_ = XCB_ATOM_NONE;
    QHash<xcb_window_t, QPointer<QWidget>> waiting_;
};

} // namespace

void centerOnScreen(QWidget *window)
{
    QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // A window manager that lets a window go (hidden, so withdrawn) may erase the property or
    // set it to no frame at all, and by the time the window is shown again it has not said
    // anything new yet: the frame it will give is the one it gave before.
    std::optional<QMargins> extents = frameExtents(window);
    constexpr char Known[] = "brevioFrameExtents";
    const QVariant known = window->property(Known);
    if (extents && (!extents->isNull() || !known.isValid()))
        window->setProperty(Known, QVariant::fromValue(*extents));
    else if (known.isValid())
        extents = known.value<QMargins>();
    if (xcb_connection_t *c = x11Connection()) {
        if (extents)
            LateFrames::instance().forget(window);
        else
            LateFrames::instance().wait(c, window);
    }
    const QSize frame = extents ? window->size().grownBy(*extents) : window->frameGeometry().size();
    const int x = area.x() + qMax(0, (area.width() - frame.width()) / 2);
    const int y = area.y() + qMax(0, (area.height() - frame.height()) / 2);
    if (extents) {
        // The client area, inside the frame by the margins the window manager gave.
        const QRect client(QPoint(x + extents->left(), y + extents->top()), window->size());
        window->setGeometry(client);
    } else {
        // move() places the frame's corner by the margins Qt knows.
        window->move(x, y);
    }
}

void keepAbove(QWidget *window)
{
    xcb_connection_t *c = x11Connection();
    if (!c)
        return;
    // _NET_WM_STATE_ADD, the state, no second one, from a normal application.
    tellWindowManager(c, xcb_window_t(window->winId()), atom(c, "_NET_WM_STATE"),
                      {1, atom(c, "_NET_WM_STATE_ABOVE"), 0, 1});
}

void requestFrameExtents(QWidget *window)
{
    xcb_connection_t *c = x11Connection();
    if (!c)
        return;
    // The answer, _NET_FRAME_EXTENTS on the still unmapped window, is what Qt reads for the
    // frame margins; without it they are known only once the window is on screen, too late
    // for the first centring.
    tellWindowManager(c, xcb_window_t(window->winId()), atom(c, "_NET_REQUEST_FRAME_EXTENTS"), {});
}

} // namespace brevio
