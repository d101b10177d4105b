#include "deployment.h"
#include "httpprobe.h"
#include "netns.h"
#include "server/httpget.h"
#include "server/posturl.h"
#include "testca.h"
#include "tracking/tracking.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <thread>

using namespace brevio;

// Every deployment docs/board.md gives, each started by scripts/board as a user starts it; the
// same cases run against each of them.
namespace {

const QStringList Servers{"builtin", "nginx", "apache", "pgsql2"};
const QByteArray Gzip = "Accept-Encoding: gzip";

// The deployments the cases share, one of each per server: an open board as scripts/board
// starts it by default, one capped at 3 entries (both without a post limit: their cases post
// as much as they like from 127.0.0.1), and three with users and each default access, whose
// post limit (a burst of Burst, then one an hour) no case refills by waiting. The closed one
// serves HTTPS where the server can. OddFolders is an open board whose --data and --tls (where
// the server has TLS) are folders with names a configuration must escape. Crowded is one more
// read-write board with users, for the case that fills its post limit with clients.
enum class Kind
{
    Open,
    Capped,
    ReadWrite,
    ReadOnly,
    Closed,
    OddFolders,
    Crowded
};
constexpr int Burst = 5;
// Each case posts as its own user, since a user's posts are limited on every deployment they
// share: uma for the access cases, vic for the flood, wes for the rest.
const QList<QPair<QByteArray, QByteArray>> Users{
    {"uma", "pass:word uma"}, {"vic", "v\xC3\xAF\xC3\xA7 secret"}, {"wes", "wes"}};
// Spaces, what sed took for its own (|, &, \), letters beyond ASCII and backslashes that nginx
// and Apache would read as escapes (\n, \\, one before the closing quote), in a folder's name.
const QString OddName =
    QString::fromUtf8("a b|c&d\\new\\\\ \xC3\xA4\xC3\xB8 \xE6\x97\xA5\xE6\x9C\xAC\\");

QByteArray credentials(int user)
{
    return Users[user].first + ":" + Users[user].second;
}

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

// A security header's value as board/headers.php gives it.
QByteArray securityHeader(const char *name)
{
    QProcess php;
    php.start("php", {"-r",
                      "require '" BREVIO_SOURCE_DIR "/board/headers.php';"
                      "echo SECURITY_HEADERS[$argv[1]];",
                      "--", QString::fromLatin1(name)});
    php.waitForFinished(30000);
    return php.readAllStandardOutput();
}

// What every answer of every deployment carries, the servers' own error pages too: nosniff and
// the page's policy, each once (the probe joins a repeated header's values).
void expectSecurityHeaders(const Probe &p)
{
    static const QByteArray policy = securityHeader("Content-Security-Policy");
    QVERIFY(!policy.isEmpty());
    QCOMPARE(p.header("x-content-type-options"), QByteArray("nosniff"));
    QCOMPARE(p.header("content-security-policy"), policy);
}

// An HTTP date (Date, Last-Modified) as seconds since the epoch; -1 for anything else.
qint64 httpDate(const QByteArray &value)
{
    const QDateTime t = QDateTime::fromString(QString::fromLatin1(value).replace(" GMT", " +0000"),
                                              Qt::RFC2822Date);
    return t.isValid() ? t.toSecsSinceEpoch() : -1;
}

// Stands in for the windows around the real refresh and send.
class Host : public TrackingHost
{
public:
    QByteArray url;
    QByteArray name = "ann";
    QByteArray typed;
    QByteArray view;
    QByteArray baseUrl() const override { return url; }
    QByteArray userName() const override { return name; }
    QByteArray message() const override { return typed; }
    bool mainWindowVisible() const override { return true; }
    bool notificationsOn() const override { return false; }
    void showBoard(const QByteArray &text) override { view = text; }
    void growBoard(const QByteArray &board, const BoardChange &) override { view = board; }
    void announce(const QStringList &) override {}
    void postFinished(const QByteArray &, bool) override {}
};

} // namespace

class TestBoard : public QObject
{
    Q_OBJECT

    // One deployment per server and kind for the whole run; each test sets the board it needs.
    std::map<std::pair<QString, Kind>, std::unique_ptr<Deployment>> deployments_;
    std::set<std::pair<QString, Kind>> used_;
    std::unique_ptr<TestCa> ca_;
    QTemporaryDir odd_;
    bool fresh_ = false;
    int nextAddress_ = 0;

    // Where a deployment of Kind::OddFolders keeps its board (one folder per server).
    QString oddData(const QString &server) const
    {
        return odd_.path() + "/" + server + " " + OddName;
    }

    // The test's certificate and key, copied into a folder of an odd name.
    QString oddTls(const TestCa &ca) const
    {
        const QString dir = odd_.path() + "/tls " + OddName;
        if (QDir().mkpath(dir))
            for (const char *name : {"cert.pem", "key.pem"})
                QFile::copy(ca.serverDir() + "/" + name, dir + "/" + name);
        return dir;
    }

    DeploymentOptions options(const QString &server, Kind kind, const TestCa &ca) const
    {
        DeploymentOptions o;
        if (kind == Kind::OddFolders) {
            // The servers' own users (www-data, postgres) must reach the folders.
            ::chmod(QFile::encodeName(odd_.path()).constData(), 0755);
            o.data = oddData(server);
            if (server != "builtin")
                o.tlsDir = oddTls(ca);
        }
        if (kind == Kind::Capped)
            o.cap = 3;
        if (kind == Kind::ReadWrite || kind == Kind::ReadOnly || kind == Kind::Closed ||
            kind == Kind::Crowded) {
            o.users = Users;
            o.postRate = QStringLiteral("%1/3600").arg(Burst);
            o.access = kind == Kind::ReadWrite || kind == Kind::Crowded ? "read-write"
                       : kind == Kind::ReadOnly                         ? "read-only"
                                                                        : "none";
        }
        if (kind == Kind::Closed && server != "builtin")
            o.tlsDir = ca.serverDir();
        return o;
    }

    Deployment *deployment(const QString &server, Kind kind = Kind::Open)
    {
        QString missing;
        if (!Deployment::available(server, &missing)) {
            QTest::qSkip(qPrintable(missing + " is missing (scripts/test installs it)"), __FILE__,
                         __LINE__);
            return nullptr;
        }
        if (!ca_)
            ca_ = std::make_unique<TestCa>();
        if (!ca_->made()) {
            QTest::qFail(qPrintable(ca_->problem()), __FILE__, __LINE__);
            return nullptr;
        }
        // Fresh: no case has had it yet, so its board is the one it was set up with.
        fresh_ = used_.insert({server, kind}).second;
        // A kind comes up on every server at once: the cases of one server want the next one
        // soon after, and the scripts spend most of their start waiting.
        for (const QString &s : Servers)
            if (auto &o = deployments_[{s, kind}]; !o && Deployment::available(s))
                o = std::make_unique<Deployment>(s, options(s, kind, *ca_));
        const auto &d = deployments_[{server, kind}];
        if (!d->started()) {
            QTest::qFail("scripts/board did not start the deployment", __FILE__, __LINE__);
            return nullptr;
        }
        return d.get();
    }

    // A client of its own to the board's limits: the next loopback address.
    QByteArray newAddress()
    {
        const int n = nextAddress_++;
        return "127.0." + QByteArray::number(1 + n / 250) + "." + QByteArray::number(2 + n % 250);
    }

    // A request from `address`, signed in as Users[user] (-1: not at all), trusting the test's CA.
    Sender as(int user = -1, const QByteArray &address = {}) const
    {
        return Sender{
            address, user < 0 ? QByteArray() : credentials(user), ca_->caFile().toUtf8(), {}};
    }

    static void serverRows(const QStringList &servers = Servers)
    {
        QTest::addColumn<QString>("server");
        for (const QString &s : servers)
            QTest::newRow(qPrintable(s)) << s;
    }

    // A row named after its server and what it tries.
    static QTestData &serverRow(const QString &server, const char *what)
    {
        return QTest::addRow("%s: %s", qPrintable(server), what);
    }

    // Each server twice: the bool column `flag` false, then true.
    static void serverRowsEither(const char *flag, const char *no, const char *yes)
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>(flag);
        for (const QString &s : Servers) {
            QTest::addRow("%s: %s", qPrintable(s), no) << s << false;
            QTest::addRow("%s: %s", qPrintable(s), yes) << s << true;
        }
    }

private slots:
    // Every deployment told to stop at once, then each waited for.
    void cleanupTestCase()
    {
        for (auto &[key, d] : deployments_)
            if (d)
                d->requestStop();
        deployments_.clear();
    }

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
            auto row = [&](const char *what) -> QTestData & { return serverRow(s, what); };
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
            auto row = [&](const char *what) -> QTestData & { return serverRow(s, what); };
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

    // Twice the cap posted: the served board is the newest cap entries, on every node, and
    // export --all gives every entry once, newest first, with what earlier cases pushed out (or
    // imports replaced) after them.
    void capServesTheNewestAndArchivesTheRest_data() { serverRows(); }
    void capServesTheNewestAndArchivesTheRest()
    {
        QFETCH(QString, server);
        Deployment *d = deployment(server, Kind::Capped);
        if (!d)
            return;
        QVERIFY(d->setBoard({}));
        QByteArray posted;
        const QByteArray run = QByteArray::number(QDateTime::currentMSecsSinceEpoch());
        for (int i = 1; i <= 6; ++i) {
            const QByteArray text = run + "-" + QByteArray::number(i);
            QCOMPARE(post(d->baseUrl(), "n", text).status, 200L);
            posted = entry("n", text) + posted;
        }
        QCOMPARE(d->board(), capped(posted));
        for (const QByteArray &url : d->allUrls())
            QCOMPARE(fetch(url, true).text, capped(posted));
        const QByteArray all = d->everything();
        QVERIFY2(all.startsWith(posted), all.left(400).constData());
        QCOMPARE(all.count(run + "-"), 6);
    }

    // At the cap a post in the same second as the last, whose entry is as long as the one it
    // drops, leaves the board's size and (whole-second) time as they were: the validators must
    // change all the same, for plain and for gzip clients, on every node alike.
    void validatorsChangeOnEveryPost_data() { serverRows(); }
    void validatorsChangeOnEveryPost()
    {
        QFETCH(QString, server);
        Deployment *d = deployment(server, Kind::Capped);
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

    // What lets a cache or CDN in front keep the board without ever serving an old one, keeps
    // it from swallowing a repeated post, and keeps browsers from sniffing either for a page.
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
                // User text on the board's origin: never to be taken for a page.
                QCOMPARE(b.answer.header("x-content-type-options"), QByteArray("nosniff"));
                const Board again = fetch(url, gzip, b.answer.header("etag"));
                QCOMPARE(again.answer.status, 304L);
                QCOMPARE(again.answer.header("cache-control"), QByteArray("no-cache"));
                QCOMPARE(again.answer.header("x-content-type-options"), QByteArray("nosniff"));
            }
            for (const QByteArray &query : {QByteArray("name=n&text=t"), QByteArray("name=n")}) {
                const Probe posted = probe(url + "pager.php?" + query);
                QCOMPARE(posted.status, query.contains("text") ? 200L : 400L);
                QCOMPARE(posted.header("cache-control"), QByteArray("no-store"));
                QCOMPARE(posted.header("x-content-type-options"), QByteArray("nosniff"));
            }
        }
    }

    // nosniff and the page's policy on every answer, each once: the page, the board, the
    // scripts' refusals and the servers' own error pages (a 404 outside the board or in its
    // folder, a bad request, a method a static file does not take), on every node. Statuses
    // the servers differ on are only required to be errors (-2) or are not checked (-1).
    void errorsCarryTheSecurityHeaders_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QByteArray>("path"); // BASE: the board's address; ROOT: the server's
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QList<QByteArray>>("headers");
        QTest::addColumn<long>("status");
        for (const QString &s : Servers) {
            auto row = [&](const char *what) -> QTestData & { return serverRow(s, what); };
            using H = QList<QByteArray>;
            row("the page") << s << QByteArray("BASE") << QByteArray() << H{} << 200L;
            row("the board") << s << QByteArray("BASEpager.txt") << QByteArray() << H{} << 200L;
            row("a post without its text")
                << s << QByteArray("BASEpager.php?name=n") << QByteArray() << H{} << 400L;
            row("a post by POST") << s << QByteArray("BASEpager.php?name=n&text=t")
                                  << QByteArray("POST") << H{} << 405L;
            row("the board by DELETE")
                << s << QByteArray("BASEpager.txt") << QByteArray("DELETE") << H{} << -1L;
            // Apache denies everything it is not told to serve: 403.
            const long missing = s == "apache" ? 403L : 404L;
            row("outside the board")
                << s << QByteArray("ROOTnothing-here") << QByteArray() << H{} << missing;
            row("in the board's folder")
                << s << QByteArray("BASEnothing-here") << QByteArray() << H{} << missing;
            row("a script not served")
                << s << QByteArray("BASEboard.php") << QByteArray() << H{} << -2L;
            row("a Host that is no name") << s << QByteArray("ROOTnothing-here") << QByteArray()
                                          << H{"Host: no such/host"} << -2L;
        }
    }
    void errorsCarryTheSecurityHeaders()
    {
        QFETCH(QString, server);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, method);
        QFETCH(QList<QByteArray>, headers);
        QFETCH(long, status);
        Deployment *d = deployment(server);
        if (!d)
            return;
        for (const QByteArray &url : d->allUrls()) {
            const QByteArray root =
                QUrl(QString::fromUtf8(url)).adjusted(QUrl::RemovePath).toString().toUtf8() + "/";
            QByteArray target = path;
            target.replace("BASE", url).replace("ROOT", root);
            Sender from = as();
            from.method = method;
            const Probe p = probe(target, headers, from);
            QVERIFY2(p.complete, target.constData());
            if (status == -2)
                QVERIFY2(p.status >= 400, QByteArray::number(qlonglong(p.status)).constData());
            else if (status > 0)
                QCOMPARE(p.status, status);
            expectSecurityHeaders(p);
            if (QTest::currentTestFailed())
                qInfo("%s: %ld", target.constData(), p.status);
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
    // Below the cap the board is large enough that each post rewrites a good deal of it, which
    // is when a server that takes a file's size before opening it serves a cut board; at the cap
    // each post pushes the oldest entry out, and none may be lost on its way to the archive.
    // At the cap, 400 posts of a few sizes in a few seconds: no two boards the readers got
    // share validators, and none is dated ahead, Last-Modified later than the answer's Date.
    void concurrentPostsAllArriveOnce_data()
    {
        serverRowsEither("atCap", "below the cap", "at the cap");
    }
    void concurrentPostsAllArriveOnce()
    {
        QFETCH(QString, server);
        QFETCH(bool, atCap);
        Deployment *d = deployment(server, atCap ? Kind::Capped : Kind::Open);
        if (!d)
            return;
        constexpr int Clients = 20;
        const int PostsEach = atCap ? 20 : 10;
        const int older = atCap ? 3 : 2000;
        QByteArray olderEntries;
        for (int i = 0; i < older; ++i)
            olderEntries += "older: entry " + QByteArray::number(i) + " with a few words\r\n";
        QVERIFY(d->setBoard(olderEntries));
        const QList<QByteArray> urls = d->allUrls();
        std::atomic<int> failed{0};
        std::atomic<bool> writing{true};
        std::atomic<int> torn{0};
        std::atomic<int> reads{0};
        std::atomic<int> ahead{0};
        std::atomic<int> shared{0};
        // A cut board misses its end, which below the cap never changes: the older entries. At
        // the cap a whole board is three entries.
        const QByteArray end = atCap ? QByteArray() : olderEntries;
        auto reader = [&](int first) {
            const QRegularExpression line(QStringLiteral(
                "^(\\(9:05:07\\) c\\d+: p\\d+|older: entry \\d+ with a few words)$"));
            std::map<QByteArray, QByteArray> boards; // validators: the board they named
            for (int i = first; writing; ++i) {
                const Board b = fetch(urls[i % urls.size()], i % 2 == 1);
                if (!b.answer.complete || b.answer.status != 200)
                    continue;
                ++reads;
                const qint64 modified = httpDate(b.answer.header("last-modified"));
                if (modified < 0 || modified > httpDate(b.answer.header("date")))
                    ++ahead;
                const QByteArray validators = b.answer.header("etag") + " " +
                                              b.answer.header("last-modified") +
                                              (i % 2 == 1 ? " gzip" : "");
                if (const auto [it, added] = boards.emplace(validators, b.text);
                    !added && it->second != b.text)
                    ++shared;
                bool whole = b.text.endsWith(end) && (!atCap || b.text.count('\n') == 3);
                for (const QByteArray &l : b.text.chopped(end.size()).split('\n'))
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
        QCOMPARE(shared.load(), 0);
        QCOMPARE(ahead.load(), 0);
        qint64 dated = 0;
        for (const QByteArray &url : urls)
            for (const bool gzip : {false, true}) {
                const Probe p = fetch(url, gzip).answer;
                const qint64 modified = httpDate(p.header("last-modified"));
                QVERIFY2(modified > 0 && modified <= httpDate(p.header("date")),
                         (p.header("last-modified") + " / " + p.header("date")).constData());
                dated = std::max(dated, QDateTime::currentSecsSinceEpoch() - modified);
            }
        // At the cap the archive holds what earlier cases pushed out too, all older than these.
        const QByteArray all =
            atCap ? firstLines(d->everything(), Clients * PostsEach + older) : d->board();
        if (atCap)
            QCOMPARE(d->board(), firstLines(all, 3));
        QSet<QByteArray> seen;
        for (const QByteArray &line : all.split('\n')) {
            if (line.isEmpty())
                continue;
            QVERIFY2(!seen.contains(line), line.constData());
            seen.insert(line);
        }
        QCOMPARE(seen.size(), Clients * PostsEach + older);
        QVERIFY(all.endsWith(olderEntries));
        qInfo("figure: concurrent posts | %s | %s | %d clients x %d posts | %d lost | %d "
              "whole-board reads during them | %d torn | %d with another board's validators | "
              "%d dated ahead | board dated %lld s back",
              qPrintable(server), atCap ? "at the cap" : "below the cap", Clients, PostsEach,
              Clients * PostsEach + older - int(seen.size()), reads.load(), torn.load(),
              shared.load(), ahead.load(), qlonglong(dated));
        // Each client's posts stand newest first.
        for (int c = 0; c < Clients; ++c) {
            const QByteArray who = "c" + QByteArray::number(c) + ": p";
            QVERIFY(all.indexOf(who + "9\r") < all.indexOf(who + "0\r"));
        }
    }

    // A post killed half-way leaves its temporary file in the data folder: never served, and
    // cleared by the next post. Nor is anything else there (the users' hashes, the limits, the
    // archive) or any script but the two a client asks for.
    void leftoverTemporaryFilesAreNotServed_data() { serverRows({"builtin", "nginx", "apache"}); }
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
        const QByteArray month = QDateTime::currentDateTimeUtc().toString("yyyy-MM").toUtf8();
        for (const QByteArray &name :
             {QByteArray(".pager-Ab12Cd"), QByteArray("pager.lock"), QByteArray("pager.stamp"),
              QByteArray("pager.users"), QByteArray("pager.limits-signin"),
              QByteArray("pager.limits-post"), "pager.archive-" + month, QByteArray("board.php"),
              QByteArray("admin.php"), QByteArray("access.php"), QByteArray("backend-file.php"),
              QByteArray("backend-pgsql.php")}) {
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

    // Each default access, with the users there and with none: what a visitor without
    // credentials may do, and with users a wrong password's 401 with its challenge, the right
    // one's board and posts, and 403 for a post under another user's name. Nothing a refused
    // request sent is written.
    void accessAsSet_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("access");
        QTest::addColumn<bool>("withUsers");
        // With users first on each deployment: it starts with them, and goes without them once.
        for (const QString &s : Servers)
            for (const bool withUsers : {true, false})
                for (const char *access : {"read-write", "read-only", "none"})
                    QTest::addRow("%s: %s, %s", qPrintable(s), access,
                                  withUsers ? "users" : "no users")
                        << s << QString::fromLatin1(access) << withUsers;
    }
    void accessAsSet()
    {
        QFETCH(QString, server);
        QFETCH(QString, access);
        QFETCH(bool, withUsers);
        Deployment *d = deployment(server, access == "read-write"  ? Kind::ReadWrite
                                           : access == "read-only" ? Kind::ReadOnly
                                                                   : Kind::Closed);
        if (!d)
            return;
        QVERIFY(d->setUsers(withUsers ? Users : decltype(Users){}));
        QVERIFY(d->setBoard("keep\r\n"));
        const bool reads = access != "none";
        const bool posts = access == "read-write";
        // Without users there is nobody to sign in as: a challenge would be a prompt nobody
        // can answer.
        const long refused = withUsers ? 401 : 403;
        QByteArray expected = "keep\r\n";
        auto postAs = [&](const QByteArray &url, const QByteArray &name, const Sender &from) {
            return probe(url + "pager.php?name=(9:05:07)%20" + name + "&text=x", {}, from);
        };
        auto answered = [&](const Probe &p, long status) {
            QCOMPARE(p.status, status);
            expectSecurityHeaders(p);
            if (status == 200)
                return;
            QCOMPARE(p.header("cache-control"), QByteArray("no-store"));
            QVERIFY(!p.body.contains("keep"));
            if (status == 401)
                QCOMPARE(p.header("www-authenticate"),
                         QByteArray("Basic realm=\"Brevio board\", charset=\"UTF-8\""));
        };
        for (const QByteArray &url : d->allUrls()) {
            // Each address a client of its own, so that no limit of one case reaches the next.
            const QByteArray address = newAddress();
            const Probe read = probe(url + "pager.txt", {}, as(-1, address));
            answered(read, reads ? 200 : refused);
            if (reads)
                QCOMPARE(read.body, expected);
            answered(postAs(url, "guest", as(-1, address)), posts ? 200 : refused);
            if (posts) {
                expected = "(9:05:07) guest: x\r\n" + expected;
                // A visitor may not pass for a user, whatever the case of the name.
                answered(postAs(url, "UMA", as(-1, address)), withUsers ? 403 : 200);
                if (!withUsers)
                    expected = "(9:05:07) UMA: x\r\n" + expected;
            }
            if (!withUsers) {
                // Credentials mean nothing to a board without users.
                answered(probe(url + "pager.txt", {}, as(0, address)), reads ? 200 : 403);
                continue;
            }
            QCOMPARE(probe(url + "pager.txt", {}, as(0, address)).body, expected);
            // The rest is the same PHP whichever node answers: once, through the base URL.
            if (url != d->baseUrl())
                continue;
            for (const QByteArray &wrong : {"uma:" + Users[1].second, QByteArray("zed:x")}) {
                Sender guess = as(-1, address);
                guess.credentials = wrong;
                answered(probe(url + "pager.txt", {}, guess), 401);
                answered(postAs(url, "uma", guess), 401);
            }
            answered(postAs(url, "vic", as(0, address)), 403);
            answered(postAs(url, "uma", as(0, address)), 200);
            expected = "(9:05:07) uma: x\r\n" + expected;
            QCOMPARE(probe(url + "pager.txt", {}, as(1, address)).body, expected);
        }
        QCOMPARE(d->board(), expected);
    }

    // Failed sign-ins from one address: 401 up to the burst of 30, then 429 with the time to
    // wait, for the right password too; another address signs in meanwhile. Once for each
    // backend, thirty password checks being what this costs: the file backend (nginx and Apache
    // hand the client's address to the same PHP as the built-in server, which the post limits
    // show on each), and pgsql2, whose nodes share the count behind their load balancer.
    void failedSignInsAreThrottled_data() { serverRows({"builtin", "pgsql2"}); }
    void failedSignInsAreThrottled()
    {
        QFETCH(QString, server);
        Deployment *d = deployment(server, Kind::Closed);
        if (!d)
            return;
        QVERIFY(d->setUsers(Users));
        const QByteArray guesser = newAddress();
        Sender guess = as(-1, guesser);
        guess.credentials = "uma:guess";
        const QByteArray board = d->baseUrl() + "pager.txt";
        for (int i = 0; i < 30; ++i)
            QCOMPARE(probe(board, {}, guess).status, 401L);
        for (const Sender &from : {guess, as(0, guesser)}) {
            const Probe p = probe(board, {}, from);
            QCOMPARE(p.status, 429L);
            expectSecurityHeaders(p);
            const int wait = p.header("retry-after").toInt();
            QVERIFY2(wait > 0 && wait <= 60, p.header("retry-after").constData());
            QVERIFY(!p.body.contains("Brevio: welcome"));
        }
        QCOMPARE(probe(d->baseUrl() + "pager.php?name=uma&text=x", {}, as(0, guesser)).status,
                 429L);
        QCOMPARE(probe(board, {}, as(0, newAddress())).status, 200L);
        // A visitor without credentials is no sign-in: the board says what its access does.
        QCOMPARE(probe(board, {}, as(-1, guesser)).status, 401L);
    }

    // A client posting in a loop: exactly the burst written, then 429 with the time to wait;
    // another client posts meanwhile. A visitor is limited by address, whatever an untrusted
    // X-Forwarded-For says (pgsql2's load balancer is trusted, and tells its clients apart: on
    // its first node the flood comes from 127.0.0.1, every local client's address, which the
    // nodes trust no more than any other); a signed-in user by name, from whichever address.
    void postFloodIsLimited_data() { serverRowsEither("signedIn", "visitors", "users"); }
    void postFloodIsLimited()
    {
        QFETCH(QString, server);
        QFETCH(bool, signedIn);
        Deployment *d = deployment(server, signedIn ? Kind::Closed : Kind::ReadWrite);
        if (!d)
            return;
        QVERIFY(d->setUsers(Users));
        QVERIFY(d->setBoard("keep\r\n"));
        const QList<QByteArray> floods = signedIn ? QList<QByteArray>{d->baseUrl()} : d->allUrls();
        const QByteArray otherName = signedIn ? "wes" : "other";
        for (const QByteArray &url : floods) {
            const bool local = !signedIn && !d->nodeUrls().isEmpty() && url == d->nodeUrls()[0];
            const QByteArray addresses[2] = {local ? QByteArray("127.0.0.1") : newAddress(),
                                             newAddress()};
            const QByteArray who =
                signedIn ? "vic" : "flood-" + QByteArray(addresses[0]).replace('.', '-');
            auto flood = [&](int i) {
                Sender from = as(signedIn ? 1 : -1, addresses[signedIn ? i % 2 : 0]);
                return probe(url + "pager.php?name=(9:05:07)%20" + who +
                                 "&text=" + QByteArray::number(i),
                             {"X-Forwarded-For: 10.0.0." + QByteArray::number(i)}, from);
            };
            const Sender other = signedIn ? as(2, addresses[0]) : as(-1, newAddress());
            for (int i = 0; i < Burst; ++i) {
                QCOMPARE(flood(i).status, 200L);
                if (i == 1)
                    QCOMPARE(
                        probe(url + "pager.php?name=" + otherName + "&text=meanwhile", {}, other)
                            .status,
                        200L);
            }
            for (int i = Burst; i < Burst + 3; ++i) {
                const Probe p = flood(i);
                QCOMPARE(p.status, 429L);
                expectSecurityHeaders(p);
                const int wait = p.header("retry-after").toInt();
                QVERIFY2(wait > 3000 && wait <= 3600, p.header("retry-after").constData());
            }
            QCOMPARE(d->board().count("(9:05:07) " + who + ": "), Burst);
        }
        QCOMPARE(d->board().count(otherName + ": meanwhile"), floods.size());
    }

    // IPv6 clients are limited by /64, for failed sign-ins and for posts alike: two addresses
    // of one /64 are one client, one of the next /64 another. In a network namespace of the
    // test's own, where the addresses go on its loopback, the board's PHP behind PHP's built-in
    // server as scripts/board runs it (every server hands PHP the peer's address the same way).
    void ipv6ClientsAreLimitedBySlash64()
    {
        NetworkNamespace ns;
        if (!ns.entered())
            QSKIP("no network namespace of the test's own (needs root)");
        const QByteArray server = "fd00:b0a:0:9::1";
        const QByteArray sameNet[2] = {"fd00:b0a:0:1::a", "fd00:b0a:0:1:ffff:ffff:ffff:fffe"};
        const QByteArray nextNet = "fd00:b0a:0:2::a";
        for (const QByteArray &a : {server, sameNet[0], sameNet[1], nextNet})
            QCOMPARE(QProcess::execute("ip", {"-6", "addr", "add", QString::fromLatin1(a) + "/64",
                                              "dev", "lo", "nodad"}),
                     0);
        QTemporaryDir data;
        QVERIFY(data.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("BREVIO_BOARD_DIR", data.path());
        env.insert("BREVIO_BOARD_ACCESS", "read-write");
        env.insert("BREVIO_BOARD_POST_RATE", "3/3600");
        QProcess admin;
        admin.setProcessEnvironment(env);
        admin.start("php", {BREVIO_SOURCE_DIR "/board/admin.php", "user", "add", "uma"});
        QVERIFY(admin.waitForStarted());
        admin.write(Users[0].second + "\n");
        admin.closeWriteChannel();
        QVERIFY(admin.waitForFinished(60000));
        QCOMPARE(admin.exitCode(), 0);
        QProcess php;
        php.setProcessEnvironment(env);
        php.setStandardOutputFile(QProcess::nullDevice());
        php.setStandardErrorFile(QProcess::nullDevice());
        php.start("php", {"-S", "[" + server + "]:8040", "-t", BREVIO_SOURCE_DIR "/board",
                          BREVIO_SOURCE_DIR "/board/router.php"});
        QVERIFY(php.waitForStarted());
        const QByteArray base = "http://[" + server + "]:8040/";
        auto from = [&](const QByteArray &address, bool signedIn) {
            return Sender{address, signedIn ? credentials(0) : QByteArray(), {}, {}};
        };
        QTRY_VERIFY_WITH_TIMEOUT(probe(base + "pager.txt", {}, from(nextNet, false)).status == 200,
                                 30000);
        // Posts: the burst from one address, then none from the other of its /64.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(probe(base + "pager.php?name=v6&text=" + QByteArray::number(i), {},
                           from(sameNet[0], false))
                         .status,
                     200L);
        QCOMPARE(probe(base + "pager.php?name=v6&text=more", {}, from(sameNet[1], false)).status,
                 429L);
        QCOMPARE(probe(base + "pager.php?name=v6&text=next", {}, from(nextNet, false)).status,
                 200L);
        // Failed sign-ins: thirty from one address, then the right password from the other
        // of its /64 waits too.
        Sender guess = from(sameNet[0], false);
        guess.credentials = "uma:guess";
        for (int i = 0; i < 30; ++i)
            QCOMPARE(probe(base + "pager.txt", {}, guess).status, 401L);
        QCOMPARE(probe(base + "pager.txt", {}, from(sameNet[1], true)).status, 429L);
        QCOMPARE(probe(base + "pager.txt", {}, from(nextNet, true)).status, 200L);
        php.terminate();
        QVERIFY(php.waitForFinished(30000));
    }

    // The limits keep at most LIMIT_BUCKETS buckets (board/board.php) however many clients
    // come: past them, new clients share one bucket, while those already counted keep theirs.
    // A thousand visitors post once each from addresses of their own, on each backend.
    void limitsStayBounded_data() { serverRows({"builtin", "pgsql2"}); }
    void limitsStayBounded()
    {
        QFETCH(QString, server);
        Deployment *d = deployment(server, Kind::Crowded);
        if (!d)
            return;
        constexpr int Buckets = 1000;
        const QByteArray first = newAddress();
        auto postFrom = [&](const QByteArray &address) {
            return probe(d->baseUrl() + "pager.php?name=many&text=x", {}, as(-1, address)).status;
        };
        QCOMPARE(postFrom(first), 200L);
        std::vector<QByteArray> addresses;
        for (int i = 0; i < Buckets - 2; ++i)
            addresses.push_back(newAddress());
        std::atomic<int> failed{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < 8; ++c)
            clients.emplace_back([&, c] {
                for (size_t i = size_t(c); i < addresses.size(); i += 8)
                    if (postFrom(addresses[i]) != 200)
                        ++failed;
            });
        for (auto &t : clients)
            t.join();
        QCOMPARE(failed.load(), 0);
        // The limit is full: the next clients share the overflow bucket, its burst and no more.
        for (int i = 0; i < Burst; ++i)
            QCOMPARE(postFrom(newAddress()), 200L);
        QCOMPARE(postFrom(newAddress()), 429L);
        // A client counted before keeps its own bucket.
        QCOMPARE(postFrom(first), 200L);
        if (!d->dataDir().isEmpty()) {
            QFile limits(d->dataDir() + "/pager.limits-post");
            QVERIFY(limits.open(QIODevice::ReadOnly));
            QCOMPARE(limits.readAll().count("\"post address "), Buckets - 1);
        }
    }

    // A post a browser marks as coming from another site is refused, nothing written; the
    // board's own page and the Brevio client (which sends neither header) post.
    void crossSitePostsAreRefused_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QList<QByteArray>>("headers");
        QTest::addColumn<long>("status");
        for (const QString &s : Servers) {
            auto row = [&](const char *what) -> QTestData & { return serverRow(s, what); };
            using H = QList<QByteArray>;
            row("cross-site") << s << H{"Sec-Fetch-Site: cross-site"} << 403L;
            row("same site, another origin") << s << H{"Sec-Fetch-Site: same-site"} << 403L;
            row("another host's Origin") << s << H{"Origin: http://elsewhere.example"} << 403L;
            row("an opaque Origin") << s << H{"Origin: null"} << 403L;
            row("the board's own page")
                << s << H{"Sec-Fetch-Site: same-origin", "Origin: OWN"} << 200L;
            row("typed into the address bar") << s << H{"Sec-Fetch-Site: none"} << 200L;
            // An Origin is compared whole: scheme, host and port.
            row("another port of the board's host") << s << H{"Origin: http://HOST:OTHER"} << 403L;
            row("the board's host and port over https")
                << s << H{"Origin: https://HOST:PORT"} << 403L;
            row("localhost for 127.0.0.1") << s << H{"Origin: http://localhost:PORT"} << 403L;
            row("a look-alike host") << s << H{"Origin: http://HOST.evil.example:PORT"} << 403L;
            row("the board's origin as a user name")
                << s << H{"Origin: http://HOST:PORT@evil.example"} << 403L;
            row("the board's origin in capitals") << s << H{"Origin: HTTP://HOST:PORT"} << 200L;
            row("the board's origin without the browser's marks") << s << H{"Origin: OWN"} << 200L;
            // Where a browser sends neither (an older one's <img>), the Referer tells.
            row("a Referer from another site")
                << s << H{"Referer: http://evil.example/page.html"} << 403L;
            row("a Referer from another port")
                << s << H{"Referer: http://HOST:OTHER/board/"} << 403L;
            row("a Referer from a look-alike host")
                << s << H{"Referer: http://HOST.evil.example:PORT/board/"} << 403L;
            row("a Referer naming the board in its query")
                << s << H{"Referer: http://evil.example/?u=http://HOST:PORT/board/"} << 403L;
            row("a Referer that is no URL") << s << H{"Referer: HOST:PORT"} << 403L;
            row("the board's page in an older browser") << s << H{"Referer: OWN/board/"} << 200L;
            // Sec-Fetch-Site says more than a Referer, which it comes with.
            row("a Referer beside same-origin")
                << s << H{"Sec-Fetch-Site: same-origin", "Referer: OWN/"} << 200L;
        }
    }
    void crossSitePostsAreRefused()
    {
        QFETCH(QString, server);
        QFETCH(QList<QByteArray>, headers);
        QFETCH(long, status);
        Deployment *d = deployment(server);
        if (!d)
            return;
        const QByteArray own =
            QUrl(QString::fromUtf8(d->baseUrl())).adjusted(QUrl::RemovePath).toString().toUtf8();
        const QUrl base(QString::fromUtf8(d->baseUrl()));
        for (QByteArray &h : headers)
            h.replace("OWN", own)
                .replace("HOST", base.host().toUtf8())
                .replace("OTHER", QByteArray::number(base.port() + 1000))
                .replace("PORT", QByteArray::number(base.port()));
        const QByteArray before = fetch(d->baseUrl(), false).text;
        const Probe p = probe(d->baseUrl() + "pager.php?name=n&text=t", headers);
        QCOMPARE(p.status, status);
        QCOMPARE(fetch(d->baseUrl(), false).text, status == 200 ? "n: t\r\n" + before : before);
        QCOMPARE(post(d->baseUrl(), "ann", "from the client").status, 200L);
    }

    // HTTPS on the production servers (pgsql2: its load balancer): the board with HSTS, nothing
    // to a client that does not trust the certificate, and no board to plain HTTP on the port.
    void tlsServesHttpsOnly_data() { serverRows({"nginx", "apache", "pgsql2"}); }
    void tlsServesHttpsOnly()
    {
        QFETCH(QString, server);
        Deployment *d = deployment(server, Kind::Closed);
        if (!d)
            return;
        QVERIFY(d->setUsers(Users));
        QVERIFY(d->setBoard("keep\r\n"));
        QVERIFY2(d->baseUrl().startsWith("https://"), d->baseUrl().constData());
        for (const QByteArray &answer :
             {QByteArray("pager.txt"), QByteArray("pager.php?name=wes&text=x")}) {
            const Probe p = probe(d->baseUrl() + answer, {}, as(2));
            QCOMPARE(p.status, 200L);
            QCOMPARE(p.header("strict-transport-security"), QByteArray("max-age=31536000"));
        }
        // The board's origin is its https one, on the balancer's nodes too, which speak plain
        // HTTP behind it: the same host and port over http is another origin.
        QByteArray origin = d->baseUrl();
        origin.truncate(origin.indexOf('/', 8));
        for (const QByteArray &scheme : {QByteArray("https://"), QByteArray("http://")}) {
            QByteArray from = origin;
            from.replace("https://", scheme);
            const Probe p =
                probe(d->baseUrl() + "pager.php?name=wes&text=from%20" + scheme.chopped(3),
                      {"Origin: " + from}, as(2));
            QCOMPARE(p.status, scheme == "https://" ? 200L : 403L);
        }
        QVERIFY(d->board().contains("wes: from https\r\n"));
        QVERIFY(!d->board().contains("wes: from http\r\n"));
        Sender untrusting = as(2);
        untrusting.caFile.clear();
        const Probe refused = probe(d->baseUrl() + "pager.txt", {}, untrusting);
        QVERIFY(!refused.complete && refused.status == 0);
        QByteArray plain = d->baseUrl();
        plain.replace("https://", "http://");
        for (const QByteArray &answer :
             {QByteArray("pager.txt"), QByteArray("pager.php?name=wes&text=y")}) {
            const Probe p = probe(plain + answer, {}, as(2));
            QVERIFY2(p.body.isEmpty(), p.body.left(200).constData());
            QVERIFY(p.status == 0 || p.status == 400);
        }
        QVERIFY(!d->board().contains("wes: y"));
    }

    // Mozilla's "intermediate" profile, as openssl s_client finds it: TLS 1.2 and 1.3, and in
    // 1.2 only ECDHE with AEAD suites. The client is let offer what its own defaults would not
    // (@SECLEVEL=0), so that a refusal is the server's.
    void tlsOffersTheIntermediateProfileOnly_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QStringList>("offer");
        QTest::addColumn<QString>("agreed"); // the suite agreed on; empty: refused
        for (const QString s : {"nginx", "apache", "pgsql2"}) {
            auto row = [&](const char *what) -> QTestData & { return serverRow(s, what); };
            // What the client would offer beyond its defaults.
            auto suites = [](const char *list) {
                return QString::fromLatin1(list) + ":@SECLEVEL=0";
            };
            row("TLS 1.1") << s << QStringList{"-tls1_1", "-cipher", suites("ALL")} << QString();
            row("TLS 1.2") << s << QStringList{"-tls1_2", "-cipher", suites("ALL")}
                           << "ECDHE-RSA-*-GCM-*";
            row("TLS 1.2, ChaCha20-Poly1305")
                << s << QStringList{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}
                << "ECDHE-RSA-CHACHA20-POLY1305";
            row("TLS 1.3") << s << QStringList{"-tls1_3"} << "TLS_*";
            row("static RSA") << s
                              << QStringList{"-tls1_2", "-cipher",
                                             suites("AES128-GCM-SHA256:AES256-GCM-SHA384:"
                                                    "AES128-SHA256:AES128-SHA")}
                              << QString();
            row("CBC with SHA-1") << s
                                  << QStringList{"-tls1_2", "-cipher",
                                                 suites(
                                                     "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA")}
                                  << QString();
            row("CBC with SHA-256")
                << s << QStringList{"-tls1_2", "-cipher", suites("ECDHE-RSA-AES128-SHA256")}
                << QString();
        }
    }
    void tlsOffersTheIntermediateProfileOnly()
    {
        QFETCH(QString, server);
        QFETCH(QStringList, offer);
        QFETCH(QString, agreed);
        Deployment *d = deployment(server, Kind::Closed);
        if (!d)
            return;
        const QUrl base(QString::fromUtf8(d->baseUrl()));
        QProcess client;
        client.setProcessChannelMode(QProcess::MergedChannels);
        client.start("openssl", QStringList{"s_client", "-connect",
                                            QStringLiteral("127.0.0.1:%1").arg(base.port()),
                                            "-CAfile", ca_->caFile(), "-verify_return_error"} +
                                    offer);
        QVERIFY(client.waitForStarted());
        client.closeWriteChannel();
        QVERIFY(client.waitForFinished(60000));
        const QString out = QString::fromLocal8Bit(client.readAll());
        // What the client could not even offer says nothing of the server.
        QVERIFY2(!out.contains("no protocols available") && !out.contains("no cipher match") &&
                     !out.contains("no ciphers available"),
                 qPrintable(out));
        static const QRegularExpression cipher(QStringLiteral("Cipher is (\\S+)"));
        const QString suite = cipher.match(out).captured(1);
        if (agreed.isEmpty()) {
            QVERIFY2(client.exitCode() != 0 && (suite.isEmpty() || suite == "(NONE)"),
                     qPrintable(out));
            return;
        }
        QCOMPARE(client.exitCode(), 0);
        QVERIFY2(QRegularExpression(QRegularExpression::wildcardToRegularExpression(agreed))
                     .match(suite)
                     .hasMatch(),
                 qPrintable(suite));
        QVERIFY2(out.contains("Verify return code: 0 (ok)"), qPrintable(out));
    }

    // Options scripts/board cannot honour end it before anything starts, saying why: none is
    // ever dropped silently.
    void scriptRefusesWhatItCannotDo_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("why");
        QTest::newRow("TLS on the built-in server")
            << QStringList{"--server", "builtin", "--tls", "/nonexistent"}
            << QByteArray("PHP's built-in server has no TLS");
        QTest::newRow("no certificate") << QStringList{"--server", "nginx", "--tls", "/nonexistent"}
                                        << QByteArray("cert.pem and key.pem must be there");
        QTest::newRow("an access there is not")
            << QStringList{"--access", "everyone"} << QByteArray("usage: scripts/board");
        QTest::newRow("a rate without seconds")
            << QStringList{"--post-rate", "20"} << QByteArray("usage: scripts/board");
        QTest::newRow("users from nowhere")
            << QStringList{"--users", "/nonexistent"} << QByteArray("cannot be read");
    }
    void scriptRefusesWhatItCannotDo()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, why);
        QProcess script;
        script.start("bash",
                     QStringList{QStringLiteral(BREVIO_SOURCE_DIR "/scripts/board")} + args);
        QVERIFY(script.waitForFinished(60000));
        QCOMPARE(script.exitCode(), 2);
        const QByteArray said = script.readAllStandardError();
        QVERIFY2(said.contains(why), said.constData());
        QVERIFY(!script.readAllStandardOutput().contains("Board:"));
    }

    // Ctrl-C (a TERM) ends every server the script started, workers and database included,
    // and a second start finds the board the first one kept.
    void stopEndsEverythingAndTheBoardStays_data() { serverRows({"nginx", "pgsql2"}); }
    void stopEndsEverythingAndTheBoardStays()
    {
        QFETCH(QString, server);
        if (!Deployment::available(server))
            QSKIP("the server's packages are missing (scripts/test installs them)");
        QTemporaryDir data;
        ::chmod(QFile::encodeName(data.path()).constData(), 0755);
        QByteArray kept;
        for (int run = 0; run < 2; ++run) {
            DeploymentOptions o;
            o.data = data.filePath("board");
            Deployment d(server, o);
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

    // Folders whose names a configuration must escape (spaces, |, &, \, letters beyond ASCII),
    // as --data and, where the server has TLS, --tls: the board is kept there, served over
    // HTTPS with the certificate from there, and takes posts.
    void oddFolderNamesWork_data() { serverRows(); }
    void oddFolderNamesWork()
    {
        QFETCH(QString, server);
        QElapsedTimer timer;
        timer.start();
        Deployment *d = deployment(server, Kind::OddFolders);
        if (!d)
            return;
        const QString data = oddData(server);
        if (server == "pgsql2")
            QVERIFY(QFile::exists(data + "/pgsql/PG_VERSION"));
        else
            QCOMPARE(d->dataDir(), data);
        QCOMPARE(d->baseUrl().startsWith("https://"), server != "builtin");
        QCOMPARE(probe(d->baseUrl() + "pager.php?name=odd&text=folders", {}, as()).status, 200L);
        for (const QByteArray &url : d->allUrls()) {
            const Probe p = probe(url + "pager.txt", {}, as());
            QCOMPARE(p.status, 200L);
            QVERIFY2(p.body.startsWith("odd: folders\r\n"), p.body.left(200).constData());
        }
        if (server != "pgsql2") {
            QFile kept(data + "/pager.txt");
            QVERIFY(kept.open(QIODevice::ReadOnly));
            QVERIFY(kept.readAll().startsWith("odd: folders\r\n"));
        }
        qInfo("%s with odd folder names: %lld ms", qPrintable(server), timer.elapsed());
    }

    // A server of a running deployment that dies (killed, by the pid the script printed) ends
    // the deployment: the script names it, stops every other server (no process group of the
    // deployment left, workers included) and ends with a failure.
    void aServerThatDiesStopsTheRest_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("victim");
        // pgsql2 twice: its database, stopped last, and its load balancer, started last.
        const QList<QPair<QString, QString>> victims{{"builtin", "php -S"},
                                                     {"nginx", "php-fpm 1"},
                                                     {"apache", "apache"},
                                                     {"pgsql2", "postgres"},
                                                     {"pgsql2", "nginx"}};
        for (const auto &[server, victim] : victims)
            QTest::addRow("%s: %s", qPrintable(server), qPrintable(victim)) << server << victim;
    }
    void aServerThatDiesStopsTheRest()
    {
        QFETCH(QString, server);
        QFETCH(QString, victim);
        if (!Deployment::available(server))
            QSKIP("the server's packages are missing (scripts/test installs them)");
        QElapsedTimer timer;
        timer.start();
        Deployment d(server);
        QVERIFY(d.started());
        const qint64 pid = d.serverPid(victim);
        QVERIFY2(pid > 0, d.log().right(2000).constData());
        const QList<qint64> groups = d.serverGroups();
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
        QCOMPARE(d.waitForEnd(30000), 1);
        const QByteArray said =
            victim.toUtf8() + " (pid " + QByteArray::number(pid) + ") ended by signal 9 (SIGKILL)";
        QVERIFY2(d.log().contains(said), d.log().right(2000).constData());
        for (const qint64 group : groups)
            QVERIFY2(::kill(-pid_t(group), 0) != 0 && errno == ESRCH,
                     qPrintable(QStringLiteral("process group %1 still runs").arg(group)));
        QCOMPARE(probe(d.baseUrl() + "pager.txt").status, 0L);
        qInfo("%s, %s killed: %lld ms", qPrintable(server), qPrintable(victim), timer.elapsed());
    }

    // The board server's page (docs/board.md) shows the configuration the deployments above
    // were started from.
    void readmeShowsTheTestedConfiguration()
    {
        QFile readme(QStringLiteral(BREVIO_SOURCE_DIR "/docs/board.md"));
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
            QVERIFY2(text.contains(block.trimmed()),
                     qPrintable(name + " differs from docs/board.md"));
        }
    }

    // docs/board.md's table of placeholders names each one board/deploy/ has and no other, and
    // gives each security header the value board/headers.php gives it: a configuration copied
    // by hand gets what the deployments get.
    void readmeNamesEveryPlaceholder()
    {
        static const QRegularExpression placeholder(QStringLiteral("@[A-Z][A-Z0-9_]*@"));
        auto placeholders = [](const QString &text) {
            QSet<QString> found;
            for (auto it = placeholder.globalMatch(text); it.hasNext();)
                found.insert(it.next().captured());
            return found;
        };
        QFile readme(QStringLiteral(BREVIO_SOURCE_DIR "/docs/board.md"));
        QVERIFY(readme.open(QIODevice::ReadOnly));
        QMap<QString, QString> rows; // placeholder: the rest of its row
        for (const QString &line : QString::fromUtf8(readme.readAll()).split('\n'))
            if (line.startsWith("| `@")) {
                const QStringList cells = line.split(" | ");
                for (const QString &p : placeholders(cells.first()))
                    rows.insert(p, cells.mid(1).join(" | "));
            }
        const QDir deploy(QStringLiteral(BREVIO_SOURCE_DIR "/board/deploy"));
        QSet<QString> used;
        for (const QString &name : deploy.entryList(QDir::Files)) {
            QFile f(deploy.filePath(name));
            QVERIFY(f.open(QIODevice::ReadOnly));
            used += placeholders(QString::fromUtf8(f.readAll()));
        }
        QVERIFY(!used.isEmpty());
        for (const QString &p : std::as_const(used))
            QVERIFY2(rows.contains(p), qPrintable(p + " is not in docs/board.md's table"));
        for (const QString &p : rows.keys())
            QVERIFY2(used.contains(p), qPrintable(p + " is in docs/board.md's table only"));

        QProcess php;
        php.start("php", {"-r", "require '" BREVIO_SOURCE_DIR "/board/headers.php';"
                                "foreach (SECURITY_HEADERS as $name => $value) echo '@', "
                                "strtoupper(strtr($name, '-', '_')), \"@\\t$value\\n\";"});
        QVERIFY(php.waitForFinished(30000));
        QCOMPARE(php.exitCode(), 0);
        const QList<QByteArray> headers = php.readAllStandardOutput().trimmed().split('\n');
        QVERIFY(headers.size() >= 3);
        for (const QByteArray &header : headers) {
            const QString name = QString::fromUtf8(header.left(header.indexOf('\t')));
            const QString value = QString::fromUtf8(header.mid(header.indexOf('\t') + 1));
            QVERIFY2(rows.value(name).contains("`" + value + "`"),
                     qPrintable(name + ": docs/board.md does not give " + value));
        }
    }

    // The real refresh and send against nginx: polls of an unchanged board cost a 304, the
    // one after a post a 200; on a board with users too, where the base URL carries the user's
    // credentials, the file goes through the check and back to nginx.
    void clientPollsAreAnswered304UntilAPost_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("open board") << false;
        QTest::newRow("signed in") << true;
    }
    void clientPollsAreAnswered304UntilAPost()
    {
        QFETCH(bool, signedIn);
        Deployment *d = deployment("nginx", signedIn ? Kind::ReadOnly : Kind::Open);
        if (!d)
            return;
        QVERIFY(d->setBoard("a: b\r\n"));
        Host host;
        host.url = d->baseUrl();
        if (signedIn) {
            QVERIFY(d->setUsers(Users));
            host.name = Users[2].first;
            host.url.replace("://", "://" + credentials(2) + "@");
        }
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
        QVERIFY(host.view.startsWith("(") && host.view.contains(" " + host.name + ": hello\na: b"));
        step([&] { tracking.RefreshMessages(); });
        QTRY_COMPARE(answers("304"), same + 3);
    }

private:
    // The first `lines` entries of a board.
    static QByteArray firstLines(const QByteArray &board, int lines)
    {
        qsizetype end = 0;
        for (int i = 0; i < lines && end < board.size(); ++i)
            end = board.indexOf('\n', end) + 1;
        return board.left(end);
    }
    // The client's model of the board at the test cap of 3.
    static QByteArray capped(const QByteArray &board) { return firstLines(board, 3); }
};

QTEST_GUILESS_MAIN(TestBoard)
#include "tst_board.moc"
