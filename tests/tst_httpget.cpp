#include "gzip.h"
#include "procstatus.h"
#include "scriptedserver.h"
#include "server/httpclient.h"
#include "server/httpget.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>


using namespace brevio;
using Conn = ScriptedServer::Connection;
using Req = ScriptedServer::Request;
using namespace std::chrono_literals;

namespace {

HttpResponse get(const QByteArray &url, std::chrono::milliseconds idle = 2000ms)
{
    HttpRequest r;
    r.url = url;
    r.idleLimit = idle;
    return httpGet(r);
}

const QByteArray Board = "(09:00:00) ann: first\r\n(08:59:00) bob: second\r\n";

QByteArray gzipResponse(const QByteArray &stream, const QByteArray &coding = "gzip")
{
    return ScriptedServer::response(200, stream, "Content-Encoding: " + coding + "\r\n");
}

// A whole gzip stream of empty stored blocks: `size` bytes on the wire that decode to nothing.
// Sent without end it would keep a connection busy for ever, but for the limit on the bytes.
QByteArray emptyBlocks(qsizetype size)
{
    QByteArray stream = gzipped({}).left(10);
    while (stream.size() < size)
        stream += QByteArray("\x00\x00\x00\xff\xff", 5);
    return stream + QByteArray("\x01\x00\x00\xff\xff", 5) + QByteArray(8, '\0');
}

} // namespace

class TestHttpGet : public QObject
{
    Q_OBJECT

private slots:
    void responses_data()
    {
        QTest::addColumn<QByteArray>("script"); // raw bytes the server sends, then it closes
        QTest::addColumn<bool>("complete");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");

        QTest::newRow("200") << ScriptedServer::response(200, "a\r\nb\r\n") << true << 200
                             << QByteArray("a\r\nb\r\n");
        QTest::newRow("500 with a body")
            << ScriptedServer::response(500, "oops\n") << true << 500 << QByteArray("oops\n");
        QTest::newRow("204") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << true << 204
                             << QByteArray();
        QTest::newRow("304 unasked")
            << QByteArray("HTTP/1.1 304 Not Modified\r\n\r\n") << true << 304 << QByteArray();
        QTest::newRow("cut short") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")
                                   << false << 0 << QByteArray();
        QTest::newRow("close-delimited") << QByteArray("HTTP/1.0 200 OK\r\n\r\nline1\nline2\n")
                                         << true << 200 << QByteArray("line1\nline2\n");
        QTest::newRow("chunked") << QByteArray(
                                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                        "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")
                                 << true << 200 << QByteArray("abcde");
        QTest::newRow("chunked cut short")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab") << false
            << 0 << QByteArray();
        QTest::newRow("100 continue then 200")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\n") + ScriptedServer::response(200, "x")
            << true << 200 << QByteArray("x");
        QTest::newRow("302 is not followed")
            << ScriptedServer::response(302, "moved", "Location: /elsewhere\r\n") << true << 302
            << QByteArray("moved");
        QTest::newRow("closed unanswered") << QByteArray() << false << 0 << QByteArray();
        QTest::newRow("garbage status line")
            << QByteArray("HELLO\r\n\r\nx") << false << 0 << QByteArray();
    }

    void responses()
    {
        QFETCH(QByteArray, script);
        QFETCH(bool, complete);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        ScriptedServer server;
        server.on("/pager.txt", [script](Conn &c, const Req &) { c.send(script); });
        const HttpResponse r = get(server.baseUrl() + "pager.txt");
        QCOMPARE(r.complete, complete);
        QCOMPARE(int(r.status), status);
        QCOMPARE(r.body, body);
        // Nothing is ever sent twice, not even a request whose answer was lost.
        QCOMPARE(server.count("/pager.txt"), 1);
    }

    void requestIsPlainHttp10()
    {
        ScriptedServer server;
        server.on("/pager.txt", ScriptedServer::reply(200, "x"));
        QVERIFY(get(server.baseUrl() + "pager.txt").complete);
        const Req r = server.requests().value(0);
        QCOMPARE(r.method, QByteArray("GET"));
        QCOMPARE(r.target, QByteArray("/pager.txt"));
        QCOMPARE(r.version, QByteArray("HTTP/1.0"));
        QVERIFY(r.header("Authorization").isEmpty());
        QVERIFY(r.header("Cookie").isEmpty());
    }

    void credentialsFromTheUrlGoUpFront()
    {
        ScriptedServer server;
        server.on("/b/pager.txt", ScriptedServer::reply(200, "x"));
        const QByteArray url =
            "http://ann:s%40cret@127.0.0.1:" + QByteArray::number(server.port()) + "/b/pager.txt";
        QVERIFY(get(url).complete);
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests()[0].header("Authorization"),
                 "Basic " + QByteArray("ann:s@cret").toBase64());
    }

    void proxyEnvironmentIsIgnored()
    {
        ScriptedServer server;
        server.on("/pager.txt", ScriptedServer::reply(200, "direct"));
        const QByteArray dead = "http://127.0.0.1:" + QByteArray::number(freeLoopbackPort());
        qputenv("http_proxy", dead);
        qputenv("HTTP_PROXY", dead);
        qputenv("all_proxy", dead);
        const HttpResponse r = get(server.baseUrl() + "pager.txt");
        qunsetenv("http_proxy");
        qunsetenv("HTTP_PROXY");
        qunsetenv("all_proxy");
        QCOMPARE(r.body, QByteArray("direct"));
    }

    void validatorsTravelBothWays()
    {
        ScriptedServer server;
        server.on("/pager.txt",
                  ScriptedServer::reply(200, "x",
                                        "ETag: \"v1\"\r\n"
                                        "Last-Modified: Tue, 15 Dec 2026 10:00:00 GMT\r\n"));
        HttpRequest req;
        req.url = server.baseUrl() + "pager.txt";
        req.ifNoneMatch = "\"v0\"";
        req.ifModifiedSince = "Mon, 14 Dec 2026 10:00:00 GMT";
        const HttpResponse r = httpGet(req);
        QCOMPARE(r.etag, QByteArray("\"v1\""));
        QCOMPARE(r.lastModified, QByteArray("Tue, 15 Dec 2026 10:00:00 GMT"));
        const Req sent = server.requests().value(0);
        QCOMPARE(sent.header("If-None-Match"), QByteArray("\"v0\""));
        QCOMPARE(sent.header("If-Modified-Since"), QByteArray("Mon, 14 Dec 2026 10:00:00 GMT"));
    }

    // Only the final response's own headers are its validators: an interim answer before it
    // and the trailers after a chunked body are not.
    void validatorsComeFromTheFinalHeaders_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("lastModified");
        QTest::addColumn<QByteArray>("body");

        const QByteArray date = "Tue, 15 Dec 2026 10:00:00 GMT";
        QTest::newRow("after a 100 Continue that carries some")
            << QByteArray("HTTP/1.1 100 Continue\r\nETag: \"interim\"\r\n"
                          "Last-Modified: Mon, 14 Dec 2026 10:00:00 GMT\r\n\r\n") +
                   ScriptedServer::response(200, "x", "ETag: \"v1\"\r\n")
            << QByteArray("\"v1\"") << QByteArray() << QByteArray("x");
        QTest::newRow("trailers after a chunked body")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nETag: \"v1\"\r\n"
                          "Trailer: ETag, Last-Modified\r\n\r\n"
                          "3\r\nabc\r\n0\r\nETag: \"forged\"\r\nLast-Modified: ") +
                   date + "\r\n\r\n"
            << QByteArray("\"v1\"") << QByteArray() << QByteArray("abc");
        QTest::newRow("names in any case, blanks around the value")
            << QByteArray("HTTP/1.1 200 OK\r\netag:   \"v2\"  \r\nLAST-MODIFIED:") + date +
                   "\r\nContent-Length: 1\r\n\r\ny"
            << QByteArray("\"v2\"") << date << QByteArray("y");
        QTest::newRow("several: the last counts")
            << ScriptedServer::response(200, "z", "ETag: \"a\"\r\nETag: \"b\"\r\n")
            << QByteArray("\"b\"") << QByteArray() << QByteArray("z");
    }

    void validatorsComeFromTheFinalHeaders()
    {
        QFETCH(QByteArray, script);
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, lastModified);
        QFETCH(QByteArray, body);
        ScriptedServer server;
        server.on("/pager.txt", [script](Conn &c, const Req &) { c.send(script); });
        const HttpResponse r = get(server.baseUrl() + "pager.txt");
        QVERIFY(r.complete);
        QCOMPARE(r.body, body);
        QCOMPARE(r.etag, etag);
        QCOMPARE(r.lastModified, lastModified);
    }

    void refusedConnectionFails()
    {
        const HttpResponse r =
            get("http://127.0.0.1:" + QByteArray::number(freeLoopbackPort()) + "/pager.txt");
        QVERIFY(!r.complete);
        QVERIFY(r.body.isEmpty());
    }

    void silenceFailsAfterTheWaitLimit()
    {
        ScriptedServer server;
        server.on("/pager.txt", [](Conn &c, const Req &) { c.pause(5000); });
        QElapsedTimer t;
        t.start();
        const HttpResponse r = get(server.baseUrl() + "pager.txt", 300ms);
        QVERIFY(!r.complete);
        QVERIFY2(t.elapsed() < 3000, "the wait limit did not end the request");
    }

    void silenceAfterHeadersFails()
    {
        ScriptedServer server;
        server.on("/pager.txt", [](Conn &c, const Req &) {
            c.send("HTTP/1.0 200 OK\r\n\r\npartial");
            c.pause(5000);
        });
        const HttpResponse r = get(server.baseUrl() + "pager.txt", 300ms);
        QVERIFY(!r.complete);
        QVERIFY(r.body.isEmpty());
    }

    void trickleIsNotCut()
    {
        // Each byte arrives well within the wait limit, the whole body well beyond it.
        ScriptedServer server;
        server.on("/pager.txt", [](Conn &c, const Req &) {
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n");
            for (char ch : QByteArray("trickled")) {
                c.pause(150);
                c.send(QByteArray(1, ch));
            }
        });
        const HttpResponse r = get(server.baseUrl() + "pager.txt", 400ms);
        QVERIFY(r.complete);
        QCOMPARE(r.body, QByteArray("trickled"));
    }

    void bodyOverTheLimitFails()
    {
        ScriptedServer server;
        server.on("/pager.txt", ScriptedServer::reply(200, QByteArray(4096, 'x')));
        HttpRequest req;
        req.url = server.baseUrl() + "pager.txt";
        req.maxBody = 1000;
        const HttpResponse r = httpGet(req);
        QVERIFY(!r.complete);
        QVERIFY(r.body.isEmpty());
    }

    // The board asks for gzip: what the client does with each answer a server may give it.
    void compressedResponses_data()
    {
        QTest::addColumn<QByteArray>("script"); // raw bytes the server sends, then it closes
        QTest::addColumn<qint64>("maxBody");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<QByteArray>("body");

        const qint64 limit = 64 * 1024;
        const QByteArray gz = gzipped(Board);
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n";
        QTest::newRow("gzip with a length") << gzipResponse(gz) << limit << true << Board;
        QTest::newRow("gzip, chunked")
            << head + "Transfer-Encoding: chunked\r\n\r\n" + QByteArray::number(gz.size(), 16) +
                   "\r\n" + gz + "\r\n0\r\n\r\n"
            << limit << true << Board;
        QTest::newRow("gzip ended by the connection")
            << "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + gz << limit << true << Board;
        QTest::newRow("old name x-gzip") << gzipResponse(gz, "x-gzip") << limit << true << Board;
        QTest::newRow("gzip beside identity")
            << gzipResponse(gz, "identity, GZIP") << limit << true << Board;
        QTest::newRow("two members")
            << gzipResponse(gz + gzipped("more\r\n")) << limit << true << Board + "more\r\n";
        QTest::newRow("identity") << gzipResponse(Board, "identity") << limit << true << Board;
        QTest::newRow("an error page, compressed")
            << ScriptedServer::response(500, gzipped("oops\n"), "Content-Encoding: gzip\r\n")
            << limit << true << QByteArray("oops\n");
        QTest::newRow("304 naming gzip")
            << QByteArray("HTTP/1.1 304 Not Modified\r\nContent-Encoding: gzip\r\n\r\n") << limit
            << true << QByteArray();

        // A stream that does not end whole is a body cut short, however the transfer ended.
        QTest::newRow("cut short, the length of the cut")
            << gzipResponse(gz.left(gz.size() / 2)) << limit << false << QByteArray();
        QTest::newRow("cut short by the connection")
            << "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + gz.left(gz.size() - 3) << limit
            << false << QByteArray();
        QTest::newRow("not a byte of the stream")
            << gzipResponse({}) << limit << false << QByteArray();
        QTest::newRow("without its trailer")
            << gzipResponse(gz.chopped(8)) << limit << false << QByteArray();
        QTest::newRow("bytes after the end")
            << gzipResponse(gz + "junk") << limit << false << QByteArray();
        QTest::newRow("not gzip") << gzipResponse(Board) << limit << false << QByteArray();

        // The limit holds for what arrives and for what it decodes to.
        QTest::newRow("decodes to the limit") << gzipResponse(gzipped(QByteArray(limit, 'x')))
                                              << limit << true << QByteArray(limit, 'x');
        QTest::newRow("decodes past the limit")
            << gzipResponse(gzipped(QByteArray(limit + 1, 'x'))) << limit << false << QByteArray();
        QTest::newRow("a bomb") << gzipResponse(gzipped(QByteArray(1 << 20, '\0'), 1024)) << limit
                                << false << QByteArray();
        QTest::newRow("bytes past the limit that decode to nothing")
            << "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + emptyBlocks(2 * limit) << limit
            << false << QByteArray();

        // Codings the client did not ask for are not read.
        QTest::newRow("deflate") << gzipResponse(qCompress(Board).mid(4), "deflate") << limit
                                 << false << QByteArray();
        QTest::newRow("brotli") << gzipResponse(gz, "br") << limit << false << QByteArray();
        QTest::newRow("made up") << gzipResponse(Board, "x-rot13") << limit << false
                                 << QByteArray();
    }

    void compressedResponses()
    {
        QFETCH(QByteArray, script);
        QFETCH(qint64, maxBody);
        QFETCH(bool, complete);
        QFETCH(QByteArray, body);
        ScriptedServer server;
        server.on("/pager.txt", [script](Conn &c, const Req &) { c.send(script); });
        HttpRequest req;
        req.url = server.baseUrl() + "pager.txt";
        req.maxBody = maxBody;
        req.acceptGzip = true;
        const HttpResponse r = httpGet(req);
        QCOMPARE(r.complete, complete);
        QCOMPARE(r.body, body);
        QCOMPARE(server.requests().value(0).header("Accept-Encoding"), QByteArray("gzip"));
    }

    // A request that did not ask for gzip takes the bytes as they come: the post's answer is
    // only shown, and a post that got an answer must count as delivered.
    void unaskedBodiesStayAsSent()
    {
        ScriptedServer server;
        const QByteArray gz = gzipped(Board);
        server.on("/pager.php", ScriptedServer::reply(200, gz, "Content-Encoding: gzip\r\n"));
        const HttpResponse r = get(server.baseUrl() + "pager.php");
        QVERIFY(r.complete);
        QCOMPARE(r.body, gz);
        QVERIFY(server.requests().value(0).header("Accept-Encoding").isEmpty());
    }

    // The wait for data counts the bytes on the wire, not what they decode to: a gzip header
    // and trailer decode to nothing.
    void compressedTrickleIsNotCut()
    {
        ScriptedServer server;
        const QByteArray gz = gzipped("trickled");
        server.on("/pager.txt", [gz](Conn &c, const Req &) {
            c.send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                   QByteArray::number(gz.size()) + "\r\n\r\n");
            for (char ch : gz) {
                c.pause(80);
                c.send(QByteArray(1, ch));
            }
        });
        HttpRequest req;
        req.url = server.baseUrl() + "pager.txt";
        req.idleLimit = 400ms;
        req.acceptGzip = true;
        const HttpResponse r = httpGet(req);
        QVERIFY2(r.complete, qPrintable(r.error));
        QCOMPARE(r.body, QByteArray("trickled"));
    }

    // A bomb is stopped as it decodes: memory never holds more than the limit of it.
    void bombNeverOutgrowsTheLimit()
    {
        const qint64 limit = 4 * 1024 * 1024;
        const QByteArray bomb = gzipped(QByteArray(1 << 20, 'x'), 1024); // 1 GiB
        ScriptedServer server;
        server.on("/pager.txt", ScriptedServer::reply(200, bomb, "Content-Encoding: gzip\r\n"));
        HttpRequest req;
        req.url = server.baseUrl() + "pager.txt";
        req.maxBody = limit;
        req.acceptGzip = true;
        const qint64 before = statusKiB("VmRSS");
        resetPeak();
        const HttpResponse r = httpGet(req);
        const qint64 grewMiB = (statusKiB("VmHWM") - before) / 1024;
        QVERIFY(!r.complete);
        QCOMPARE(r.error, QStringLiteral("response too large"));
        // The limit plus what a decoder and the growing body buffer need; the bomb is 1 GiB.
        QVERIFY2(grewMiB < 32, qPrintable(QString::number(grewMiB)));
    }

    void httpsToAPlainServerFails()
    {
        ScriptedServer server;
        server.on("/pager.txt", ScriptedServer::reply(200, "x"));
        const HttpResponse r =
            get("https://127.0.0.1:" + QByteArray::number(server.port()) + "/pager.txt");
        QVERIFY(!r.complete);
    }

    void otherSchemesAreRefused()
    {
        const HttpResponse r = get("file:///etc/passwd");
        QVERIFY(!r.complete);
        QVERIFY(r.body.isEmpty());
    }

    void clientDeliversOnTheCallersThread()
    {
        ScriptedServer server;
        server.on("/pager.txt", [](Conn &c, const Req &) {
            c.pause(300);
            c.send(ScriptedServer::response(200, "late"));
        });
        HttpClient client;
        bool done = false;
        QByteArray body;
        Qt::HANDLE thread = nullptr;
        HttpRequest req;
        req.url = server.baseUrl() + "pager.txt";
        client.get(req, [&](const HttpResponse &r) {
            done = true;
            body = r.body;
            thread = QThread::currentThreadId();
        });
        QVERIFY(client.busy());
        // The event loop keeps running while the answer is pending.
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(20);
        QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
        QVERIFY(ticks >= 5);
        QCOMPARE(body, QByteArray("late"));
        QCOMPARE(thread, QThread::currentThreadId());
        QVERIFY(!client.busy());
    }

    void cancelEndsAtOnceWithoutCallback()
    {
        ScriptedServer server;
        server.on("/pager.txt", [](Conn &c, const Req &) { c.pause(10000); });
        HttpClient client;
        bool called = false;
        HttpRequest req;
        req.url = server.baseUrl() + "pager.txt";
        client.get(req, [&](const HttpResponse &) { called = true; });
        QTRY_COMPARE(server.count("/pager.txt"), 1);
        QElapsedTimer t;
        t.start();
        client.cancel();
        QVERIFY2(t.elapsed() < 1000, "cancelling waited for the server");
        QTest::qWait(50);
        QVERIFY(!called);
        QVERIFY(!client.busy());
    }
};

QTEST_GUILESS_MAIN(TestHttpGet)
#include "tst_httpget.moc"
