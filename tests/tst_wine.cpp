// The Windows program as a Windows user gets it, under Wine: the installer (scripts/windows
// makes it; BREVIO_INSTALLER names it) run silently into a fresh prefix, the program started
// from its Start-menu shortcut on an X display with an XEmbed tray (trayer, where Wine docks
// tray icons), driven from outside with xdotool the way a person uses it, against the real
// board on the default server address. The functions run in order, as one user's day.
#include "clickwatch.h"
#include "copies.h"
#include "desktop.h"
#include "netns.h"
#include "phpboard.h"
#include "server/httpget.h"
#include "server/posturl.h"
#include "testca.h"
#include "testdir.h"
#include "wineprefix.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

class TestWine : public QObject
{
    Q_OBJECT

private:
    QString installer;
    std::optional<NetworkNamespace> isolated;
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<PhpBoard> board;
    std::unique_ptr<WinePrefix> prefix;
    QProcess xterm;
    // HTTPS: an authority the machine trusts (once the test has added it) and one it does not.
    std::unique_ptr<TestCa> trustedCa;
    std::unique_ptr<TestCa> unknownCa;

    QString user() const { return prefix->user(); }
    QString programDir() const { return user() + "/AppData/Local/Programs/Brevio"; }
    QString startMenu() const { return prefix->startMenu(); }
    // The Startup folder's shortcut; Windows' file names ignore case, and Wine names the
    // folder StartUp.
    QString autostartShortcut() const
    {
        for (const QString &name : QDir(startMenu()).entryList(QDir::Dirs))
            if (name.compare("Startup", Qt::CaseInsensitive) == 0)
                return startMenu() + "/" + name + "/Brevio.lnk";
        return startMenu() + "/Startup/Brevio.lnk";
    }
    // What is left in the program's folder, for a failure's report.
    QString leftInProgramDir() const
    {
        QStringList left;
        for (QDirIterator it(programDir(), QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot,
                             QDirIterator::Subdirectories);
             it.hasNext();)
            left << it.next().mid(programDir().size() + 1);
        return "left behind: " + left.join(", ");
    }
    QString cfg() const { return user() + "/AppData/Roaming/Brevio/brevio.cfg"; }

    // A locale whose time separator is not ":", so the post shows it is the prefix's.
    QProcessEnvironment localeEnv() const
    {
        QProcessEnvironment e = desktop->env();
        e.insert("LANG", "fi_FI.UTF-8");
        e.insert("LC_ALL", "fi_FI.UTF-8");
        return e;
    }
    QString wine(const QStringList &args, int timeoutMs = 120000) const
    {
        return prefix->run(args, timeoutMs);
    }
    void settle() const { prefix->waitIdle(); }
    void startFromTheStartMenu() const
    {
        wine({"start", "/unix", startMenu() + "/Brevio.lnk"}, 30000);
    }
    // The same on a machine whose store of authorities trusts `trustedCa`: Wine takes the
    // system's roots from /etc/ssl/certs, bound over for the program alone.
    void startTrustingTheTestsAuthority() const
    {
        QProcess p;
        p.setProcessEnvironment(prefix->env());
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start("unshare", trustedCa->inTrustingStore(
                               {"wine", "start", "/unix", startMenu() + "/Brevio.lnk"}));
        if (!p.waitForFinished(30000))
            p.kill();
        p.waitForFinished(5000);
    }
    // Gives `window` the keyboard, and waits until the X server says it has it: on a busy
    // machine Wine takes a while, and keys typed before then go elsewhere.
    void focus(const QString &window) const
    {
        for (QDeadlineTimer d(10000); !d.hasExpired(); QTest::qWait(200)) {
            desktop->xdotool({"windowfocus", "--sync", window});
            QTest::qWait(200);
            if (desktop->run("xdotool", {"getwindowfocus"}).trimmed() == window)
                break;
        }
        QTest::qWait(300);
    }
    // "close" in the tray icon's menu: a right click, and once the menu is there its last
    // entry, until the program has ended. Wine loses a click on its tray now and then (inside
    // explorer.exe, docs/reliability.md: the icon's window has it, no menu comes), and opens a
    // menu now and then without the keyboard's focus, which then takes no keys: for either the
    // user clicks again, a few times at most, Escape closing a menu left open.
    void closeFromTheTrayMenu() const
    {
        QStringList tries;
        for (int attempt = 0; attempt < 3 && !programs().isEmpty(); ++attempt) {
            const QString icon = trayIcon();
            QVERIFY(!icon.isEmpty());
            ClickWatch watch(desktop->display(), icon, "brevio.exe");
            QVERIFY2(watch.ready(), qPrintable(watch.problem()));
            desktop->xdotool({"mousemove", "--window", icon, "8", "8", "click", "3"});
            if (!watch.wait(isTrayMenu, 10000)) {
                tries << "no menu: " + ClickWatch::describe(watch.place());
                continue;
            }
            desktop->xdotool({"key", "Down", "Down", "Return"});
            for (QDeadlineTimer d(10000); !programs().isEmpty() && !d.hasExpired();)
                QTest::qWait(200);
            if (!programs().isEmpty()) {
                tries << QStringLiteral("the menu took no keys");
                desktop->xdotool({"key", "Escape"});
            }
        }
        if (!tries.isEmpty())
            qInfo("\"close\" took %lld tries: %s", qint64(tries.size()) + 1,
                  qPrintable(tries.join("; ")));
    }
    // The running processes of this prefix whose command line holds `name` (brevio.exe: the
    // program), by their Unix process ids.
    QList<qint64> programs(const QByteArray &name = "brevio.exe") const
    {
        QList<qint64> found;
        for (const QString &pid : QDir("/proc").entryList(QDir::Dirs)) {
            bool number = false;
            pid.toLongLong(&number);
            if (!number)
                continue;
            QFile cmdline("/proc/" + pid + "/cmdline");
            QFile environ("/proc/" + pid + "/environ");
            if (!cmdline.open(QIODevice::ReadOnly) || !environ.open(QIODevice::ReadOnly))
                continue;
            if (cmdline.readAll().contains(name) &&
                environ.readAll().split('\0').contains("WINEPREFIX=" +
                                                       prefix->path().toLocal8Bit()))
                found << pid.toLongLong();
        }
        return found;
    }
    // The program's icon in trayer's panel: Wine's tray window, which explorer.exe owns.
    QString trayIcon() const
    {
        QString icon;
        for (QDeadlineTimer d(20000); icon.isEmpty() && !d.hasExpired(); QTest::qWait(100))
            icon = desktop->trayIcon("explorer.exe");
        return icon;
    }
    QString waitForWindow(const QString &title, int timeoutMs = 20000) const
    {
        QString w;
        for (QDeadlineTimer d(timeoutMs); w.isEmpty() && !d.hasExpired(); QTest::qWait(100))
            w = desktop->visibleWindow(title);
        return w;
    }
    void post(const QByteArray &text) const
    {
        brevio::HttpRequest request;
        request.url = brevio::buildPostUrl(board->baseUrl(), "10:00:00", "bob", text);
        QVERIFY(brevio::httpGet(request).complete);
    }
    int boardLines() const { return int(board->board().count('\n')); }

private slots:
    void initTestCase()
    {
        installer = qEnvironmentVariable("BREVIO_INSTALLER");
        if (installer.isEmpty() || !QFile::exists(installer))
            QSKIP("no installer: scripts/windows builds it and runs this suite with it");
        if (const QString tool = WinePrefix::missingTool({"xterm", "python3"}); !tool.isEmpty())
            QSKIP(qPrintable(tool + " is not installed (scripts/windows installs it)"));
        if (::geteuid() != 0)
            QSKIP("a network namespace of the test's own needs root");
        // Everything from here on has a loopback of its own, where the board takes the
        // program's default address and nothing else on the machine meets it.
        isolated.emplace();
        QVERIFY(isolated->entered());
        desktop = std::make_unique<Desktop>(true);
        QVERIFY2(desktop->ready(), qPrintable(desktop->problem()));
        board = std::make_unique<PhpBoard>(4, -1, 8040);
        QVERIFY(board->started());
        prefix = std::make_unique<WinePrefix>(localeEnv());
        QVERIFY(prefix->ready());
    }

    void cleanupTestCase()
    {
        // Ends what the prefix runs: the program, Wine's explorer and services.
        prefix.reset();
        if (xterm.state() != QProcess::NotRunning) {
            xterm.kill();
            xterm.waitForFinished(5000);
        }
        board.reset();
        desktop.reset();
        isolated.reset();
    }

    // A silent install for the current user, with the autostart shortcut asked for: the
    // program, what it loads, the licences, the shortcuts, the uninstaller and its entry.
    void installsSilently()
    {
        wine({QDir::toNativeSeparators(installer), "/S", "/AUTOSTART"});
        QVERIFY2(QFile::exists(programDir() + "/brevio.exe"), qPrintable(programDir()));
        for (const char *file :
             {"brevio-launch.exe", "uninstall.exe", "platforms/qwindows.dll",
              "licences/Brevio-MIT.txt", "licences/QT-NOTICE.txt", "licences/Qt-LGPL-3.0-only.txt",
              "licences/curl.txt", "licences/zlib.txt"})
            QVERIFY2(QFile::exists(programDir() + "/" + file), file);
        QVERIFY(QFile::exists(startMenu() + "/Brevio.lnk"));
        QVERIFY(QFile::exists(autostartShortcut()));
        QVERIFY(wine({"reg", "query",
                      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Brevio", "/v",
                      "UninstallString"})
                    .contains("uninstall.exe"));
        // Nothing is shipped that nothing loads: every DLL is imported by the program, by
        // another DLL shipped, or is one of Qt's plugins.
        QProcess imports;
        imports.start(
            "/usr/bin/python3",
            {QStringLiteral(BREVIO_SOURCE_DIR "/tests/support/peimports.py"), programDir()});
        QVERIFY(imports.waitForFinished(60000));
        QCOMPARE(imports.exitCode(), 0);
        const QString unused = QString::fromLocal8Bit(imports.readAllStandardOutput()).trimmed();
        QVERIFY2(unused.isEmpty(), qPrintable("shipped but never loaded: " + unused));
        // What Windows shows of the program: a window program, its version record, its
        // manifest and the icon sizes of the Linux artwork.
        QProcess info;
        info.start("/usr/bin/python3",
                   {QStringLiteral(BREVIO_SOURCE_DIR "/tests/support/peinfo.py"),
                    programDir() + "/brevio.exe"});
        QVERIFY(info.waitForFinished(60000));
        QCOMPARE(info.exitCode(), 0);
        const QStringList lines =
            QString::fromUtf8(info.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        for (const char *line :
             {"subsystem: gui", "FileDescription: Tool to send brief messages.",
              "FileVersion: 1.1.0.0", "ProductVersion: 1.0.0.0", "execution level: asInvoker",
              "common controls: 6.0.0.0", "icon sizes: 16 20 24 32 40 48 64 128"})
            QVERIFY2(lines.contains(QLatin1String(line)), qPrintable(lines.join(" | ")));
    }

    // The first start from the Start menu asks the two questions; one left open past the first
    // poll stays visible above the notification of what the poll found, which comes once both
    // are answered; the settings go to %APPDATA%\Brevio with CR LF.
    void firstRunFromTheStartMenu()
    {
        startFromTheStartMenu();
        QString ask = waitForWindow("Brevio Configuration (step 1/2)", 30000);
        QVERIFY(!ask.isEmpty());
        // The 30 s poll timer runs from before the question; on a busy machine its tick comes
        // late.
        QDeadlineTimer firstPoll(45000);
        QCOMPARE(programs().size(), 1);
        const QRect question = desktop->frameGeometry(ask);
        for (; !firstPoll.hasExpired() && !board->log().contains("/pager.txt"); QTest::qWait(250)) {
            const QString notify = desktop->visibleWindow("Brevio Notify");
            QVERIFY2(notify.isEmpty() || !desktop->frameGeometry(notify).intersects(question),
                     "the notification window covers the question");
        }
        QVERIFY2(board->log().contains("/pager.txt"), "no poll while the question waited");
        QTest::qWait(1500);
        QVERIFY(desktop->visibleWindow("Brevio Notify").isEmpty());
        focus(ask);
        desktop->xdotool({"key", "ctrl+a"});
        desktop->xdotool({"type", "--delay", "20", "Zed"});
        desktop->xdotool({"key", "Return"});
        ask = waitForWindow("Brevio Configuration (step 2/2)");
        QVERIFY(!ask.isEmpty());
        focus(ask);
        desktop->xdotool({"key", "Return"}); // the default: where the board is
        QTRY_COMPARE_WITH_TIMEOUT(fileBytes(cfg()),
                                  QByteArray("Zed\r\nhttp://127.0.0.1:8040/\r\n0\r\n"), 10000);
        QVERIFY(!waitForWindow("Brevio Notify", 5000).isEmpty());
        QVERIFY(desktop->visibleWindow(" Brevio by Tamrik").isEmpty());
    }

    // A left click acts on the release: the main window opens; Enter posts under the user's
    // name with the time stamp in the prefix's locale ("." between the fields).
    void trayClickOpensAndEnterPosts()
    {
        const QString icon = trayIcon();
        QVERIFY(!icon.isEmpty());
        desktop->xdotool({"mousemove", "--window", icon, "8", "8", "mousedown", "1"});
        QTest::qWait(700);
        QVERIFY2(desktop->visibleWindow(" Brevio by Tamrik").isEmpty(), "acted on the press");
        desktop->xdotool({"mouseup", "1"});
        const QString main = waitForWindow(" Brevio by Tamrik");
        QVERIFY(!main.isEmpty());
        focus(main);
        desktop->xdotool({"type", "--delay", "20", "hello from wine & co"});
        desktop->xdotool({"key", "Return"});
        QTRY_VERIFY_WITH_TIMEOUT(board->log().contains("/pager.php"), 10000);
        const QRegularExpression sent("pager\\.php\\?name=\\(\\d{1,2}\\.\\d\\d\\.\\d\\d\\)%20Zed&"
                                      "text=hello%20from%20wine%20%26%20co");
        QVERIFY2(sent.match(QString::fromLatin1(board->log())).hasMatch(),
                 board->log().constData());
        QTRY_VERIFY_WITH_TIMEOUT(board->board().contains("hello from wine & co"), 10000);
        // The close box only hides it.
        desktop->closeBox(main);
        QTRY_VERIFY_WITH_TIMEOUT(desktop->visibleWindow(" Brevio by Tamrik").isEmpty(), 10000);
        QCOMPARE(programs().size(), 1);
    }

    // While the main window is hidden a new line pops up in the notification window, which
    // leaves the keyboard with the window the user types in.
    void newLineWhileHiddenKeepsTheFocus()
    {
        const QString notify = desktop->visibleWindow("Brevio Notify");
        if (!notify.isEmpty()) {
            desktop->xdotool({"mousemove", "--window", notify, "40", "40", "click", "1"});
            QTRY_VERIFY_WITH_TIMEOUT(desktop->visibleWindow("Brevio Notify").isEmpty(), 10000);
        }
        xterm.setProcessEnvironment(desktop->env());
        xterm.start("xterm", {"-title", "typing here"});
        const QString typing = waitForWindow("typing here");
        QVERIFY(!typing.isEmpty());
        desktop->xdotool({"windowfocus", "--sync", typing});
        post("a line while hidden");
        QVERIFY(!waitForWindow("Brevio Notify", 45000).isEmpty());
        QTest::qWait(500);
        QCOMPARE(desktop->run("xdotool", {"getwindowfocus"}).trimmed(), typing);
    }

    // "show" in the tray icon's menu opens the main window; its close box hides it again.
    void trayMenuShowOpensTheWindow()
    {
        const QString icon = trayIcon();
        QVERIFY(!icon.isEmpty());
        QVERIFY(desktop->visibleWindow(" Brevio by Tamrik").isEmpty());
        desktop->xdotool({"mousemove", "--window", icon, "8", "8", "click", "3"});
        QTest::qWait(800);
        desktop->xdotool({"key", "Down", "Return"});
        const QString main = waitForWindow(" Brevio by Tamrik");
        QVERIFY(!main.isEmpty());
        desktop->closeBox(main);
        QTRY_VERIFY_WITH_TIMEOUT(desktop->visibleWindow(" Brevio by Tamrik").isEmpty(), 10000);
    }

    // A second start from the Start menu shows the running copy's main window.
    void secondStartShowsTheRunningCopy()
    {
        startFromTheStartMenu();
        QVERIFY(!waitForWindow(" Brevio by Tamrik").isEmpty());
        QTest::qWait(1000);
        QCOMPARE(programs().size(), 1);
    }

    // "close" from the tray menu saves the board's count and ends the program.
    void closeFromTheTrayMenuSaves()
    {
        closeFromTheTrayMenu();
        QTRY_VERIFY_WITH_TIMEOUT(programs().isEmpty(), 20000);
        QCOMPARE(fileBytes(cfg()),
                 "Zed\r\nhttp://127.0.0.1:8040/\r\n" + QByteArray::number(boardLines()) + "\r\n");
    }

    // Copies started at the same moment in the settings folder (the Startup folder's shortcut,
    // the Start menu clicked twice, a start by hand at sign-in): exactly one is left, showing
    // its main window, and every other has ended with status 0, told apart by the processes
    // this test started. A Windows program takes seconds to start under Wine, so a few rounds
    // here; BREVIO_COPIES_ROUNDS asks for more.
    void manyCopiesAtOnceLeaveOne_data()
    {
        QTest::addColumn<int>("copies");
        QTest::addColumn<int>("rounds");
        const bool asked = qEnvironmentVariableIsSet("BREVIO_COPIES_ROUNDS");
        const int rounds = asked ? qEnvironmentVariableIntValue("BREVIO_COPIES_ROUNDS") : 0;
        QTest::newRow("8 copies") << 8 << (asked ? rounds : 3);
        QTest::newRow("32 copies") << 32 << (asked ? rounds : 1);
    }
    void manyCopiesAtOnceLeaveOne()
    {
        QFETCH(int, copies);
        QFETCH(int, rounds);
        QVERIFY2(programs().isEmpty(), "the program is running already");
        const QString folder = user() + "/AppData/Roaming/Brevio";
        QElapsedTimer total;
        total.start();
        std::vector<qint64> took;
        for (int round = 0; round < rounds; ++round) {
            // wine execs the program's loader: the process is the Windows program's own.
            const CopiesAtOnce all(copies, prefix->env(), folder, QStringLiteral("wine"),
                                   {programDir() + "/brevio.exe"});
            // Well past the copies' patience, on a busy machine where Wine starts slowly.
            all.waitForOne(60000);
            took.push_back(all.lastEndMs());
            const QByteArray where =
                QStringLiteral("round %1: %2").arg(round + 1).arg(all.report()).toUtf8();
            QVERIFY2(all.running().size() == 1, where.constData());
            QVERIFY2(all.othersEndedWithZero(), where.constData());
            QVERIFY2(!waitForWindow(" Brevio by Tamrik", 30000).isEmpty(), where.constData());
            QVERIFY(!trayIcon().isEmpty());
            // The one left is ended by its process, as it was counted: "close" through Wine's
            // tray menu fails now and then on a busy machine, and is tried elsewhere. Wine's
            // explorer keeps the icon of a program that ended without removing it until the
            // mouse passes over it.
            for (QProcess *p : all.running()) {
                p->kill();
                QVERIFY(p->waitForFinished(10000));
            }
            QString stale;
            for (QDeadlineTimer d(20000);
                 !(stale = desktop->trayIcon("explorer.exe")).isEmpty() && !d.hasExpired();
                 QTest::qWait(200))
                desktop->xdotool({"mousemove", "--window", stale, "4", "4", "mousemove", "--window",
                                  stale, "10", "10"});
            QVERIFY2(stale.isEmpty(), "Wine kept the tray icon of the program it ended");
        }
        std::sort(took.begin(), took.end());
        qInfo("%d copies at once: %d rounds in %.1f s; the last of the others ended %lld ms "
              "after the first start (median), %lld ms (slowest)",
              copies, rounds, double(total.elapsed()) / 1000, took[took.size() / 2], took.back());
    }

    // Logging off saves as "close" does: a line counted after the start is not announced
    // again at the next one.
    void endOfTheSessionSaves()
    {
        startFromTheStartMenu();
        QVERIFY(!trayIcon().isEmpty());
        QTest::qWait(2000);
        QVERIFY(desktop->visibleWindow("Brevio Configuration (step 1/2)").isEmpty());
        post("a line before logging off");
        QVERIFY(!waitForWindow("Brevio Notify", 45000).isEmpty());
        wine({"wineboot", "--end-session"}, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(
            fileBytes(cfg()),
            "Zed\r\nhttp://127.0.0.1:8040/\r\n" + QByteArray::number(boardLines()) + "\r\n", 20000);
        // Windows ends every process it has told of the session's end once they have answered;
        // Wine's wineboot does not always, so the session's end is finished here as Windows
        // finishes it, before the next session begins.
        for (QDeadlineTimer d(10000); !programs().isEmpty() && !d.hasExpired();)
            QTest::qWait(200);
        prefix->end();
        QTRY_VERIFY_WITH_TIMEOUT(programs().isEmpty(), 20000);
    }

    // The next session starts it from the Startup folder's shortcut (wineboot runs what the
    // folder holds, as Windows does at sign-in), with the settings already made.
    void startsWithTheNextSession()
    {
        wine({"wineboot"}, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(programs().size(), 1, 30000);
        QVERIFY(!trayIcon().isEmpty());
        QVERIFY(desktop->visibleWindow("Brevio Configuration (step 1/2)").isEmpty());
    }

    // Uninstalling while the program runs removes nothing, and says why; the program goes on.
    void uninstallWhileRunningRemovesNothing()
    {
        wine({QDir::toNativeSeparators(programDir() + "/uninstall.exe"), "/S"});
        // NSIS's uninstaller runs a copy of itself from the temporary folder.
        QTRY_VERIFY_WITH_TIMEOUT(programs("Un_").isEmpty(), 30000);
        for (const char *file : {"brevio.exe", "brevio-launch.exe", "uninstall.exe", "Qt6Core.dll",
                                 "platforms/qwindows.dll", "licences/curl.txt"})
            QVERIFY2(QFile::exists(programDir() + "/" + file), file);
        QVERIFY(QFile::exists(startMenu() + "/Brevio.lnk"));
        QVERIFY(wine({"reg", "query",
                      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Brevio"})
                    .contains("DisplayName"));
        QCOMPARE(programs().size(), 1);
        closeFromTheTrayMenu();
        QTRY_VERIFY_WITH_TIMEOUT(programs().isEmpty(), 20000);
    }

    // HTTPS is checked against the system's store of authorities, as on Linux: a server the
    // machine has no reason to trust is left once the handshake is done, before a byte of the
    // request (the user's password among them) reaches it; a trusted one is read.
    void httpsTrustsWhatTheSystemTrusts_data()
    {
        QTest::addColumn<bool>("trustedAuthority");
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<bool>("read");
        QTest::newRow("an authority the machine does not know")
            << false << QByteArray("https://127.0.0.1:8443/") << false;
        QTest::newRow("a trusted certificate for another address")
            << true << QByteArray("https://127.0.0.2:8443/") << false;
        QTest::newRow("a trusted certificate naming the host")
            << true << QByteArray("https://localhost:8443/") << true;
        QTest::newRow("a trusted certificate naming the address")
            << true << QByteArray("https://127.0.0.1:8443/") << true;
    }
    void httpsTrustsWhatTheSystemTrusts()
    {
        QFETCH(bool, trustedAuthority);
        QFETCH(QByteArray, url);
        QFETCH(bool, read);
        if (!trustedCa) {
            if (QStandardPaths::findExecutable("openssl").isEmpty())
                QSKIP("openssl is not installed (scripts/windows installs it)");
            trustedCa = std::make_unique<TestCa>();
            unknownCa = std::make_unique<TestCa>();
            QVERIFY2(trustedCa->made(), qPrintable(trustedCa->problem()));
            QVERIFY2(unknownCa->made(), qPrintable(unknownCa->problem()));
            QString problem;
            QVERIFY2(trustedCa->makeTrustingStore(&problem), qPrintable(problem));
        }
        QVERIFY2(programs().isEmpty(), "the program is running already");
        const TestCa &ca = trustedAuthority ? *trustedCa : *unknownCa;
        // A server that shows what reached it, or, where the board is to be read, serves one:
        // the file is the whole answer, its length given (with -WWW the server gives none, and
        // a client under Wine was seen waiting for more until its time ran out).
        QTemporaryDir served;
        const QByteArray board = "bob: over https\r\n";
        writeFile(served.filePath("pager.txt"),
                  "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                      QByteArray::number(board.size()) + "\r\n\r\n" + board);
        QProcess server;
        server.setWorkingDirectory(served.path());
        server.setProcessChannelMode(QProcess::MergedChannels);
        QStringList args{"-oL",
                         "openssl",
                         "s_server",
                         "-accept",
                         "8443",
                         "-cert",
                         ca.serverDir() + "/cert.pem",
                         "-key",
                         ca.serverDir() + "/key.pem"};
        if (read)
            args << "-HTTP";
        server.start("stdbuf", args);
        QVERIFY(server.waitForStarted(5000));
        QByteArray seen;
        for (QDeadlineTimer d(10000); !seen.contains("ACCEPT") && !d.hasExpired();) {
            server.waitForReadyRead(200);
            seen += server.readAll();
        }
        QVERIFY2(seen.contains("ACCEPT"), seen.constData());
        const QByteArray saved = fileBytes(cfg());
        auto restore = qScopeGuard([&] {
            closeFromTheTrayMenu();
            server.kill();
            server.waitForFinished(5000);
            writeFile(cfg(), saved);
        });
        writeFile(cfg(), "Zed\r\n" + url + "\r\n0\r\n");
        if (trustedAuthority)
            startTrustingTheTestsAuthority();
        else
            startFromTheStartMenu();
        QVERIFY(!trayIcon().isEmpty());
        if (read) {
            // The board's line, new to the program, is announced.
            QVERIFY(!waitForWindow("Brevio Notify", 45000).isEmpty());
            closeFromTheTrayMenu();
            QTRY_VERIFY_WITH_TIMEOUT(programs().isEmpty(), 20000);
            QCOMPARE(fileBytes(cfg()), "Zed\r\n" + url + "\r\n1\r\n");
            return;
        }
        // The first poll's handshake, and then nothing: no request.
        for (QDeadlineTimer d(45000); !seen.contains("CIPHER is") && !d.hasExpired();) {
            server.waitForReadyRead(200);
            seen += server.readAll();
        }
        QVERIFY2(seen.contains("CIPHER is"), seen.constData());
        QTest::qWait(2000);
        seen += server.readAll();
        QVERIFY2(!seen.contains("GET "), seen.constData());
        QVERIFY(desktop->visibleWindow("Brevio Notify").isEmpty());
        closeFromTheTrayMenu();
        QTRY_VERIFY_WITH_TIMEOUT(programs().isEmpty(), 20000);
        QCOMPARE(fileBytes(cfg()), "Zed\r\n" + url + "\r\n0\r\n");
    }

    // The uninstaller removes everything it put there, and the user's settings stay.
    void uninstallLeavesTheSettings()
    {
        const QByteArray saved = fileBytes(cfg());
        wine({QDir::toNativeSeparators(programDir() + "/uninstall.exe"), "/S"});
        // NSIS's uninstaller runs a copy of itself from the temporary folder.
        QTRY_VERIFY2_WITH_TIMEOUT(!QDir(programDir()).exists(), qPrintable(leftInProgramDir()),
                                  60000);
        QVERIFY(!QFile::exists(startMenu() + "/Brevio.lnk"));
        QVERIFY(!QFile::exists(autostartShortcut()));
        QVERIFY(!wine({"reg", "query",
                       "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Brevio"})
                     .contains("DisplayName"));
        QCOMPARE(fileBytes(cfg()), saved);
    }
};

QTEST_GUILESS_MAIN(TestWine)
#include "tst_wine.moc"
