// The program's refresh against servers that misbehave in every way we could think of. The first
// fetch of each case gets a good board; the second gets the hostile answer. For each: the view
// and the count follow the rules, memory stays bounded, and the event loop keeps turning. Each
// case prints a "figure:" line (longest stall of the event loop, peak memory growth) that
// docs/reliability.md collects.
#include "app/program.h"
#include "form1controls.h"
#include "gzip.h"
#include "procstatus.h"
#include "scriptedserver.h"
#include "testdir.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace brevio;
using namespace std::chrono_literals;

namespace {

const QByteArray GoodBoard = "(09:00:00) ann: first\r\n(08:59:00) bob: second\r\n";
const QString GoodView = QStringLiteral("(09:00:00) ann: first\n(08:59:00) bob: second");

enum class Outcome
{
    Fails,    // nothing delivered: the view and the count stay
    Rejected, // a body that is not UTF-8: the view says "Error", the count stays
    Shown,    // a body read completely: it replaces the view and is counted
};

using Handler = ScriptedServer::Handler;

Handler sendThenClose(QByteArray bytes)
{
    return
        [bytes](ScriptedServer::Connection &c, const ScriptedServer::Request &) { c.send(bytes); };
}

// The headers at once, then the body "ok\r\n" a byte every 2 s.
Handler trickle()
{
    return [](ScriptedServer::Connection &c, const ScriptedServer::Request &) {
        if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n"))
            return;
        for (const char b : QByteArray("ok\r\n")) {
            c.pause(2000);
            if (!c.send(QByteArray(1, b)))
                return;
        }
    };
}

} // namespace

Q_DECLARE_METATYPE(Outcome)
Q_DECLARE_METATYPE(Handler)

class TestHostile : public QObject
{
    Q_OBJECT

private:
    // Runs one refresh of the real main window against `base` and checks what it left.
    // `heldMs` is how long the server keeps the request open without a byte: a request run on
    // the window's thread would stall it at least that long.
    void refreshAgainst(const QByteArray &base, std::chrono::milliseconds idleLimit,
                        Outcome outcome, const QString &shown, int lines, const char *name,
                        int heldMs = 0)
    {
        WorkingDirectory dir;
        Program program;
        TForm1 &form1 = *program.Form1;
        program.tray.setAvailability([] { return true; });
        form1.setServerUrl(base);
        Form1Controls(form1).Timer1->stop();
        program.tracking.setIdleLimit(idleLimit);

        auto settle = [&](int timeoutMs) {
            QTRY_VERIFY_WITH_TIMEOUT(!program.tracking.busy(), timeoutMs);
        };
        program.tracking.RefreshMessages();
        settle(10000);
        const bool haveGood = program.tracking.LastLineCount == 2;
        const QString before = form1.boardText();

        // A timer that should fire every 5 ms: the longest gap between two ticks is the
        // longest time the window could not have answered.
        QElapsedTimer sinceTick;
        qint64 longestStall = 0;
        QTimer ticker;
        ticker.setInterval(5);
        connect(&ticker, &QTimer::timeout, this,
                [&] { longestStall = std::max(longestStall, sinceTick.restart()); });
        const qint64 rssBefore = statusKiB("VmRSS");
        resetPeak();
        QElapsedTimer took;
        took.start();
        sinceTick.start();
        ticker.start();
        program.tracking.RefreshMessages();
        settle(60000);
        ticker.stop();
        const qint64 peakGrowthMiB = (statusKiB("VmHWM") - rssBefore) / 1024;
        qInfo("figure: %s | took %lld ms | longest stall %lld ms | peak memory growth %lld MiB",
              name, took.elapsed(), longestStall, peakGrowthMiB);

        QVERIFY(haveGood || base.startsWith("https"));
        switch (outcome) {
        case Outcome::Fails:
            QCOMPARE(form1.boardText(), before);
            QCOMPARE(program.tracking.LastLineCount, haveGood ? 2 : 0);
            break;
        case Outcome::Rejected:
            QCOMPARE(form1.boardText(), QStringLiteral("Error"));
            QCOMPARE(program.tracking.LastLineCount, 2);
            break;
        case Outcome::Shown:
            QCOMPARE(form1.boardText(), shown);
            QCOMPARE(program.tracking.LastLineCount, lines);
            break;
        }
        // The window answered while the server kept it waiting: no request ran on its thread.
        // Only the hold proves that; how long the view takes to lay a board out is a figure
        // (printed above), and varies with the machine's load.
        if (heldMs > 0)
            QVERIFY2(longestStall < heldMs / 2, qPrintable(QString::number(longestStall)));
        QVERIFY2(peakGrowthMiB < 256, qPrintable(QString::number(peakGrowthMiB)));
    }

private slots:
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

    void hostileServer_data()
    {
        QTest::addColumn<Handler>("handler");
        QTest::addColumn<int>("idleLimitMs");
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("heldMs");

        QTest::newRow("garbage status line") << sendThenClose("SPAM SPAM SPAM\r\n\r\nhello\r\n")
                                             << 5000 << Outcome::Fails << QString() << 0 << 0;
        QTest::newRow("headers without end")
            << Handler([](ScriptedServer::Connection &c, const ScriptedServer::Request &) {
                   if (!c.send("HTTP/1.1 200 OK\r\n"))
                       return;
                   const QByteArray header = "X-Filler: " + QByteArray(1000, 'h') + "\r\n";
                   for (int i = 0; i < 100000 && c.send(header); ++i) {
                   }
               })
            << 5000 << Outcome::Fails << QString() << 0 << 0;
        QTest::newRow("a body of 1 GiB")
            << Handler([](ScriptedServer::Connection &c, const ScriptedServer::Request &) {
                   if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n"))
                       return;
                   const QByteArray block = QByteArray(1023, 'x') + '\n';
                   for (int i = 0; i < 1024 * 1024 && c.send(block); ++i) {
                   }
               })
            << 5000 << Outcome::Fails << QString() << 0 << 0;
        QTest::newRow("body stops halfway")
            << sendThenClose("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part of it\r\n")
            << 5000 << Outcome::Fails << QString() << 0 << 0;
        QTest::newRow("connection reset")
            << Handler([](ScriptedServer::Connection &c, const ScriptedServer::Request &) {
                   c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
                   c.reset();
               })
            << 5000 << Outcome::Fails << QString() << 0 << 0;
        QTest::newRow("accepts and never answers")
            << Handler([](ScriptedServer::Connection &c, const ScriptedServer::Request &) {
                   c.pause(20000);
               })
            << 1000 << Outcome::Fails << QString() << 0 << 1000;
        QTest::newRow("trickles a byte every 2 s")
            << trickle() << 5000 << Outcome::Shown << QStringLiteral("ok") << 1 << 2000;
        QTest::newRow("trickles slower than the wait limit")
            << trickle() << 1000 << Outcome::Fails << QString() << 0 << 1000;
        QTest::newRow("nul bytes")
            << ScriptedServer::reply(200, QByteArray("a\0b\r\nc\r\n", 8)) << 5000 << Outcome::Shown
            << QString::fromUtf8(QByteArray("a\0b\nc", 5)) << 2 << 0;
        QTest::newRow("invalid utf-8") << ScriptedServer::reply(200, "caf\xE9\r\n") << 5000
                                       << Outcome::Rejected << QString() << 0 << 0;
        const QByteArray wide(100000, 'w');
        QTest::newRow("lines of 100 000 characters")
            << ScriptedServer::reply(200, wide + "\r\n" + wide + "\r\n" + wide + "\r\n") << 5000
            << Outcome::Shown << QString::fromLatin1(wide + '\n' + wide + '\n' + wide) << 3 << 0;
        // A redirect is no board: its body is shown, never counted.
        QTest::newRow("redirect loop is not followed")
            << ScriptedServer::reply(302, "moved\r\n", "Location: /pager.txt\r\n") << 5000
            << Outcome::Shown << QStringLiteral("moved") << 2 << 0;

        // The board is asked for compressed: what a server can do with that.
        const QByteArray third = "(09:01:00) cid: third\r\n" + GoodBoard;
        const QByteArray gzip = "Content-Encoding: gzip\r\n";
        QTest::newRow("gzip board")
            << ScriptedServer::reply(200, gzipped(third), gzip) << 5000 << Outcome::Shown
            << QStringLiteral("(09:01:00) cid: third\n") + GoodView << 3 << 0;
        const QByteArray line = "(09:02:00) bomb: " + QByteArray(41, 'b') + "\r\n";
        QTest::newRow("gzip bomb of 1 GiB")
            << ScriptedServer::reply(200, gzipped(line.repeated(17476), 1024), gzip) << 5000
            << Outcome::Fails << QString() << 0 << 0;
        const QByteArray gz = gzipped(third);
        QTest::newRow("gzip stream cut short")
            << sendThenClose("HTTP/1.0 200 OK\r\n" + gzip + "\r\n" + gz.left(gz.size() - 8)) << 5000
            << Outcome::Fails << QString() << 0 << 0;
        QTest::newRow("invalid gzip stream")
            << ScriptedServer::reply(200, gz.left(10) + QByteArray(200, '\xff'), gzip) << 5000
            << Outcome::Fails << QString() << 0 << 0;
        QTest::newRow("a coding not asked for: deflate")
            << ScriptedServer::reply(200, qCompress(third).mid(4), "Content-Encoding: deflate\r\n")
            << 5000 << Outcome::Fails << QString() << 0 << 0;
        QTest::newRow("a coding not asked for: br")
            << ScriptedServer::reply(200, third, "Content-Encoding: br\r\n") << 5000
            << Outcome::Fails << QString() << 0 << 0;
    }

    void hostileServer()
    {
        QFETCH(Handler, handler);
        QFETCH(int, idleLimitMs);
        QFETCH(Outcome, outcome);
        QFETCH(QString, shown);
        QFETCH(int, lines);
        QFETCH(int, heldMs);

        ScriptedServer server;
        std::atomic<int> served{0};
        server.on("/pager.txt",
                  [&](ScriptedServer::Connection &c, const ScriptedServer::Request &r) {
                      if (served++ == 0)
                          ScriptedServer::reply(200, GoodBoard)(c, r);
                      else
                          handler(c, r);
                  });
        refreshAgainst(server.baseUrl(), std::chrono::milliseconds(idleLimitMs), outcome, shown,
                       lines, QTest::currentDataTag(), heldMs);
        if (QTest::currentTestFailed())
            return;
        // No retries and no redirects: each refresh was one request.
        QCOMPARE(server.count("/pager.txt"), 2);
    }

    // A TLS endpoint whose certificate nobody vouches for: nothing is fetched from it.
    void selfSignedTls()
    {
        QTemporaryDir keys;
        QProcess openssl;
        openssl.setWorkingDirectory(keys.path());
        openssl.start("openssl",
                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem",
                       "-out", "cert.pem", "-days", "1", "-subj", "/CN=127.0.0.1"});
        QVERIFY(openssl.waitForFinished(30000));
        QCOMPARE(openssl.exitCode(), 0);

        const quint16 port = freeLoopbackPort();
        QProcess server;
        server.setWorkingDirectory(keys.path());
        server.setProcessChannelMode(QProcess::MergedChannels);
        server.start("openssl", {"s_server", "-accept", "127.0.0.1:" + QString::number(port),
                                 "-cert", "cert.pem", "-key", "key.pem", "-www", "-quiet"});
        QVERIFY(server.waitForStarted(5000));
        QTest::qWait(500);
        refreshAgainst("https://127.0.0.1:" + QByteArray::number(port) + "/", 5000ms,
                       Outcome::Fails, QString(), 0, "self-signed TLS");
        // The view says the fetch failed, as it does for any first fetch that fails.
        server.kill();
        server.waitForFinished(5000);
    }
};

QTEST_MAIN(TestHostile)
#include "tst_hostile.moc"
