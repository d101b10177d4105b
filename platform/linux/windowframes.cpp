// The window manager's frames on X11 (EWMH): asked for with _NET_REQUEST_FRAME_EXTENTS,
// announced in _NET_FRAME_EXTENTS. Elsewhere (Wayland, the offscreen platform) nothing.
#include "platform/windowframes.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHash>
#include <QPointer>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstring>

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

// Windows placed before their window manager had said what frame it gives them: a loaded
// window manager may answer the request only once the window is on screen. When the answer
// comes they are placed again, once.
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
    void wait(xcb_connection_t *c, QWidget *window, std::function<void()> placeAgain)
    {
        if (frameExtentsAtom_ == XCB_ATOM_NONE)
            frameExtentsAtom_ = atom(c, "_NET_FRAME_EXTENTS");
        waiting_.insert(xcb_window_t(window->winId()), {window, std::move(placeAgain)});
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
        const Waiting waiting = waiting_.take(notify->window);
        // Qt reads the event after this filter; the window moves from the event loop.
        if (waiting.window)
            QMetaObject::invokeMethod(
                waiting.window,
                [window = waiting.window, placeAgain = waiting.placeAgain] {
                    if (window && window->isVisible())
                        placeAgain();
                },
                Qt::QueuedConnection);
        return false;
    }

private:
    struct Waiting
    {
        QPointer<QWidget> window;
        std::function<void()> placeAgain;
    };
    xcb_atom_t frameExtentsAtom_ = XCB_ATOM_NONE;
    QHash<xcb_window_t, Waiting> waiting_;
};

} // namespace

std::optional<QMargins> announcedFrame(QWidget *window)
{
    xcb_connection_t *c = x11Connection();
    if (!c)
        return std::nullopt;
    // Read here rather than taken from Qt, which may have looked before the answer came and
    // kept the frameless guess.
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

void requestFrame(QWidget *window)
{
    xcb_connection_t *c = x11Connection();
    if (!c)
        return;
    // The answer, _NET_FRAME_EXTENTS on the still unmapped window, is what Qt reads for the
    // frame margins; without it they are known only once the window is on screen, too late
    // for the first centring.
    tellWindowManager(c, xcb_window_t(window->winId()), atom(c, "_NET_REQUEST_FRAME_EXTENTS"), {});
}

void whenFrameAnnounced(QWidget *window, std::function<void()> placeAgain)
{
    if (xcb_connection_t *c = x11Connection())
        LateFrames::instance().wait(c, window, std::move(placeAgain));
}

void forgetFrameWait(QWidget *window)
{
    if (x11Connection())
        LateFrames::instance().forget(window);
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

} // namespace brevio
