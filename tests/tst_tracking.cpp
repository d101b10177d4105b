/*
 * Drives Tracking through real requests to a FakeBoard and checks what it tells its TrackingHost,
 * here a recorder without windows. A test sets the stored line count, scripts the board's next
 * answer, runs refresh() or SendText(), then compares the recorder's view, notification and posts
 * and the count Tracking keeps. The state carried from one refresh to the next (the count, the
 * board last seen, its validator) is what most tests probe, so the order of answers within a test
 * matters. Answers arrive through the event loop, so checks follow a wait on requestHandled.
 */
#include "fakeboard.h"
#include "tracking/tracking.h"

#include <QSignalSpy>
#include <QTest>

using namespace brevio;

namespace {

// Stands in for the windows: records what the view shows and what was announced, with the
// notification text built the way the notification window builds it (new batch on top).
class FakeWindows : public TrackingHost
{
public:
    // What Tracking reads from its host. Tests set these before a refresh or a send; the server
    // address is filled in by init().
    QByteArray url;
    QByteArray name = "ann";
    QByteArray typed;
    bool visible = false;
    bool notify = true;

    // What Tracking reported back. A whole replacement and a growth on top are counted apart, so a
    // test can tell a new layout from an insertion.
    QByteArray view;
    int wholeViewUpdates = 0;
    int grows = 0;
    QStringList notification;
    int announcements = 0;
    QList<QPair<QByteArray, bool>> posts;
    bool reachable = true;

    QByteArray baseUrl() const override { return url; }
    QByteArray userName() const override { return name; }
    QByteArray message() const override { return typed; }
    bool mainWindowVisible() const override { return visible; }
    bool notificationsOn() const override { return notify; }
    void showBoard(const QByteArray &text) override
    {
        // Empty text is recorded as "Error", so a test expecting that word is checking that
        // Tracking passed on an empty text, not that it sent the word itself. A view never set
        // stays empty and differs from it.
        view = text.isEmpty() ? "Error" : text;
        ++wholeViewUpdates;
    }
    void growBoard(const QByteArray &board, const BoardChange &change) override
    {
        // What the view held must be the board it grew from.
        const qsizetype old = view.size() - change.keptBytes;
        // Lines may only be dropped whole, so the first byte after the kept part has to be a line
        // feed. A negative value would mean that more was kept than the view held.
        QVERIFY(old == 0 || (old > 0 && view[change.keptBytes] == '\n'));
        // Past the added bytes the new board must equal the kept start of the view. In the example
        // above 6 bytes are added, "n1\nn2\n", with the line feed that parts them from "t".
        QCOMPARE(board.mid(change.addedBytes), view.left(change.keptBytes));
        view = board;
        ++grows;
    }
    void announce(const QStringList &lines) override
    {
        // A later batch goes in front, and nothing here empties the list, so a test that wants to
        // see only what a later refresh announces clears it first.
        notification = lines + notification;
        ++announcements;
    }
    void postFinished(const QByteArray &text, bool delivered) override
    {
        // The text comes back with its outcome, so a test can check both which message was meant
        // and whether it arrived.
        posts.append({text, delivered});
    }
    void serverReachable(bool r) override { reachable = r; }
};

// A captive portal's login page of `lines` lines.
QByteArray portalPage(int lines)
{
    // The first and last lines are fixed and the loop runs from 2 to lines - 1, so 12 gives 1 + 10
    // + 1 lines. The result is never shorter than two lines.
    QByteArray page = "<!DOCTYPE html>\r\n";
    for (int i = 2; i < lines; ++i)
        page += "<p>Welcome aboard, line " + QByteArray::number(i) + "</p>\r\n";
    return page + "</html>\r\n";
}

// Both ends are included, and the texts match those FakeBoard::lines() makes by default: names(1,
// 2) are the top two lines of such a board.
QStringList names(int from, int to)
{
    QStringList l;
    for (int i = from; i <= to; ++i)
        l << QStringLiteral("line %1").arg(i);
    return l;
}

} // namespace

// Qt Test calls init() and cleanup() around every test function and every data row, so no count,
// remembered board or validator leaks from one row into the next.
class TestTracking : public QObject
{
    Q_OBJECT

private:
    FakeBoard *board = nullptr;
    FakeWindows *windows = nullptr;
    Tracking *tracking = nullptr;

    // Runs one refresh to its end. QVERIFY in a helper returns from the helper alone: after a
    // timeout the test is marked failed, but the calling function goes on with its next line.
    void refresh()
    {
        // The spy has to exist before the request starts, and wait() is satisfied only by a signal
        // that comes after it is called.
        QSignalSpy handled(tracking, &Tracking::requestHandled);
        tracking->RefreshMessages();
        QVERIFY(handled.wait(5000));
        // The signal alone is not taken as the end: a next request started while Tracking is still
        // busy could be merged or held back, and the step after this one would check the wrong
        // answer.
        QTRY_VERIFY(!tracking->busy());
    }

private slots:
    void init()
    {
        board = new FakeBoard;
        windows = new FakeWindows;
        // The address comes from the running fake server, so the board must exist before the
        // windows can name it.
        windows->url = board->server.baseUrl();
        tracking = new Tracking(*windows);
        // Half a second keeps a silent connection well inside the five seconds that refresh()
        // waits.
        tracking->setIdleLimit(std::chrono::milliseconds(500));
    }
    void cleanup()
    {
        // Tracking was built on *windows, so it is destroyed before the windows, and the board
        // that served both goes last.
        delete tracking;
        delete windows;
        delete board;
    }

    // One refresh against a board of `lines` entries.
    void oneRefresh_data()
    {
        QTest::addColumn<int>("last");
        QTest::addColumn<int>("lines");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<bool>("notify");
        QTest::addColumn<QStringList>("announced");
        QTest::addColumn<int>("lastAfter");

        // Entries are added on top, so growth from 3 to 5 makes the first two lines the new ones.
        // No board has been seen yet in these rows, so the stored count alone decides.
        QTest::newRow("hidden, grew 3 to 5") << 3 << 5 << false << true << names(1, 2) << 5;
        // With notifications off, or the window visible as in the next row, nothing is announced
        // but the count still moves on to 5.
        QTest::newRow("notifications off") << 3 << 5 << false << false << QStringList() << 5;
        QTest::newRow("visible") << 3 << 5 << true << true << QStringList() << 5;
        QTest::newRow("unchanged") << 5 << 5 << false << true << QStringList() << 5;
        QTest::newRow("shrank") << 5 << 2 << false << true << QStringList() << 2;
        QTest::newRow("first poll after start") << 0 << 6 << false << true << names(1, 6) << 6;
        // A negative count acts as zero: one line on the board gives one announcement, not the two
        // that 1 - (-1) would suggest.
        QTest::newRow("negative stored count") << -1 << 1 << false << true << names(1, 1) << 1;
    }

    void oneRefresh()
    {
        QFETCH(int, last);
        QFETCH(int, lines);
        QFETCH(bool, visible);
        QFETCH(bool, notify);
        QFETCH(QStringList, announced);
        QFETCH(int, lastAfter);
        tracking->LastLineCount = last;
        windows->visible = visible;
        windows->notify = notify;
        board->set(FakeBoard::lines(lines));
        refresh();
        QCOMPARE(windows->notification, announced);
        QCOMPARE(windows->announcements, announced.isEmpty() ? 0 : 1);
        QCOMPARE(tracking->LastLineCount, lastAfter);
        QCOMPARE(windows->view, FakeBoard::lines(lines).replace("\r\n", "\n").chopped(1));
    }

    // The count goes from 1 to 3 and then to 4, so the batches are "old 1", "old 2" and after them
    // "new 1", which must end up on top.
    void secondBatchStandsAboveTheFirst()
    {
        tracking->LastLineCount = 1;
        board->set(FakeBoard::lines(3, "old "));
        refresh();
        board->set("new 1\r\n" + FakeBoard::lines(3, "old "));
        refresh();
        QCOMPARE(windows->notification, (QStringList{"new 1", "old 1", "old 2"}));
        QCOMPARE(tracking->LastLineCount, 4);
    }

    // The first refresh takes the count from 3 to 5 although nobody is told. Were it left at 3,
    // the second would announce both lines belatedly.
    void notificationsSwitchedOnLaterBringNothingBack()
    {
        tracking->LastLineCount = 3;
        windows->notify = false;
        board->set(FakeBoard::lines(5));
        refresh();
        windows->notify = true;
        refresh();
        QVERIFY(windows->notification.isEmpty());
    }

    // The count must follow the board down. From 5 it drops to 2, and the next board of four lines
    // then has exactly two new ones.
    void shrinkThenGrow()
    {
        tracking->LastLineCount = 5;
        board->set(FakeBoard::lines(2, "b"));
        refresh();
        QCOMPARE(tracking->LastLineCount, 2);
        board->set("n1\r\nn2\r\n" + FakeBoard::lines(2, "b"));
        refresh();
        QCOMPARE(windows->notification, (QStringList{"n1", "n2"}));
        QCOMPARE(tracking->LastLineCount, 4);
    }

    // On the first fetch there is only a count to compare with, so three other lines against a
    // count of 3 pass as nothing new. The view still shows them.
    void sameLengthIsNotInspected()
    {
        tracking->LastLineCount = 3;
        board->set(FakeBoard::lines(3, "other "));
        refresh();
        QVERIFY(windows->notification.isEmpty());
        QCOMPARE(windows->view, QByteArray("other 1\nother 2\nother 3"));
    }

    // Goes through an outage before any board was seen, a recovery, and an outage with a board on
    // view. Only the first one leads to "Error", as there is nothing yet to keep.
    void outageAndRecoveryAnnounceNothing()
    {
        tracking->LastLineCount = 0;
        board->down();
        refresh();
        QCOMPARE(windows->view, QByteArray("Error"));
        QCOMPARE(tracking->LastLineCount, 0);
        QVERIFY(windows->notification.isEmpty());
        QVERIFY(!windows->reachable);

        board->set(FakeBoard::lines(6));
        refresh();
        // The failed fetch left the count at 0, so all six lines are new now. The outage itself
        // neither adds to them nor hides them.
        QCOMPARE(windows->notification, names(1, 6));
        QCOMPARE(tracking->LastLineCount, 6);
        QVERIFY(windows->reachable);

        windows->notification.clear();
        board->down();
        refresh();
        // The board stays on view and nothing counts as seen or new.
        QCOMPARE(windows->view, FakeBoard::lines(6).replace("\r\n", "\n").chopped(1));
        QCOMPARE(tracking->LastLineCount, 6);
        board->set(FakeBoard::lines(6));
        refresh();
        QVERIFY(windows->notification.isEmpty());
    }

    void invalidUtf8ShowsErrorAndCountsNothing()
    {
        tracking->LastLineCount = 2;
        // In UTF-8 the byte E9 must be followed by two continuation bytes, and a carriage return
        // is not one. The whole answer is rejected, not just the line.
        board->set("caf\xE9\r\nb\r\n");
        refresh();
        QCOMPARE(windows->view, QByteArray("Error"));
        QCOMPARE(tracking->LastLineCount, 2);
        QVERIFY(windows->notification.isEmpty());
    }

    // A 200 with nothing in it is an empty board: it counts 0 and its next line is new. A 204
    // is no board: shown as nothing, never counted.
    void emptyBoardCountsZero()
    {
        tracking->LastLineCount = 4;
        board->set({});
        refresh();
        QCOMPARE(windows->view, QByteArray("Error"));
        // The count has to fall to 0 here. If 4 were kept, the single line that follows would look
        // like a shrunken board and go unannounced.
        QCOMPARE(tracking->LastLineCount, 0);
        board->set("a\r\n");
        refresh();
        QCOMPARE(windows->notification, QStringList{"a"});
    }

    // The view is the same "Error" as for an empty 200, but the count stays at 4, so the status
    // and not the empty body decides.
    void noContentIsShownNotCounted()
    {
        tracking->LastLineCount = 4;
        board->setStatus(204, {});
        refresh();
        QCOMPARE(windows->view, QByteArray("Error"));
        QCOMPARE(tracking->LastLineCount, 4);
        QVERIFY(windows->notification.isEmpty());
    }

    void errorStatusBodyIsShown()
    {
        board->setStatus(500, "server trouble\n");
        refresh();
        QCOMPARE(windows->view, QByteArray("server trouble"));
    }

    // Entries are told apart by line ends and not by length: 3000 characters without a break are
    // one new line, so the count goes from 1 to 2.
    void longEntryCountsOnce()
    {
        tracking->LastLineCount = 1;
        board->set(QByteArray(3000, 'x') + "\r\nold\r\n");
        refresh();
        QCOMPARE(windows->notification, QStringList{QString(3000, u'x')});
        QCOMPARE(tracking->LastLineCount, 2);
    }

    // The three refreshes stand for a first board, the same board again and one line on top. They
    // should cause one showBoard(), no call at all, and one growBoard().
    void unchangedBoardIsNotLaidOutAgain()
    {
        board->set(FakeBoard::lines(3));
        refresh();
        QCOMPARE(windows->wholeViewUpdates, 1);
        refresh();
        QCOMPARE(windows->wholeViewUpdates, 1);
        board->set("new\r\n" + FakeBoard::lines(3));
        refresh();
        QCOMPARE(windows->wholeViewUpdates, 1);
        QCOMPARE(windows->grows, 1);
        QCOMPARE(windows->view, QByteArray("new\nline 1\nline 2\nline 3"));
    }

    void conditionalRequestAfterAValidator()
    {
        // The second argument is the validator the board sends along. The first request has none
        // to offer; the second returns it unchanged, quotes included.
        board->set(FakeBoard::lines(3), "\"v1\"");
        refresh();
        refresh();
        const auto requests = board->server.requests();
        QCOMPARE(requests.size(), 2);
        QVERIFY(requests[0].header("If-None-Match").isEmpty());
        QCOMPARE(requests[1].header("If-None-Match"), QByteArray("\"v1\""));
        // The 304 leaves view and count alone.
        QCOMPARE(windows->view, QByteArray("line 1\nline 2\nline 3"));
        QCOMPARE(tracking->LastLineCount, 3);
        QCOMPARE(windows->wholeViewUpdates, 1);
    }

    // Compressed, the board behaves as it does plain: shown, taken as unchanged with a 304,
    // new entries put on top and announced.
    void compressedBoardIsTheSameBoard()
    {
        board->setCompressed(true);
        tracking->LastLineCount = 3;
        board->set(FakeBoard::lines(3), "\"v1\"");
        refresh();
        refresh();
        // A new validator makes the board answer in full again, so the third answer is unpacked
        // and compared with the board from the first, across the 304 between them.
        board->set("new\r\n" + FakeBoard::lines(3), "\"v2\"");
        refresh();
        const auto requests = board->server.requests();
        QCOMPARE(requests.size(), 3);
        for (const auto &r : requests)
            QCOMPARE(r.header("Accept-Encoding"), QByteArray("gzip"));
        QCOMPARE(requests[1].header("If-None-Match"), QByteArray("\"v1\""));
        QCOMPARE(windows->view, QByteArray("new\nline 1\nline 2\nline 3"));
        QCOMPARE(windows->wholeViewUpdates, 1);
        QCOMPARE(windows->grows, 1);
        QCOMPARE(windows->notification, QStringList{"new"});
        QCOMPARE(tracking->LastLineCount, 4);
    }

    // The post's answer is a short text: it is not asked for compressed, and one that comes
    // compressed all the same still means the post arrived.
    void postAnswerInACodingNotAskedFor()
    {
        board->set(FakeBoard::lines(2));
        // Replaces the answer to a post with a gzip body that its request did not ask for. Only
        // the outcome reported to the host is checked, not the text inside.
        board->server.on("/pager.php", ScriptedServer::reply(200, gzipped("posted\r\n"),
                                                             "Content-Encoding: gzip\r\n"));
        windows->visible = true;
        windows->typed = "hi";
        QSignalSpy handled(tracking, &Tracking::requestHandled);
        tracking->SendText();
        // Two requests are awaited because a finished post is followed by a refresh, which fills
        // the view checked below.
        QTRY_COMPARE_WITH_TIMEOUT(handled.size(), 2, 5000);
        const auto requests = board->server.requests();
        QCOMPARE(requests.size(), 2);
        QVERIFY(requests[0].header("Accept-Encoding").isEmpty());
        QCOMPARE(requests[1].header("Accept-Encoding"), QByteArray("gzip"));
        QCOMPARE(windows->posts, (QList<QPair<QByteArray, bool>>{{"hi", true}}));
        QCOMPARE(windows->view, QByteArray("line 1\nline 2"));
    }

    // Only a 304 that was asked for means "unchanged"; any other is no board: the view empties,
    // the count stays.
    void unaskedNotModifiedEmptiesTheView()
    {
        board->set(FakeBoard::lines(3)); // no validator: the next request asks nothing
        refresh();
        board->setStatus(304, {});
        refresh();
        QVERIFY(board->server.requests().last().header("If-None-Match").isEmpty());
        QCOMPARE(windows->view, QByteArray("Error"));
        QCOMPARE(tracking->LastLineCount, 3);
    }

    // Whether an answer is taken as the board: only a 200, and only when it is not declared a
    // web page. Anything else is shown and never counted.
    void whatCountsAsTheBoard_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<bool>("counted");
        QTest::newRow("plain text") << 200 << QByteArray("Content-Type: text/plain\r\n") << true;
        QTest::newRow("with a charset")
            << 200 << QByteArray("Content-Type: text/plain; charset=UTF-8\r\n") << true;
        QTest::newRow("no type at all") << 200 << QByteArray() << true;
        QTest::newRow("an octet stream")
            << 200 << QByteArray("Content-Type: application/octet-stream\r\n") << true;
        QTest::newRow("html") << 200 << QByteArray("Content-Type: text/html\r\n") << false;
        // The type is recognised whatever its case, and with a space and a parameter after it.
        QTest::newRow("html with a charset, upper case")
            << 200 << QByteArray("Content-Type: TEXT/HTML ; charset=iso-8859-1\r\n") << false;
        QTest::newRow("xhtml") << 200 << QByteArray("Content-Type: application/xhtml+xml\r\n")
                               << false;
        QTest::newRow("a redirect's body")
            << 302 << QByteArray("Location: http://portal.example/\r\n") << false;
        // Even plain text with a success status is not counted unless the status is 200.
        QTest::newRow("created") << 201 << QByteArray("Content-Type: text/plain\r\n") << false;
        QTest::newRow("not found") << 404 << QByteArray("Content-Type: text/plain\r\n") << false;
    }

    void whatCountsAsTheBoard()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, headers);
        QFETCH(bool, counted);
        // With a count of 1 and three lines, an answer taken as the board announces "a" and "b"
        // and moves the count to 3. Any other leaves 1, though its text is on view either way.
        tracking->LastLineCount = 1;
        board->setStatus(status, "a\r\nb\r\nc\r\n", headers);
        refresh();
        QCOMPARE(windows->view, QByteArray("a\nb\nc"));
        QCOMPARE(tracking->LastLineCount, counted ? 3 : 1);
        QCOMPARE(windows->notification, counted ? (QStringList{"a", "b"}) : QStringList());
    }

    // New lines are told by what is on top of the board last seen, not only by the count: at a
    // cap the count stays the same. `between` is an answer shown in between (status, body),
    // which must change nothing. The count starts at the first board's.
    void boardChanges_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("between"); // "500" or "html": such a page in between
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<QStringList>("announced");
        QTest::addColumn<int>("lastAfter");
        const QByteArray five = "t\r\na\r\nb\r\nc\r\nd\r\n";
        QTest::newRow("grown on top")
            << five << QByteArray() << "n1\r\nn2\r\n" + five << QStringList{"n1", "n2"} << 7;
        // The count is 5 before and after, so it shows nothing. The old top line "t" now stands
        // third and "t", "a", "b" match the start of the old board, which makes the two lines
        // above it new.
        QTest::newRow("grown on top, as many dropped: a board at its cap")
            << five << QByteArray() << QByteArray("n1\r\nn2\r\nt\r\na\r\nb\r\n")
            << QStringList{"n1", "n2"} << 5;
        QTest::newRow("more added than dropped")
            << five << QByteArray() << QByteArray("n1\r\nn2\r\nn3\r\nt\r\na\r\nb\r\nc\r\n")
            << QStringList{"n1", "n2", "n3"} << 7;
        // One line is new although the count falls from 5 to 3, so a smaller count must not be
        // read as nothing new.
        QTest::newRow("fewer added than dropped")
            << five << QByteArray() << QByteArray("n1\r\nt\r\na\r\n") << QStringList{"n1"} << 3;
        QTest::newRow("only dropped")
            << five << QByteArray() << QByteArray("t\r\na\r\n") << QStringList() << 2;
        QTest::newRow("replaced by an unrelated board of the same length")
            << five << QByteArray() << FakeBoard::lines(5) << QStringList() << 5;
        // No old line is left to line up with, so the difference in length is used: 7 - 5 = 2
        // lines from the top.
        QTest::newRow("replaced by a longer unrelated board: the count decides")
            << five << QByteArray() << FakeBoard::lines(7) << QStringList{"line 1", "line 2"} << 7;
        // Below "t" and "a" comes "X" where the old board had "b", so this is not the old board
        // pushed down. The count decides, and 5 against 5 announces nothing.
        QTest::newRow("the old part changed below its top line")
            << five << QByteArray() << QByteArray("n1\r\nt\r\na\r\nX\r\nc\r\n") << QStringList()
            << 5;
        // The first "t" is followed by another "t", not by "a", so it is not the old top. The
        // second one is, which makes two lines new.
        QTest::newRow("the old top line posted again on top")
            << five << QByteArray() << QByteArray("n1\r\nt\r\nt\r\na\r\nb\r\n")
            << QStringList{"n1", "t"} << 5;
        // The match must run to the end of the new board: "t", "z" fails at the second line, while
        // "t", "a" at the bottom fits. Three lines stand above it.
        QTest::newRow("the old top line once more lower down, not followed by the old board")
            << five << QByteArray() << QByteArray("n1\r\nt\r\nz\r\nt\r\na\r\n")
            << QStringList{"n1", "t", "z"} << 5;
        QTest::newRow("an error page in between, at the cap")
            << five << QByteArray("500") << QByteArray("n1\r\nt\r\na\r\nb\r\nc\r\n")
            << QStringList{"n1"} << 5;
        QTest::newRow("a portal's page in between, grown")
            << five << QByteArray("html") << "n1\r\n" + five << QStringList{"n1"} << 6;
        QTest::newRow("lines of one text")
            << QByteArray("x\r\nx\r\n") << QByteArray() << QByteArray("x\r\nx\r\nx\r\n")
            << QStringList{"x"} << 3;
    }

    void boardChanges()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, between);
        QFETCH(QByteArray, after);
        QFETCH(QStringList, announced);
        QFETCH(int, lastAfter);
        // Starting from the first board's own number of lines makes the first refresh silent, so
        // whatever is announced later comes from comparing the two boards.
        tracking->LastLineCount = int(before.count('\n'));
        board->set(before);
        refresh();
        QVERIFY(windows->notification.isEmpty());
        // The pages have 2 and 12 lines, both unlike the board's 5. Had one been counted or
        // remembered as the board, the next comparison would give a different result.
        if (between == "500")
            board->setStatus(500, "<h1>Internal Server Error</h1>\r\nline two\r\n");
        else if (between == "html")
            board->setStatus(200, portalPage(12), "Content-Type: text/html; charset=UTF-8\r\n");
        if (!between.isEmpty()) {
            refresh();
            QVERIFY(windows->notification.isEmpty());
            QCOMPARE(tracking->LastLineCount, int(before.count('\n')));
        }
        board->set(after);
        refresh();
        QCOMPARE(windows->notification, announced);
        QCOMPARE(tracking->LastLineCount, lastAfter);
        QCOMPARE(windows->view, QByteArray(after).replace("\r\n", "\n").chopped(1));
    }

    // On a hotel's or a train's network the board's address answers with the portal's page, or
    // a redirect to it. Nothing of it is announced; once the board is back, its one new line is,
    // alone. `known` is whether a board was seen before the portal came.
    void captivePortalIsNeverAnnounced_data()
    {
        QTest::addColumn<bool>("known");
        QTest::newRow("a board seen before") << true;
        QTest::newRow("the first answers after a start") << false;
    }

    void captivePortalIsNeverAnnounced()
    {
        QFETCH(bool, known);
        // The count of 3 fits the board that comes at the end. If no board was seen before, 4 - 3
        // = 1 still gives the one new line.
        tracking->LastLineCount = 3;
        if (known) {
            board->set(FakeBoard::lines(3));
            refresh();
        }
        board->setStatus(200, portalPage(12), "Content-Type: text/html; charset=utf-8\r\n");
        refresh();
        QVERIFY(windows->view.startsWith("<!DOCTYPE html>"));
        board->setStatus(302, portalPage(4),
                         "Location: http://portal.example/login\r\nContent-Type: text/html\r\n");
        refresh();
        QVERIFY(windows->notification.isEmpty());
        QCOMPARE(tracking->LastLineCount, 3);
        board->set("new\r\n" + FakeBoard::lines(3));
        refresh();
        QCOMPARE(windows->notification, QStringList{"new"});
        QCOMPARE(windows->announcements, 1);
        QCOMPARE(tracking->LastLineCount, 4);
        // Not one request went to the portal: redirects are not followed.
        for (const auto &r : board->server.requests())
            QCOMPARE(r.target, QByteArray("/pager.txt"));
    }

    // After a restart only the count is known: a board at its cap looks unchanged, so lines that
    // came while the program was not running are not announced, and nothing false is either.
    // From then on the board is known again and its new lines are told.
    void firstFetchAfterARestartAtTheCap()
    {
        // Count and length are both 5, so "n2" and "n1" pass unannounced. The refresh still stores
        // this board, and the next one is matched against it, leaving only "n3" above the old top.
        tracking->LastLineCount = 5;
        board->set("n2\r\nn1\r\nt\r\na\r\nb\r\n");
        refresh();
        QVERIFY(windows->notification.isEmpty());
        QCOMPARE(tracking->LastLineCount, 5);
        board->set("n3\r\nn2\r\nn1\r\nt\r\na\r\n");
        refresh();
        QCOMPARE(windows->notification, QStringList{"n3"});
        QCOMPARE(tracking->LastLineCount, 5);
    }

    // A copy restarted in place takes over the board last seen, so even its first board at the
    // cap has its new lines told.
    void resumedBoardIsComparedWith()
    {
        tracking->LastLineCount = 5;
        // Hands over the decoded text of the earlier board before the first refresh. Without it
        // this would be the case above, 5 lines against a count of 5, and "n1" would go untold.
        tracking->resumeFrom(*decodeBoard("t\r\na\r\nb\r\nc\r\nd\r\n"));
        board->set("n1\r\nt\r\na\r\nb\r\nc\r\n");
        refresh();
        QCOMPARE(windows->notification, QStringList{"n1"});
        QCOMPARE(tracking->LastLineCount, 5);
    }

    // The first call starts a request and the four made while it runs become a single one after
    // it, so five calls end in two requests.
    void refreshesWhileBusyCoalesce()
    {
        board->set(FakeBoard::lines(1));
        QSignalSpy handled(tracking, &Tracking::requestHandled);
        for (int i = 0; i < 5; ++i)
            tracking->RefreshMessages();
        QTRY_COMPARE_WITH_TIMEOUT(handled.size(), 2, 5000);
        // Leaves time for a third request to show up, since the wait above ends as soon as the
        // second has been handled.
        QTest::qWait(100);
        QCOMPARE(handled.size(), 2);
        QCOMPARE(board->server.count("/pager.txt"), 2);
    }

    void sendPostsThenRefreshes()
    {
        board->set(FakeBoard::lines(2));
        windows->visible = true;
        windows->typed = "a b&c=d";
        // A fixed clock and pattern make the request predictable: H writes the hour without a
        // leading zero, so 9, 5, 7 becomes 9:05:07.
        tracking->setClock([] { return QTime(9, 5, 7); });
        tracking->setTimeFormat(TimeFormat::fromPattern("H:mm:ss"));
        QSignalSpy handled(tracking, &Tracking::requestHandled);
        tracking->SendText();
        tracking->SendText(); // a second Enter while the first is on its way
        QTRY_COMPARE_WITH_TIMEOUT(handled.size(), 2, 5000);
        const auto requests = board->server.requests();
        QCOMPARE(requests.size(), 2);
        // The time goes in front of the name within the name parameter. The typed & and = must be
        // escaped, or the text would end at "a b" and the rest be read as another parameter.
        QCOMPARE(requests[0].target,
                 QByteArray("/pager.php?name=(9:05:07)%20ann&text=a%20b%26c%3Dd"));
        QCOMPARE(requests[1].target, QByteArray("/pager.txt"));
        QCOMPARE(windows->posts, (QList<QPair<QByteArray, bool>>{{"a b&c=d", true}}));
        QCOMPARE(windows->view, QByteArray("line 1\nline 2"));
    }

    void sendNeedsTextNameAndServer_data()
    {
        QTest::addColumn<QByteArray>("typed");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("url");
        QTest::newRow("no text") << QByteArray() << QByteArray("ann") << true;
        QTest::newRow("no name") << QByteArray("hi") << QByteArray() << true;
        QTest::newRow("no server") << QByteArray("hi") << QByteArray("ann") << false;
    }

    // Each row lacks one of the three. SendText() must then start nothing, which busy() shows at
    // once and the short wait confirms on the server's side.
    void sendNeedsTextNameAndServer()
    {
        QFETCH(QByteArray, typed);
        QFETCH(QByteArray, name);
        QFETCH(bool, url);
        windows->typed = typed;
        windows->name = name;
        if (!url)
            windows->url.clear();
        tracking->SendText();
        QVERIFY(!tracking->busy());
        QTest::qWait(50);
        QVERIFY(board->server.requests().isEmpty());
    }

    void postToADeadServerIsReported()
    {
        board->down();
        windows->typed = "keep me";
        QSignalSpy handled(tracking, &Tracking::requestHandled);
        tracking->SendText();
        // The refresh follows a failed post too, so two requests are handled. The text is reported
        // with false, and only once.
        QTRY_COMPARE_WITH_TIMEOUT(handled.size(), 2, 5000);
        QCOMPARE(windows->posts, (QList<QPair<QByteArray, bool>>{{"keep me", false}}));
    }

    void postWaitsForTheRefreshUnderWay()
    {
        board->server.on("/pager.txt",
                         [](ScriptedServer::Connection &c, const ScriptedServer::Request &) {
                             // The pause keeps the first refresh under way while SendText() is
                             // called. The post has to wait for it and then brings its own
                             // refresh, three requests in all.
                             c.pause(200);
                             c.send(ScriptedServer::response(200, "slow\r\n"));
                         });
        windows->typed = "hi";
        QSignalSpy handled(tracking, &Tracking::requestHandled);
        tracking->RefreshMessages();
        tracking->SendText();
        QTRY_COMPARE_WITH_TIMEOUT(handled.size(), 3, 5000);
        QStringList order;
        // Cuts off the query, which holds the time of posting and would differ from run to run.
        for (const auto &r : board->server.requests())
            order << QString::fromLatin1(r.target.split('?').first());
        QCOMPARE(order, (QStringList{"/pager.txt", "/pager.php", "/pager.txt"}));
    }
};

// A main with a core application only: the event loop is needed for the requests, but no display,
// as the windows are faked.
QTEST_GUILESS_MAIN(TestTracking)
#include "tst_tracking.moc"
