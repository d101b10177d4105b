#pragma once

#include "server/boardtext.h"
#include "server/httpclient.h"
#include "server/posturl.h"
#include "server/timestamp.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <optional>

namespace brevio {

// What the tracker needs from the windows: it reads the live fields and tells the view what to
// show, and knows nothing about widgets.
class TrackingHost
{
public:
    virtual ~TrackingHost() = default;

    virtual QByteArray baseUrl() const = 0;
    virtual QByteArray userName() const = 0;
    virtual QByteArray message() const = 0;
    virtual bool mainWindowVisible() const = 0;
    virtual bool notificationsOn() const = 0;

    // Replaces the whole view with `text` (lines joined by "\n"); empty text shows "Error".
    virtual void showBoard(const QByteArray &text) = 0;
    // The view shows the board before `board`, which came from it as `change` says: lines
    // added on top, old ones gone from the bottom. It now shows `board`.
    virtual void growBoard(const QByteArray &board, const BoardChange &change) = 0;
    // Puts `lines` at the top of the notification text and has them shown (the notification
    // window, or where the platform announces them instead).
    virtual void announce(const QStringList &lines) = 0;
    // The post under way for `text` ended; `delivered` is whether the server took it (an
    // answer with a status below 400).
    virtual void postFinished(const QByteArray &text, bool delivered) = 0;
    // Whether the last fetch got an answer that could be shown.
    virtual void serverReachable(bool reachable) { (void)reachable; }
};

// The board fetch, new-line detection and posting. One request at a time: a refresh asked for
// while a request runs becomes at most one more refresh after it, and a post waits for the
// request under way.
class Tracking : public QObject
{
    Q_OBJECT
public:
    using Clock = std::function<QTime()>;

    explicit Tracking(TrackingHost &host, QObject *parent = nullptr);

    void RefreshMessages();
    void SendText();

    qint32 LastLineCount = 0;

    void setTimeFormat(const TimeFormat &format) { timeFormat_ = format; }
    void setClock(Clock clock) { clock_ = std::move(clock); }
    void setIdleLimit(std::chrono::milliseconds limit) { idleLimit_ = limit; }
    bool busy() const { return http_.busy(); }
    bool posting() const { return post_.has_value() || postInFlight_; }
    // Ends the request under way at once; used when the program quits.
    void cancel();

    // The last board taken, for a restart in place to hand over; a copy that takes it up
    // compares its first board with it as this one would have.
    const std::optional<BoardText> &lastBoard() const { return board_; }
    void resumeFrom(BoardText board);

signals:
    // After each request has been handled; tests wait on it.
    void requestHandled();

private:
    struct Post
    {
        QByteArray url;
        QByteArray text;
    };

    void startNext();
    void onBoard(const HttpResponse &response, bool conditional, const QByteArray &url);
    void onPost(const HttpResponse &response, const QByteArray &text);
    void showFailure();
    void takeBoard(BoardText board, const HttpResponse &response, const QByteArray &url);
    void showPage(const QByteArray &text);
    HttpRequest request(const QByteArray &url) const;

    TrackingHost &host_;
    HttpClient http_;
    TimeFormat timeFormat_;
    Clock clock_;
    std::chrono::milliseconds idleLimit_{90000};
    bool refreshPending_ = false;
    std::optional<Post> post_;
    bool postInFlight_ = false;

    // The last board taken (a 200 that is no web page), where it came from and its
    // validators. A later board is compared with it, whatever was shown in between: an error
    // page, a portal's login or a post's answer is shown, never counted.
    std::optional<BoardText> board_;
    QByteArray boardFrom_;
    QByteArray etag_;
    QByteArray lastModified_;
    // What the view shows: board_ itself, or a page (these bytes), or "Error" for nothing.
    bool viewShowsBoard_ = false;
    QByteArray viewPage_;
    bool viewEmpty_ = true;
};

} // namespace brevio
