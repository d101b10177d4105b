#include "deployment.h"
#include "httpprobe.h"
#include "server/httpget.h"
#include "server/posturl.h"
#include "tracking/tracking.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <thread>

using namespace brevio;

// Every deployment the README gives, each started by scripts/board as a user starts it; the
// same cases run against each of them.
namespace {

const QStringList Servers{"builtin", "nginx", "apache", "pgsql2"};
const QByteArray Gzip = "Accept-Encoding: gzip";

HttpResponse post(const QByteArray &base, const QByteArray &name, const QByteArray &text)
{
    HttpRequest r;
    r.url = buildPostUrl(base, QStringLiteral("9:05:07"), name, text);
    return httpGet(r);
}

QByteArray entry(const QByteArray &name, const QByteArray &text)
{
    return "(9:05:07) " + name + ": " + text + "\r\n";
}

// The board as a client that takes gzip or one that does not gets it, with its validators.
struct Board
{
    Probe answer;
    QByteArray text; // decoded
};

Board fetch(const QByteArray &base, bool gzip, const QByteArray &etag = {},
            const QByteArray &lastModified = {})
{
    QList<QByteArray> headers;
    if (gzip)
        headers << Gzip;
    if (!etag.isEmpty())
        headers << "If-None-Match: " + etag;
    if (!lastModified.isEmpty())
        headers << "If-Modified-Since: " + lastModified;
    Board b{probe(base + "pager.txt", headers), {}};
    b.text = b.answer.header("content-encoding") == "gzip" ? gunzip(b.answer.body) : b.answer.body;
    return b;
}

// A board of `entries` lines of 58 bytes, numbered, as the benchmark builds them: 10 000 of
// them make the 0.57 MB board the compression target is about.
QByteArray numberedBoard(int entries)
{
    QByteArray board;
    for (int i = entries; i > 0; --i)
        board += ("(12:34:56) user" + QByteArray::number(i % 100).rightJustified(2, '0') +
                  ": entry " + QByteArray::number(i).rightJustified(7, '0') + " ")
                     .leftJustified(58, 'x', true) +
                 "\r\n";
    return board;
}

// Stands in for the windows around the real refresh and send.
class Host : public TrackingHost
{
public:
    QByteArray url;
    QByteArray typed;
    QByteArray view;
    QByteArray baseUrl() const override { return url; }
    QByteArray userName() const override { return "ann"; }
    QByteArray message() const override { return typed; }
    bool mainWindowVisible() const override { return true; }
    bool notificationsOn() const override { return false; }
    void showBoard(const QByteArray &text) override { view = text; }
    void prependBoard(const QByteArray &text) override { view = text + "\n" + view; }
    void announce(const QStringList &) override {}
    void postFinished(const QByteArray &, bool) override {}
};

} // namespace

class TestBoard : public QObject
{
    Q_OBJECT

    // One deployment per server and cap for the whole run; each test sets the board it needs.
    std::map<QString, std::unique_ptr<Deployment>> deployments_;
    bool fresh_ = false;

    Deployment *deployment(const QString &server, int cap = -1)
    {
        QString missing;
        if (!Deployment::available(server, &missing)) {
            QTest::qSkip(qPrintable(missing + " is missing (scripts/test installs it)"), __FILE__,
                         __LINE__);
            return nullptr;
        }
        auto &d = deployments_[server + "/" + QString::number(cap)];
        fresh_ = !d;
        if (!d)
            d = std::make_unique<Deployment>(server, cap);
        if (!d->started()) {
            QTest::qFail("scripts/board did not start the deployment", __FILE__, __LINE__);
            return nullptr;
        }
        return d.get();
    }

    static void serverRows()
    {
        QTest::addColumn<QString>("server");
        for (const QString &s : Servers)
            QTest::newRow(qPrintable(s)) << s;
    }

private slots:
    void cleanupTestCase() { deployments_.clear(); }

    // Before anything was posted: a board, not an error page the client would show.
    void firstRequestGetsABoard_data() { serverRows(); }
    void firstRequestGetsABoard()
    {
        QFETCH(QString, server);
        Deployment *d = deployment(server);
        if (!d)
            return;
        const bool fresh = fresh_;
        for (const QByteArray &url : d->allUrls())
            for (const bool gzip : {false, true}) {
                const Board b = fetch(url, gzip);
                QCOMPARE(b.answer.status, 200L);
                QCOMPARE(b.answer.header("content-type").toLower(),
                         QByteArray("text/plain; charset=utf-8"));
                QVERIFY(b.text.endsWith("\r\n"));
                QCOMPARE(b.text, d->board());
                if (fresh)
                    QVERIFY2(b.text.startsWith("Brevio: welcome") && b.text.count('\n') == 1,
                             b.text.constData());
            }
    }

    void postGoesOnTopOnce_data() { serverRows(); }
    void postGoesOnTopOnce()
    {
        QFETCH(QString, server);
        Deployment *d = deployment(server);
        if (!d)
            return;
        QVERIFY(d->setBoard("older: entry\r\n"));
        const HttpResponse r = post(d->baseUrl(), "ann", "hi you & me = us");
        QCOMPARE(r.status, 200L);
        QCOMPARE(r.body, QByteArray("OK\r\n"));
        const QByteArray expected = entry("ann", "hi you & me = us") + "older: entry\r\n";
        QCOMPARE(d->board(), expected);
        for (const QByteArray &url : d->allUrls())
            QCOMPARE(fetch(url, false).text, expected);
    }

    void emojiAndAccentsSurvive_data() { serverRows(); }
    void emojiAndAccentsSurvive()
    {
        QFETCH(QString, server);
        Deployment *d = deployment(server);
        if (!d)
            return;
        QVERIFY(d->setBoard("older: entry\r\n"));
        QCOMPARE(post(d->baseUrl(), "J\xC3\xB6rg\t", "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80").status,
                 200L);
        const QByteArray expected =
            "(9:05:07) J\xC3\xB6rg : gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80\r\nolder: entry\r\n";
        QCOMPARE(d->board(), expected);
        QCOMPARE(fetch(d->baseUrl(), true).text, expected);
    }

    void controlBytesCannotForgeEntries_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("entry");
        for (const QString &s : Servers) {
            auto row = [&](const char *what) -> QTestData & {
                return QTest::addRow("%s: %s", qPrintable(s), what);
            };
            row("CR LF in text") << s << QByteArray("ann") << QByteArray("hi\r\nmallory: fake")
                                 << QByteArray("(9:05:07) ann: hi  mallory: fake\r\n");
            row("LF in name") << s << QByteArray("a\nb") << QByteArray("x")
                              << QByteArray("(9:05:07) a b: x\r\n");
            row("lone CR") << s << QByteArray("ann") << QByteArray("a\rb")
                           << QByteArray("(9:05:07) ann: a b\r\n");
            row("NUL and others") << s << QByteArray("ann") << QByteArray("a\0b\x1B\x7F", 5)
                                  << QByteArray("(9:05:07) ann: a b  \r\n");
            row("unicode line separator") << s << QByteArray("ann") << QByteArray("a\xE2\x80\xA8z")
                                          << QByteArray("(9:05:07) ann: a z\r\n");
        }
    }
    void controlBytesCannotForgeEntries()
    {
        QFETCH(QString, server);
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, entry);
        Deployment *d = deployment(server);
        if (!d)
            return;
        QVERIFY(d->setBoard("older: entry\r\n"));
        QCOMPARE(post(d->baseUrl(), name, text).status, 200L);
        QCOMPARE(d->board(), entry + "older: entry\r\n");
    }

    void refusedRequestsWriteNothing_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<int>("status");
        for (const QString &s : Servers) {
            auto row = [&](const char *what) -> QTestData & {
                return QTest::addRow("%s: %s", qPrintable(s), what);
            };
            row("no name") << s << QByteArray("text=x") << 400;
            row("no text") << s << QByteArray("name=x") << 400;
            row("nothing") << s << QByteArray() << 400;
            row("text too long") << s << "name=x&text=" + QByteArray(1001, 'y') << 413;
            row("name too long") << s << "name=" + QByteArray(1001, 'y') + "&text=x" << 413;
            row("invalid UTF-8") << s << QByteArray("name=x&text=caf%E9") << 400;
            row("array value") << s << QByteArray("name[]=x&text=y") << 400;
        }
    }
    void refusedRequestsWriteNothing()
    {
        QFETCH(QString, server);
        QFETCH(QByteArray, query);
        QFETCH(int, status);
        Deployment *d = deployment(server);
        if (!d)
            return;
        QVERIFY(d->setBoard("keep\r\n"));
        const Board before = fetch(d->baseUrl(), false);
        const Probe r = probe(d->baseUrl() + "pager.php?" + query);
        QVERIFY(r.complete);
        QCOMPARE(int(r.status), status);
        QCOMPARE(r.header("cache-control"), QByteArray("no-store"));
        QCOMPARE(d->board(), QByteArray("keep\r\n"));
        // Nothing written means the validators stay too: clients keep getting 304.
        QCOMPARE(fetch(d->baseUrl(), false, before.answer.header("etag")).answer.status, 304L);
    }

    void longestFieldIsAccepted_data() { serverRows(); }
    void longestFieldIsAccepted()
    {
        QFETCH(QString, server);
        Deployment *d = deployment(server);
        if (!d)
            return;
        QVERIFY(d->setBoard({}));
        QCOMPARE(post(d->baseUrl(), QByteArray(990, 'n'), QByteArray(1000, 'y')).status, 200L);
        QCOMPARE(d->board(), entry(QByteArray(990, 'n'), QByteArray(1000, 'y')));
    }

    void capKeepsTheNewestEntries_data() { serverRows(); }
    void capKeepsTheNewestEntries()
    {
        QFETCH(QString, server);
        Deployment *d = deployment(server, 3);
        if (!d)
            return;
        QVERIFY(d->setBoard({}));
        for (int i = 1; i <= 5; ++i)
            QCOMPARE(post(d->baseUrl(), "n", QByteArray::number(i)).status, 200L);
        const QByteArray expected = entry("n", "5") + entry("n", "4") + entry("n", "3");
        QCOMPARE(d->board(), expected);
        for (const QByteArray &url : d->allUrls())
            QCOMPARE(fetch(url, true).text, expected);
    }

    // At the cap a post in the same second as the last, whose entry is as long as the one it
    // drops, leaves the board's size and (whole-second) time as they were: the validators must
    // change all the same, for plain and for gzip clients, on every node alike.
    void validatorsChangeOnEveryPost_data() { serverRows(); }
    void validatorsChangeOnEveryPost()
    {
        QFETCH(QString, server);
        Deployment *d = deployment(server, 3);
        if (!d)
            return;
        QVERIFY(d->setBoard(entry("n", "b1") + entry("n", "b2") + entry("n", "b3")));
        QSet<QByteArray> seen[2];
        QByteArray last[2][2]; // [gzip][etag, last-modified]
        int sameSecond = 0;
        int posts = 0;
        // Between the two posts of a pair only what keeps them within one second.
        auto check = [&](const QByteArray &expected, bool full) {
            for (const bool gzip : {false, true}) {
                const Board now = fetch(d->baseUrl(), gzip);
                QCOMPARE(now.answer.status, 200L);
                QCOMPARE(now.text, expected);
                const QByteArray etag = now.answer.header("etag");
                const QByteArray modified = now.answer.header("last-modified");
                QVERIFY2(!seen[gzip].contains(etag), etag.constData());
                seen[gzip].insert(etag);
                if (!full) {
                    last[gzip][0] = etag;
                    last[gzip][1] = modified;
                    continue;
                }
                // Whichever node answers, the same board under the same validators.
                for (const QByteArray &node : d->nodeUrls()) {
                    const Board there = fetch(node, gzip);
                    QCOMPARE(there.text, expected);
                    QCOMPARE(there.answer.header("etag"), etag);
                    QCOMPARE(there.answer.header("last-modified"), modified);
                }
                // A client holding the board before this post gets the new one ...
                if (!last[gzip][0].isEmpty()) {
                    const Board held = fetch(d->baseUrl(), gzip, last[gzip][0], last[gzip][1]);
                    QCOMPARE(held.answer.status, 200L);
                    QCOMPARE(held.text, expected);
                }
                // ... and one holding this board a 304, as the client asks (both validators).
                const Board again = fetch(d->baseUrl(), gzip, etag, modified);
                QCOMPARE(again.answer.status, 304L);
                QVERIFY(again.answer.body.isEmpty());
                last[gzip][0] = etag;
                last[gzip][1] = modified;
            }
        };
        QByteArray board = d->board();
        check(board, true);
        for (int pair = 0; pair < 10 && (sameSecond < 2 || pair < 3); ++pair) {
            const qint64 start = QDateTime::currentSecsSinceEpoch();
            for (const char *which : {"x", "y"}) {
                const QByteArray text = "a" + QByteArray(which);
                QCOMPARE(post(d->baseUrl(), "n", text).status, 200L);
                ++posts;
                board = capped(entry("n", text) + board);
                const bool second = *which == 'y';
                if (second && QDateTime::currentSecsSinceEpoch() == start)
                    ++sameSecond;
                check(board, second);
                if (QTest::currentTestFailed())
                    return;
            }
        }
        QVERIFY2(sameSecond > 0, "no two posts landed in the same second");
        qInfo("figure: validators | %s | %d posts at the cap, %d pairs in one second | all "
              "distinct",
              qPrintable(server), posts, sameSecond);
    }

    // What lets a cache or CDN in front keep the board without ever serving an old one, and
    // keeps it from swallowing a repeated post.
    void headersForCaches_data() { serverRows(); }
    void headersForCaches()
    {
        QFETCH(QString, server);
        Deployment *d = deployment(server);
        if (!d)
            return;
        QVERIFY(d->setBoard("a: b\r\n"));
        for (const QByteArray &url : d->allUrls()) {
            for (const bool gzip : {false, true}) {
                const Board b = fetch(url, gzip);
                QCOMPARE(b.answer.header("content-type").toLower(),
                         QByteArray("text/plain; charset=utf-8"));
                QCOMPARE(b.answer.header("cache-control"), QByteArray("no-cache"));
                QVERIFY(b.answer.header("vary").toLower().contains("accept-encoding"));
                const Board again = fetch(url, gzip, b.answer.header("etag"));
                QCOMPARE(again.answer.status, 304L);
                QCOMPARE(again.answer.header("cache-control"), QByteArray("no-cache"));
            }
            const Probe posted = probe(url + "pager.php?name=n&text=t");
            QCOMPARE(posted.status, 200L);
            QCOMPARE(posted.header("cache-control"), QByteArray("no-store"));
        }
    }

    // A changed 10 000-entry board costs a gzip client at most a quarter of its plain size,
    // an unchanged one still a 304; clients that do not take gzip get it plain.
    void gzipShrinksAChangedBoard_data() { serverRows(); }
    void gzipShrinksAChangedBoard()
    {
        QFETCH(QString, server);
        Deployment *d = deployment(server);
        if (!d)
            return;
        QVERIFY(d->setBoard(numberedBoard(10000)));
        QCOMPARE(post(d->baseUrl(), "ann", "changed").status, 200L);
        const QByteArray stored = d->board();
        const Board plain = fetch(d->baseUrl(), false);
        QCOMPARE(plain.answer.body, stored);
        QVERIFY(plain.answer.header("content-encoding").isEmpty());
        const Board packed = fetch(d->baseUrl(), true);
        QCOMPARE(packed.answer.header("content-encoding"), QByteArray("gzip"));
        QCOMPARE(packed.text, stored);
        QVERIFY2(packed.answer.body.size() * 4 <= plain.answer.body.size(),
                 qPrintable(QStringLiteral("%1 of %2")
                                .arg(packed.answer.body.size())
                                .arg(plain.answer.body.size())));
        qInfo("figure: wire bytes | %s | changed 10000-entry board | plain %lld | gzip %lld | "
              "ratio %.3f",
              qPrintable(server), qlonglong(plain.answer.body.size()),
              qlonglong(packed.answer.body.size()),
              double(packed.answer.body.size()) / double(plain.answer.body.size()));
        const Board unchanged = fetch(d->baseUrl(), true, packed.answer.header("etag"),
                                      packed.answer.header("last-modified"));
        QCOMPARE(unchanged.answer.status, 304L);
        for (const QByteArray &other :
             {QByteArray("Accept-Encoding: deflate"), QByteArray("Accept-Encoding: gzip;q=0")}) {
            const Probe p = probe(d->baseUrl() + "pager.txt", {other});
            QVERIFY2(p.header("content-encoding").isEmpty(), other.constData());
            QCOMPARE(p.body, stored);
        }
    }

    // Twenty clients post at once (over every node), while a reader polls the whole time.
    // The board is large enough that each post rewrites a good deal of it, which is when a
    // server that takes a file's size before opening it serves a cut board.
    void concurrentPostsAllArriveOnce_data() { serverRows(); }
    void concurrentPostsAllArriveOnce()
    {
        QFETCH(QString, server);
        Deployment *d = deployment(server);
        if (!d)
            return;
        constexpr int Clients = 20;
        constexpr int PostsEach = 10;
        constexpr int Older = 2000;
        QByteArray older;
        for (int i = 0; i < Older; ++i)
            older += "older: entry " + QByteArray::number(i) + " with a few words\r\n";
        QVERIFY(d->setBoard(older));
        const QList<QByteArray> urls = d->allUrls();
        std::atomic<int> failed{0};
        std::atomic<bool> writing{true};
        std::atomic<int> torn{0};
        std::atomic<int> reads{0};
        // A cut board misses its end, which never changes here: the older entries.
        auto reader = [&](int first) {
            const QRegularExpression line(QStringLiteral("^\\(9:05:07\\) c\\d+: p\\d+$"));
            for (int i = first; writing; ++i) {
                const Board b = fetch(urls[i % urls.size()], i % 2 == 1);
                if (!b.answer.complete || b.answer.status != 200)
                    continue;
                ++reads;
                bool whole = b.text.endsWith(older);
                for (const QByteArray &l : b.text.chopped(older.size()).split('\n'))
                    if (!l.isEmpty() && !line.match(QString::fromUtf8(l.chopped(1))).hasMatch())
                        whole = false;
                if (!whole)
                    ++torn;
            }
        };
        std::vector<std::thread> readers;
        for (int r = 0; r < 3; ++r)
            readers.emplace_back(reader, r);
        std::vector<std::thread> clients;
        for (int c = 0; c < Clients; ++c)
            clients.emplace_back([&, c] {
                for (int p = 0; p < PostsEach; ++p) {
                    const HttpResponse r =
                        post(urls[(c + p) % urls.size()], "c" + QByteArray::number(c),
                             "p" + QByteArray::number(p));
                    if (!r.complete || r.status != 200)
                        ++failed;
                }
            });
        for (auto &t : clients)
            t.join();
        writing = false;
        for (auto &t : readers)
            t.join();
        QCOMPARE(failed.load(), 0);
        QCOMPARE(torn.load(), 0);
        QVERIFY(reads > 0);
        const QByteArray all = d->board();
        QSet<QByteArray> seen;
        for (const QByteArray &line : all.split('\n')) {
            if (line.isEmpty())
                continue;
            QVERIFY2(!seen.contains(line), line.constData());
            seen.insert(line);
        }
        QCOMPARE(seen.size(), Clients * PostsEach + Older);
        QVERIFY(all.endsWith(older));
        qInfo("figure: concurrent posts | %s | %d clients x %d posts | %d lost | %d whole-board "
              "reads during them | %d torn",
              qPrintable(server), Clients, PostsEach,
              Clients * PostsEach + Older - int(seen.size()), reads.load(), torn.load());
        // Each client's posts stand newest first.
        for (int c = 0; c < Clients; ++c) {
            const QByteArray who = "c" + QByteArray::number(c) + ": p";
            QVERIFY(all.indexOf(who + "9\r") < all.indexOf(who + "0\r"));
        }
    }

    // A post killed half-way leaves its temporary file in the data folder: never served, and
    // cleared by the next post.
    void leftoverTemporaryFilesAreNotServed_data()
    {
        QTest::addColumn<QString>("server");
        for (const char *s : {"builtin", "nginx", "apache"})
            QTest::newRow(s) << QString::fromLatin1(s);
    }
    void leftoverTemporaryFilesAreNotServed()
    {
        QFETCH(QString, server);
        Deployment *d = deployment(server);
        if (!d)
            return;
        const QString leftover = d->dataDir() + "/.pager-Ab12Cd";
        {
            QFile f(leftover);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("half a board");
        }
        for (const QByteArray &name :
             {QByteArray(".pager-Ab12Cd"), QByteArray("pager.lock"), QByteArray("pager.stamp"),
              QByteArray("board.php"), QByteArray("admin.php")}) {
            const Probe p = probe(d->baseUrl() + name);
            QVERIFY2(p.status >= 400, name.constData());
            QVERIFY(!p.body.contains("half a board"));
        }
        // The base URL is the board's page (tests/browser), not a listing of either folder.
        const Probe page = probe(d->baseUrl());
        QCOMPARE(page.status, 200L);
        QVERIFY(page.body.contains("<title>Brevio</title>"));
        QCOMPARE(post(d->baseUrl(), "n", "t").status, 200L);
        QVERIFY(!QFile::exists(leftover));
    }

    // Ctrl-C (a TERM) ends every server the script started, workers and database included,
    // and a second start finds the board the first one kept.
    void stopEndsEverythingAndTheBoardStays_data()
    {
        QTest::addColumn<QString>("server");
        for (const char *s : {"nginx", "pgsql2"})
            QTest::newRow(s) << QString::fromLatin1(s);
    }
    void stopEndsEverythingAndTheBoardStays()
    {
        QFETCH(QString, server);
        if (!Deployment::available(server))
            QSKIP("the server's packages are missing (scripts/test installs them)");
        QTemporaryDir data;
        ::chmod(QFile::encodeName(data.path()).constData(), 0755);
        QByteArray kept;
        for (int run = 0; run < 2; ++run) {
            Deployment d(server, -1, data.filePath("board"));
            QVERIFY(d.started());
            if (run == 0) {
                QCOMPARE(post(d.baseUrl(), "ann", "still here").status, 200L);
                kept = fetch(d.baseUrl(), false).text;
                QVERIFY(kept.startsWith(entry("ann", "still here")));
            } else {
                QCOMPARE(fetch(d.baseUrl(), false).text, kept);
            }
            const QList<qint64> groups = d.serverGroups();
            QVERIFY(groups.size() >= (server == "pgsql2" ? 4 : 2));
            QVERIFY(d.stop());
            for (const qint64 group : groups)
                QVERIFY2(::kill(-pid_t(group), 0) != 0 && errno == ESRCH,
                         qPrintable(QStringLiteral("process group %1 still runs").arg(group)));
        }
    }

    // The README shows the configuration the deployments above were started from.
    void readmeShowsTheTestedConfiguration()
    {
        QFile readme(QStringLiteral(BREVIO_SOURCE_DIR "/README.md"));
        QVERIFY(readme.open(QIODevice::ReadOnly));
        const QByteArray text = readme.readAll();
        const QDir deploy(QStringLiteral(BREVIO_SOURCE_DIR "/board/deploy"));
        const QStringList files = deploy.entryList(QDir::Files);
        QVERIFY(!files.isEmpty());
        for (const QString &name : files) {
            QFile f(deploy.filePath(name));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QByteArray block;
            for (const QByteArray &line : f.readAll().split('\n'))
                block += (line.isEmpty() ? QByteArray() : "    " + line) + "\n";
            QVERIFY2(text.contains("`board/deploy/" + name.toUtf8() + "`"), qPrintable(name));
            QVERIFY2(text.contains(block.trimmed()), qPrintable(name + " differs from the README"));
        }
    }

    // The real refresh and send against nginx: polls of an unchanged board cost a 304, the
    // one after a post a 200.
    void clientPollsAreAnswered304UntilAPost()
    {
        Deployment *d = deployment("nginx");
        if (!d)
            return;
        QVERIFY(d->setBoard("a: b\r\n"));
        Host host;
        host.url = d->baseUrl();
        Tracking tracking(host);
        auto step = [&](auto action) {
            QSignalSpy handled(&tracking, &Tracking::requestHandled);
            action();
            QVERIFY(handled.wait(10000));
            QTRY_VERIFY(!tracking.busy());
        };
        auto answers = [&](const char *status) {
            return d->log().count(QByteArray("\"GET /board/pager.txt HTTP/1.0\" ") + status);
        };
        const qsizetype ok = answers("200");
        const qsizetype same = answers("304");
        for (int i = 0; i < 3; ++i)
            step([&] { tracking.RefreshMessages(); });
        QTRY_COMPARE(answers("200"), ok + 1);
        QTRY_COMPARE(answers("304"), same + 2);
        QCOMPARE(host.view, QByteArray("a: b"));
        host.typed = "hello";
        step([&] { tracking.SendText(); });
        QTRY_VERIFY(!tracking.busy());
        QTRY_COMPARE(answers("200"), ok + 2);
        QVERIFY(host.view.startsWith("(") && host.view.contains(" ann: hello\na: b"));
        step([&] { tracking.RefreshMessages(); });
        QTRY_COMPARE(answers("304"), same + 3);
    }

private:
    // The client's model of the board at the test cap of 3.
    static QByteArray capped(const QByteArray &board)
    {
        qsizetype end = 0;
        for (int i = 0; i < 3 && end < board.size(); ++i)
            end = board.indexOf('\n', end) + 1;
        return board.left(end);
    }
};

QTEST_GUILESS_MAIN(TestBoard)
#include "tst_board.moc"
