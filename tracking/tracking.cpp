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
    // Only a board whose every line has been counted may be taken as unchanged.
    const bool conditional = shown_ && shownFrom_ == r.url && LastLineCount == shownLines_ &&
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
                  shownFrom_ = url;
                  onBoard(response, conditional);
              });
}

void Tracking::setView(const QByteArray &text)
{
    shown_.reset();
    viewEmpty_ = text.isEmpty();
    host_.showBoard(text);
}

void Tracking::showFailure()
{
    if (viewEmpty_)
        setView({});
    host_.serverReachable(false);
}

void Tracking::onPost(const HttpResponse &response, const QByteArray &text)
{
    postInFlight_ = false;
    if (response.complete) {
        const auto answer = decodeBoard(response.body);
        setView(answer ? answer->text : QByteArray());
    }
    // An error page means the board did not take the line: it stays to be sent again.
    host_.postFinished(text, response.complete && response.status < 400);
    refreshPending_ = true;
    startNext();
    emit requestHandled();
}

void Tracking::onBoard(const HttpResponse &response, bool conditional)
{
    if (!response.complete) {
        showFailure();
    } else if (conditional && response.status == 304) {
        // Unchanged: the view and the count stay as they are.
        host_.serverReachable(true);
    } else if (auto board = decodeBoard(response.body); !board) {
        // Not text we can show: the view says so, and nothing is counted as seen.
        setView({});
        host_.serverReachable(false);
    } else {
        host_.serverReachable(true);
        const BoardDigest digest = BoardDigest::of(board->text);
        if (!shown_ || *shown_ != digest) {
            const auto added = shown_ ? addedOnTop(*shown_, board->text) : std::nullopt;
            if (added) {
                host_.prependBoard(*added);
                viewEmpty_ = false;
            } else {
                setView(board->text);
            }
        }
        shown_ = digest;
        shownLines_ = board->lines;
        etag_ = response.etag;
        lastModified_ = response.lastModified;
        // An error page is shown as the server sent it, but it is no board: were its lines
        // counted, the whole board would be announced again once it came back.
        if (response.status < 400)
            takeCount(board->lines, board->text);
    }
    startNext();
    emit requestHandled();
}

void Tracking::takeCount(int lines, const QByteArray &text)
{
    if (host_.mainWindowVisible() || lines == LastLineCount) {
        LastLineCount = lines;
        return;
    }
    if (lines > LastLineCount && host_.notificationsOn())
        host_.announce(firstLines(text, lines - LastLineCount));
    LastLineCount = lines;
}

} // namespace brevio
