// The real program over HTTPS, against scripts/board --tls with users, on a real X display
// with a tray (trayer), driven with xdotool. The program trusts the board's certificate the
// way a user of the machine makes it: the certificate authority added to the system's store
// with update-ca-certificates. The store is a copy bound over /etc/ssl/certs in a mount
// namespace of the program's own, so the machine's store is never touched.
#include "deployment.h"
#include "desktoprun.h"
#include "testca.h"
#include "testdir.h"

#include <QDir>
#include <QImage>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>

#include <unistd.h>

namespace {

const QByteArray Password = "pw of ann";

} // namespace

class TestTls : public QObject, private DesktopRun
{
    Q_OBJECT

    std::unique_ptr<TestCa> ca_;
    std::map<QString, std::unique_ptr<Deployment>> deployments_;

    // Both come up while the store is made: a closed board with one user, over HTTPS, with the
    // limits as scripts/board sets them by default.
    void startDeployments()
    {
        for (const char *server : {"nginx", "apache"}) {
            if (!Deployment::available(server))
                continue;
            DeploymentOptions o;
            o.users = {{"ann", Password}};
            o.access = "none";
            o.postRate.clear();
            o.tlsDir = ca_->serverDir();
            deployments_[server] = std::make_unique<Deployment>(server, o);
        }
    }

    Deployment *deployment(const QString &server)
    {
        const auto &d = deployments_[server];
        return d && d->started() ? d.get() : nullptr;
    }

    // The program as a user of a machine that trusts the authority starts it (or, with
    // `trusted` false, of one that does not): the store bound in place for it alone.
    bool startInStore(bool trusted)
    {
        if (!trusted)
            return startBrevio();
        brevio.setProcessEnvironment(desktop->env());
        brevio.setWorkingDirectory(work->path());
        brevio.setProcessChannelMode(QProcess::ForwardedChannels);
        brevio.start("unshare", ca_->inTrustingStore({QStringLiteral(BREVIO_BINARY)}));
        return brevio.waitForStarted(5000);
    }

    void writeSettings(Deployment &d, const QByteArray &name)
    {
        QByteArray url = d.baseUrl();
        url.replace("://", "://ann:" + QUrl::toPercentEncoding(QString::fromUtf8(Password)) + "@");
        writeFile(cfg(), name + "\r\n" + url + "\r\n1\r\n");
    }

    // The most any pixel of the tray icon leans to one colour: the icon is in colour while the
    // board is reachable, grey when not.
    int iconColour(const QString &icon)
    {
        const QString path = work->filePath("tray.png");
        desktop->screenshot(icon, path);
        const QImage shot(path);
        int most = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                most = qMax(most, qMax(qAbs(c.red() - c.green()),
                                       qMax(qAbs(c.green() - c.blue()), qAbs(c.red() - c.blue()))));
            }
        return most;
    }

    // The main window, from a click on the tray icon. A machine busy with other work may take
    // longer to show it than the fixture waits.
    QString openMainWindow(const QString &icon)
    {
        QString main = clickTrayForMainWindow(icon);
        for (QDeadlineTimer d(20000); main.isEmpty() && !d.hasExpired(); QTest::qWait(50))
            main = desktop->visibleWindow(QStringLiteral(" Brevio by Tamrik"));
        return main;
    }

    // Right-click the tray icon and choose "close"; done once the icon has left the tray, so
    // that the next run's icon is the one found.
    void quitFromTheMenu(const QString &icon)
    {
        desktop->xdotool({"mousemove", "--window", icon, "8", "8", "click", "3"});
        QTest::qWait(500);
        desktop->xdotool({"key", "Down", "Down", "Return"});
        QVERIFY(brevio.waitForFinished(10000));
        QCOMPARE(brevio.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(desktop->trayIcon().isEmpty(), 5000);
    }

private slots:
    void initTestCase()
    {
        for (const char *tool : {"Xvfb", "trayer", "xdotool", "import", "openssl", "unshare",
                                 "update-ca-certificates"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(
                    QStringLiteral("%1 is not installed (scripts/test installs it)").arg(tool)));
        QString missing;
        if (!Deployment::available("nginx", &missing))
            QSKIP(qPrintable(missing + " is missing (scripts/test installs it)"));
        // Some containers forbid mount namespaces even to root: then nothing here can run
        // without touching the machine's store, which this test never does.
        QProcess probe;
        probe.setProcessChannelMode(QProcess::MergedChannels);
        probe.start("unshare", TestCa::ownMountNamespace() + QStringList{"true"});
        if (!probe.waitForFinished(10000) || probe.exitCode() != 0)
            QSKIP(
                qPrintable("no mount namespace here: " + QString::fromLocal8Bit(probe.readAll())));
        ca_ = std::make_unique<TestCa>();
        QVERIFY2(ca_->made(), qPrintable(ca_->problem()));
        startDeployments();
        QString problem;
        QVERIFY2(ca_->makeTrustingStore(&problem), qPrintable(problem));
        desktop = std::make_unique<Desktop>(true);
        QVERIFY2(desktop->ready(), qPrintable(desktop->problem()));
    }
    void init() { work = std::make_unique<QTemporaryDir>(); }
    void cleanup() { endRun(); }
    void cleanupTestCase()
    {
        for (auto &[server, d] : deployments_)
            d->requestStop();
        deployments_.clear();
        desktop.reset();
    }

    // With the authority in its store it reads the board, posts under its own name, and is
    // refused under another: the line stays unwritten; on Apache too, whose mod_ssl would
    // answer an offer of http/1.0 alone with http/1.1 (the client makes none).
    void readsAndPostsOverHttps_data()
    {
        QTest::addColumn<QString>("server");
        for (const char *server : {"nginx", "apache"})
            QTest::newRow(server) << QString::fromLatin1(server);
    }
    void readsAndPostsOverHttps()
    {
        QFETCH(QString, server);
        if (!Deployment::available(server))
            QSKIP("the server's packages are missing (scripts/test installs them)");
        Deployment *d = deployment(server);
        QVERIFY2(d, "scripts/board did not start the deployment");
        QVERIFY(d->setBoard("older: entry\r\n"));
        const QByteArray fetched = "\"GET /board/pager.txt HTTP/1.0\" 200";
        for (const QByteArray &name : {QByteArray("ann"), QByteArray("mallory")}) {
            const qsizetype before = d->log().count(fetched);
            writeSettings(*d, name);
            QVERIFY(startInStore(true));
            const QString icon = waitForTrayIcon();
            QVERIFY(!icon.isEmpty());
            // Showing the window fetches the board.
            const QString main = openMainWindow(icon);
            QVERIFY(!main.isEmpty());
            // Until the board is read, or the icon turns grey for a board out of reach.
            auto read = [&] { return d->log().count(fetched) > before; };
            QTRY_VERIFY_WITH_TIMEOUT(read() || iconColour(icon) < 10, 15000);
            QVERIFY(read());
            QVERIFY(iconColour(icon) > 40);
            const qsizetype refusals = d->log().count(" 403 ");
            desktop->xdotool({"windowfocus", "--sync", main});
            desktop->xdotool({"type", "--delay", "10", "hello from " + QString::fromUtf8(name)});
            desktop->xdotool({"key", "Return"});
            if (name == "ann") {
                QTRY_VERIFY_WITH_TIMEOUT(
                    d->board().contains(") ann: hello from ann\r\nolder: entry\r\n"), 10000);
            } else {
                QTRY_COMPARE_WITH_TIMEOUT(d->log().count(" 403 "), refusals + 1, 10000);
                QVERIFY(!d->board().contains("mallory"));
            }
            quitFromTheMenu(icon);
        }
    }

    // Without the authority the board's certificate is refused: no request reaches the board,
    // the tray icon turns grey, and what is typed is not sent.
    void untrustedCertificateIsRefused()
    {
        Deployment *d = deployment("nginx");
        QVERIFY2(d, "scripts/board did not start the deployment");
        QVERIFY(d->setBoard("older: entry\r\n"));
        const QByteArray before = d->log();
        writeSettings(*d, "ann");
        QVERIFY(startInStore(false));
        const QString icon = waitForTrayIcon();
        QVERIFY(!icon.isEmpty());
        const QString main = openMainWindow(icon);
        QVERIFY(!main.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(iconColour(icon) < 10, 15000);
        desktop->xdotool({"windowfocus", "--sync", main});
        desktop->xdotool({"type", "--delay", "10", "not over a stranger's certificate"});
        desktop->xdotool({"key", "Return"});
        QTest::qWait(2000);
        QCOMPARE(d->log().mid(before.size()).count("GET /board/"), 0);
        QCOMPARE(d->board(), QByteArray("older: entry\r\n"));
        quitFromTheMenu(icon);
    }
};

QTEST_GUILESS_MAIN(TestTls)
#include "tst_tls.moc"
