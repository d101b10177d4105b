// libcurl is loaded by the first request, not by the dynamic loader at start; and a libcurl
// that cannot be used fails the request as an unreachable server does, without a crash.
#include "scriptedserver.h"
#include "server/httpget.h"

#include <QFile>
#include <QProcess>
#include <QTest>

#include <cstdio>

using namespace brevio;

namespace {

bool libcurlMapped()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        qFatal("cannot read /proc/self/maps");
    return maps.readAll().contains("/libcurl");
}

HttpResponse get(const QByteArray &url)
{
    HttpRequest r;
    r.url = url;
    return httpGet(r);
}

// The child's side of failedLoad(): one request, and what came of it on stdout.
constexpr char ChildUrl[] = "BREVIO_CURLLOAD_URL";

} // namespace

class TestCurlLoad : public QObject
{
    Q_OBJECT

private slots:
    void loadedByTheFirstRequest()
    {
        QVERIFY2(!libcurlMapped(), "libcurl is mapped before any request");
        ScriptedServer server;
        server.on("/pager.txt", ScriptedServer::reply(200, "(09:00:00) ann: hello\r\n"));
        {
            // A transfer made but not yet run loads nothing.
            HttpRequest r;
            r.url = server.baseUrl() + "pager.txt";
            HttpTransfer transfer(r);
            QVERIFY(!libcurlMapped());
        }
        const HttpResponse r = get(server.baseUrl() + "pager.txt");
        QVERIFY2(r.complete, qPrintable(r.error));
        QCOMPARE(r.body, QByteArray("(09:00:00) ann: hello\r\n"));
        QVERIFY(libcurlMapped());
        // Loaded once: the next request finds it there.
        QVERIFY(get(server.baseUrl() + "pager.txt").complete);
        QCOMPARE(server.count("/pager.txt"), 2);
    }

    // A libcurl.so.4 found first that is no libcurl (a broken or foreign install): the request
    // fails with the reason, the server is never spoken to, and nothing crashes.
    void failedLoad()
    {
        ScriptedServer server;
        server.on("/pager.txt", ScriptedServer::reply(200, "x"));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LD_LIBRARY_PATH"), QStringLiteral(BREVIO_NOT_CURL_DIR));
        env.insert(QString::fromLatin1(ChildUrl),
                   QString::fromLatin1(server.baseUrl() + "pager.txt"));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        const QByteArray out = child.readAllStandardOutput();
        QVERIFY2(out.startsWith("incomplete: libcurl has no curl_"), out.constData());
        QCOMPARE(server.count("/pager.txt"), 0);
    }
};

int main(int argc, char **argv)
{
    if (const QByteArray url = qgetenv(ChildUrl); !url.isEmpty()) {
        const HttpResponse r = get(url);
        std::printf("%s: %s\n", r.complete ? "complete" : "incomplete", qPrintable(r.error));
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestCurlLoad test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_curlload.moc"
