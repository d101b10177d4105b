#include "tracking/tracking.h"

#include "server/boardtext.h"

namespace brevio {

Tracking::Tracking(TrackingHost &host, QObject *parent)
    : QObject(parent), host_(host), http_(this), clock_([] { return QTime::currentTime(); })
{
}

void Tracking::RefreshMessages()
{
    refreshPending_ = true;
    startNext();
}

void Tracking::SendText()
{
    const QByteArray message = host_.message();
    if (message.isEmpty())
        return;
    const QByteArray name = host_.userName();
    if (name.isEmpty())
        return;
    const QByteArray base = host_.baseUrl();
    if (base.isEmpty())
        return;
    // A second Enter or click while the text is on its way must not post it twice.
    if (posting())
        return;
    post_ = Post{buildPostUrl(base, timeStamp(clock_(), timeFormat_), name, message), message};
    startNext();
}

void Tracking::cancel()
{
    http_.cancel();
    post_.reset();
    postInFlight_ = false;
    refreshPending_ = false;
}

HttpRequest Tracking::request(const QByteArray &url) const
{
    HttpRequest r;
    r.url = url;
    r.idleLimit = idleLimit_;
    return r;
}

void Tracking::startNext()
{
    if (http_.busy())
        return;
    if (post_) {
        const Post post = std::move(*post_);
        post_.reset();
        postInFlight_ = true;
        http_.get(request(post.url),
                  [this, text = post.text](const HttpResponse &r) { onPost(r, text); });
        return;
    }
    if (!refreshPending_)
        return;
    refreshPending_ = false;
    HttpRequest r = request(boardUrl(host_.baseUrl()));
    // Board text shrinks to a fraction compressed; the post's short answer would not.
    r.acceptGzip = true;
    // Only a board on view whose every line has been counted may be taken as unchanged.
    const bool conditional = viewShowsBoard_ && boardFrom_ == r.url &&
                             LastLineCount == board_->lines &&
                             !(etag_.isEmpty() && lastModified_.isEmpty());
    if (conditional) {
        r.ifNoneMatch = etag_;
        r.ifModifiedSince = lastModified_;
    }
    // Taken before the request is moved away: the order in which a call's arguments are
    // evaluated is unspecified, and Clang moves first.
    QByteArray url = r.url;
    http_.get(std::move(r),
              [this, conditional, url = std::move(url)](const HttpResponse &response) {
                  onBoard(response, conditional, url);
              });
}

void Tracking::resumeFrom(BoardText board)
{
    board_ = std::move(board);
    boardFrom_ = boardUrl(host_.baseUrl());
    etag_.clear();
    lastModified_.clear();
}

void Tracking::showPage(const QByteArray &text)
{
    // The same page again (a portal's, an error's) is not laid out again.
    if (!viewShowsBoard_ && !viewEmpty_ && text == viewPage_)
        return;
    viewShowsBoard_ = false;
    viewPage_ = text;
    viewEmpty_ = text.isEmpty();
    host_.showBoard(text);
}

void Tracking::showFailure()
{
    if (viewEmpty_)
        showPage({});
    host_.serverReachable(false);
}

void Tracking::onPost(const HttpResponse &response, const QByteArray &text)
{
    postInFlight_ = false;
    if (response.complete) {
        const auto answer = decodeBoard(response.body);
        showPage(answer ? answer->text : QByteArray());
    }
    // An error page means the board did not take the line: it stays to be sent again.
    host_.postFinished(text, response.complete && response.status < 400);
    refreshPending_ = true;
    startNext();
    emit requestHandled();
}

void Tracking::onBoard(const HttpResponse &response, bool conditional, const QByteArray &url)
{
    if (!response.complete) {
        showFailure();
    } else if (conditional && response.status == 304) {
        // Unchanged: the view and the count stay as they are.
        host_.serverReachable(true);
    } else if (auto text = decodeBoard(response.body); !text) {
        // Not text we can show: the view says so, and nothing is counted as seen.
        showPage({});
        host_.serverReachable(false);
    } else {
        host_.serverReachable(true);
        // An answer that is no board (an error page, a redirect, a captive portal's login) is
        // shown as the server sent it, but never counted: its lines would be announced as new,
        // and the real board's once it came back.
        if (isBoardAnswer(response.status, response.contentType))
            takeBoard(std::move(*text), response, url);
        else
            showPage(text->text);
    }
    startNext();
    emit requestHandled();
}

void Tracking::takeBoard(BoardText now, const HttpResponse &response, const QByteArray &url)
{
    const bool sameSource = board_ && boardFrom_ == url;
    const std::optional<BoardChange> change = sameSource ? grownOnTop(*board_, now) : std::nullopt;

    // The view: only the new lines laid out when it shows the board they grew from ("Error"
    // stands for a board without text).
    if (!viewShowsBoard_ || viewEmpty_ || !change)
        host_.showBoard(now.text);
    else if (change->addedLines > 0 || change->droppedLines > 0)
        host_.growBoard(now.text, *change);
    viewShowsBoard_ = true;
    viewPage_.clear();
    viewEmpty_ = now.text.isEmpty();

    // What is new: the lines added on top of the board last counted, when it is the one
    // LastLineCount counts; otherwise, as ever, the lines past the count.
    int fresh = 0;
    if (change && LastLineCount == board_->lines)
        fresh = change->addedLines;
    else if (now.lines > LastLineCount)
        fresh = now.lines - LastLineCount;
    if (fresh > 0 && !host_.mainWindowVisible() && host_.notificationsOn())
        host_.announce(firstLines(now.text, fresh));
    LastLineCount = now.lines;

    board_ = std::move(now);
    boardFrom_ = url;
    etag_ = response.etag;
    lastModified_ = response.lastModified;
}

} // namespace brevio
