// The Debian package as a user gets it: built by scripts/package, installed into this machine
// with apt-get (and purged again at the end), checked with Debian's own tools, then started
// the ways a desktop starts it (the menu, autostart, a terminal) on Xvfb with a tray.
#include "desktop.h"
#include "phpboard.h"
#include "testdir.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QString Entry = QStringLiteral("/usr/share/applications/io.github.brevio.Brevio.desktop");
const QString Metainfo = QStringLiteral("/usr/share/metainfo/io.github.brevio.Brevio.metainfo.xml");
const QString Launcher = QStringLiteral("/usr/libexec/brevio/brevio-launch");
const QString MainWindow = QStringLiteral(" Brevio by Tamrik");

struct Result
{
    int code = -1;
    QByteArray out;
    QByteArray err;
};

Result run(const QString &program, const QStringList &args, int timeout = 120000,
           const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(),
           const QString &directory = {})
{
    QProcess p;
    p.setProcessEnvironment(env);
    if (!directory.isEmpty())
        p.setWorkingDirectory(directory);
    p.start(program, args);
    Result r;
    if (!p.waitForFinished(timeout)) {
        p.kill();
        p.waitForFinished(5000);
        r.err = program.toUtf8() + " did not finish: " + p.errorString().toUtf8();
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

Result asRoot(const QString &program, const QStringList &args, int timeout = 900000)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DEBIAN_FRONTEND", "noninteractive");
    if (::geteuid() == 0)
        return run(program, args, timeout, env);
    return run("sudo", QStringList{"-n", "--preserve-env=DEBIAN_FRONTEND", program} + args, timeout,
               env);
}

int mode(const QString &path)
{
    struct stat st
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// The tags a Debian tool reported, one per line as "E tag" (its letter and the tag's name).
QStringList tags(const QByteArray &output, const QString &pattern)
{
    QStringList found;
    const QRegularExpression line(pattern, QRegularExpression::MultilineOption);
    for (auto m = line.globalMatch(QString::fromUtf8(output)); m.hasNext();) {
        const auto hit = m.next();
        found << hit.captured(1) + " " + hit.captured(2);
    }
    return found;
}

} // namespace

class TestPackage : public QObject
{
    Q_OBJECT

private:
    QString deb;
    bool installedHere = false;
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<PhpBoard> board;
    std::unique_ptr<QTemporaryDir> root;
    QProcessEnvironment session;

    QString home() const { return root->filePath("home"); }
    QString configHome() const { return root->filePath("config"); }
    QString elsewhere() const { return root->filePath("elsewhere"); }
    QString settingsFolder() const { return configHome() + "/brevio"; }
    QString cfg() const { return settingsFolder() + "/brevio.cfg"; }

    // The program's copies now running. A copy started through gio or the launcher is not our
    // child, but as the subreaper we inherit it, so these are copies this test started.
    static QList<pid_t> running()
    {
        QList<pid_t> pids;
        for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
            bool number = false;
            const pid_t pid = entry.toInt(&number);
            if (!number)
                continue;
            // "pid (comm) state ppid ..."
            const QByteArray stat = fileBytes("/proc/" + entry + "/stat");
            const qsizetype open = stat.indexOf('('), close = stat.lastIndexOf(')');
            if (open < 0 || close < open || stat.mid(open + 1, close - open - 1) != "brevio")
                continue;
            const QList<QByteArray> rest = stat.mid(close + 2).split(' ');
            if (rest.size() > 1 && rest[0] != "Z" && rest[1].toInt() == ::getpid())
                pids << pid;
        }
        return pids;
    }
    // Waits for a copy to end and collects it; its exit code, or -1.
    static int ended(pid_t pid, int timeout = 10000)
    {
        for (QDeadlineTimer deadline(timeout); !deadline.hasExpired(); QTest::qWait(50)) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return -1;
    }
    void endAll()
    {
        for (pid_t pid : running()) {
            ::kill(pid, SIGKILL);
            ended(pid, 5000);
        }
    }

    // Starts a desktop entry as a menu does (gio launch), from the given working directory.
    void launch(const QString &entry, const QString &directory)
    {
        const Result r = run("gio", {"launch", entry}, 30000, session, directory);
        QVERIFY2(r.code == 0, r.err.constData());
    }
    QString waitForTrayIcon()
    {
        QString icon;
        for (QDeadlineTimer d(15000); icon.isEmpty() && !d.hasExpired(); QTest::qWait(50))
            icon = desktop->trayIcon();
        return icon;
    }
    void answer(const QString &caption, const QString &text)
    {
        QString ask;
        QTRY_VERIFY_WITH_TIMEOUT(!(ask = desktop->visibleWindow(caption)).isEmpty(), 15000);
        desktop->xdotool({"windowfocus", "--sync", ask});
        desktop->xdotool({"key", "ctrl+a"});
        desktop->xdotool({"type", "--delay", "10", text});
        desktop->xdotool({"key", "Return"});
    }
    // Right-click the tray icon and choose "close" with the keyboard.
    void quitFromTheMenu(const QString &icon, pid_t pid)
    {
        desktop->xdotool({"mousemove", "--window", icon, "8", "8", "click", "3"});
        QTest::qWait(500);
        desktop->xdotool({"key", "Down", "Down", "Return"});
        QCOMPARE(ended(pid), 0);
    }
    // Every brevio.cfg below the temporary home, config and working folders.
    QStringList settingsFiles() const
    {
        QStringList found;
        QDirIterator it(root->path(), {"brevio.cfg"}, QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            found << it.next();
        return found;
    }

private slots:
    void initTestCase()
    {
        for (const char *tool : {"dpkg-buildpackage", "apt-get", "lintian", "desktop-file-validate",
                                 "appstreamcli", "gio", "Xvfb", "trayer", "xdotool", "php"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(
                    QStringLiteral("%1 is not installed (scripts/test installs it)").arg(tool)));
        if (::geteuid() != 0 && run("sudo", {"-n", "true"}).code != 0)
            QSKIP("installing the package needs root or sudo without a password");
        QVERIFY(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);

        QElapsedTimer took;
        took.start();
        QProcess build;
        build.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        build.start(QStringLiteral(BREVIO_SOURCE_DIR "/scripts/package"), {});
        QVERIFY(build.waitForFinished(1800000));
        QCOMPARE(build.exitCode(), 0);
        deb = QString::fromUtf8(build.readAllStandardOutput()).trimmed().split('\n').last();
        qInfo("built %s in %lld s", qPrintable(deb), took.elapsed() / 1000);
        QVERIFY2(QFile::exists(deb), qPrintable(deb));

        const Result before = run("dpkg-query", {"-W", "-f=${Status}", "brevio"});
        const bool wasInstalled = before.out.contains("install ok installed");
        took.restart();
        // No Recommends: the test needs neither, and should not leave them behind.
        const Result install = asRoot("apt-get", {"-o", "DPkg::Lock::Timeout=600", "install", "-y",
                                                  "-q", "--no-install-recommends", deb});
        QVERIFY2(install.code == 0, install.out.right(3000) + install.err.right(3000));
        installedHere = !wasInstalled;
        qInfo("installed in %lld s", took.elapsed() / 1000);
    }
    void cleanupTestCase()
    {
        endAll();
        if (installedHere) {
            const Result purge =
                asRoot("apt-get", {"-o", "DPkg::Lock::Timeout=600", "purge", "-y", "-q", "brevio"});
            QVERIFY2(purge.code == 0, purge.out.right(3000) + purge.err.right(3000));
        }
    }

    void controlFields_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("wanted");
        QTest::newRow("version") << "Version"
                                 << "^" BREVIO_VERSION "$";
        // Computed from the program's libraries.
        QTest::newRow("libcurl") << "Depends"
                                 << "\\blibcurl4 \\(>= ";
        QTest::newRow("Qt widgets") << "Depends"
                                    << "\\blibqt6widgets6 \\(>= ";
        // Loaded at run time, so no library dependency names it: without it no window opens.
        QTest::newRow("Qt's X11 plugin") << "Depends"
                                         << "\\bqt6-qpa-plugins\\b";
        QTest::newRow("the font the layout fits") << "Recommends"
                                                  << "\\bfonts-liberation\\b";
        QTest::newRow("Wayland") << "Recommends"
                                 << "\\bqt6-wayland\\b";
    }
    void controlFields()
    {
        QFETCH(QString, field);
        QFETCH(QString, wanted);
        const Result r = run("dpkg-deb", {"--field", deb, field});
        QCOMPARE(r.code, 0);
        const QString value = QString::fromUtf8(r.out).trimmed();
        QVERIFY2(value.contains(QRegularExpression(wanted)), qPrintable(field + ": " + value));
    }

    void packageFileName()
    {
        const QString arch = QString::fromUtf8(run("dpkg", {"--print-architecture"}).out).trimmed();
        QCOMPARE(QFileInfo(deb).fileName(), "brevio_" BREVIO_VERSION "_" + arch + ".deb");
    }

    void lintianFindsNothingToFix()
    {
        const Result r =
            run("lintian", {"--fail-on", "error,warning", "--display-info", deb}, 600000);
        const QStringList found = tags(r.out, "^([EWIXP]): brevio[^:]*: (\\S+)");
        for (const QString &tag : found)
            qInfo("lintian: %s", qPrintable(tag));
        QVERIFY2(r.code == 0, r.out.constData());
        // The informational tags docs/linux.md lists; a new one belongs there or gets fixed.
        // hardening-no-fortify-functions: the program is built with _FORTIFY_SOURCE, but the
        // only fortifiable call it makes is memcpy, which lintian does not count.
        for (const QString &tag : found)
            QVERIFY2(tag == "I hardening-no-fortify-functions", qPrintable(tag));
    }

    void installedFiles_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("program") << "/usr/bin/brevio";
        QTest::newRow("launcher") << Launcher;
        QTest::newRow("desktop entry") << Entry;
        QTest::newRow("metainfo") << Metainfo;
        QTest::newRow("man page") << "/usr/share/man/man1/brevio.1.gz";
        QTest::newRow("copyright") << "/usr/share/doc/brevio/copyright";
        QTest::newRow("changelog") << "/usr/share/doc/brevio/changelog.gz";
        for (int size : {16, 22, 24, 32, 48, 64, 128})
            QTest::addRow("icon %d", size)
                << QStringLiteral("/usr/share/icons/hicolor/%1x%1/apps/io.github.brevio.Brevio.png")
                       .arg(size);
        QTest::newRow("scalable icon")
            << "/usr/share/icons/hicolor/scalable/apps/io.github.brevio.Brevio.svg";
    }
    void installedFiles()
    {
        QFETCH(QString, path);
        QVERIFY2(QFile::exists(path), qPrintable(path));
        const Result owner = run("dpkg", {"-S", path});
        QVERIFY2(owner.out.startsWith("brevio: "), owner.out.constData());
    }

    void copyrightIsMachineReadableMit()
    {
        const QByteArray copyright = fileBytes("/usr/share/doc/brevio/copyright");
        QVERIFY(copyright.startsWith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
        QVERIFY(copyright.contains("\nCopyright: 2026 The Brevio developers\nLicense: MIT\n"));
        QVERIFY(copyright.contains("\nLicense: MIT\n Permission is hereby granted"));
    }

    // Those who host a board get the bundled server as it is in the source, file for file.
    void shipsTheWholeBoard()
    {
        const QString source = QStringLiteral(BREVIO_SOURCE_DIR "/board");
        const QString installed = QStringLiteral("/usr/share/brevio/board");
        QStringList expected, shipped;
        for (QDirIterator it(source, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
             it.hasNext();) {
            const QString rel = QDir(source).relativeFilePath(it.next());
            // What scripts/board and scripts/run leave in the source folder.
            if (!rel.startsWith("data/") && rel != "server.log")
                expected << rel;
        }
        for (QDirIterator it(installed, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
             it.hasNext();)
            shipped << QDir(installed).relativeFilePath(it.next());
        expected.sort();
        shipped.sort();
        QCOMPARE(shipped, expected);
        QVERIFY(!expected.isEmpty());
        for (const QString &rel : expected)
            QVERIFY2(fileBytes(source + "/" + rel) == fileBytes(installed + "/" + rel),
                     qPrintable(rel));
    }

    void desktopEntryIsValidAndStartsTheLauncher()
    {
        const Result r = run("desktop-file-validate", {Entry});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out + r.err, QByteArray());
        QVERIFY(fileBytes(Entry).contains("\nExec=" + Launcher.toUtf8() + "\n"));
    }

    void metainfoIsValid()
    {
        const Result r = run("appstreamcli", {"validate", "--pedantic", "--no-net", Metainfo});
        QVERIFY2(r.code == 0, r.out.constData());
        // What is left: the application id has been io.github.brevio.Brevio (capital B) from
        // the start, and Debian 12's AppStream does not know the developer tag yet.
        QStringList found = tags(r.out, "^([EWIP]): [^:]+(?::\\d+)?: (\\S+)");
        found.sort();
        QCOMPARE(found, QStringList({"I unknown-tag", "P cid-contains-uppercase-letter"}));
        const QByteArray xml = fileBytes(Metainfo);
        QVERIFY(xml.contains("<project_license>MIT</project_license>"));
        QVERIFY(xml.contains("<binary>brevio</binary>"));
        QVERIFY(xml.contains("<release version=\"" BREVIO_VERSION "\""));
    }

    void menuAutostartAndTerminalShareOneCopy()
    {
        desktop = std::make_unique<Desktop>(true);
        QVERIFY2(desktop->ready(), qPrintable(desktop->problem()));
        board = std::make_unique<PhpBoard>();
        QVERIFY(board->started());
        board->setBoard("carol: the new build is out\r\nbob: lunch at noon?\r\n"
                        "ann: good morning, everyone\r\n");
        root = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir(root->path()).mkpath("home") && QDir(root->path()).mkpath("elsewhere") &&
                QDir(root->path()).mkpath("runtime"));
        QVERIFY(::chmod(QFile::encodeName(root->filePath("runtime")).constData(), 0700) == 0);
        session = desktop->env();
        session.insert("HOME", home());
        session.insert("XDG_CONFIG_HOME", configHome());
        session.insert("XDG_RUNTIME_DIR", root->filePath("runtime"));
        // No session bus: the tray is trayer's, and nothing may reach the machine's own bus.
        session.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root->filePath("no-bus"));

        // From the menu, while the file manager (or whatever started it) sits elsewhere.
        launch(Entry, elsewhere());
        answer("Brevio Configuration (step 1/2)", "Ann");
        answer("Brevio Configuration (step 2/2)", QString::fromLatin1(board->baseUrl()));
        QTRY_COMPARE_WITH_TIMEOUT(fileBytes(cfg()), "Ann\r\n" + board->baseUrl() + "\r\n0\r\n",
                                  10000);
        QCOMPARE(mode(cfg()), 0600);
        QCOMPARE(mode(settingsFolder()), 0700);
        QCOMPARE(settingsFiles(), QStringList{cfg()});
        const QString icon = waitForTrayIcon();
        QVERIFY(!icon.isEmpty());
        const QList<pid_t> copies = running();
        QCOMPARE(copies.size(), 1);
        const pid_t first = copies.first();

        // From a terminal, through the launcher: the running copy shows its window.
        const Result terminal = run(Launcher, {}, 15000, session, elsewhere());
        QCOMPARE(terminal.code, 0);
        QString main;
        QTRY_VERIFY_WITH_TIMEOUT(!(main = desktop->visibleWindow(MainWindow)).isEmpty(), 10000);
        QCOMPARE(running(), QList<pid_t>{first});
        desktop->closeBox(main);
        QTRY_VERIFY_WITH_TIMEOUT(desktop->visibleWindow(MainWindow).isEmpty(), 5000);

        // Autostart enabled as the README says, and started as a session starts it: from the
        // copy of the entry, in the home folder.
        const Result enable = run("sh",
                                  {"-c", "mkdir -p \"$XDG_CONFIG_HOME/autostart\" && cp " + Entry +
                                             " \"$XDG_CONFIG_HOME/autostart/\""},
                                  10000, session);
        QCOMPARE(enable.code, 0);
        const QString autostart = configHome() + "/autostart/io.github.brevio.Brevio.desktop";
        launch(autostart, home());
        QTRY_VERIFY_WITH_TIMEOUT(!desktop->visibleWindow(MainWindow).isEmpty(), 10000);
        // The running copy shows its window before it answers: the copy that asked may still
        // be on its way out.
        QTRY_COMPARE_WITH_TIMEOUT(running(), QList<pid_t>{first}, 10000);

        QTRY_VERIFY_WITH_TIMEOUT(board->log().contains("GET /pager.txt"), 10000);
        quitFromTheMenu(icon, first);
        QCOMPARE(fileBytes(cfg()), "Ann\r\n" + board->baseUrl() + "\r\n3\r\n");

        // At the next login autostart alone starts it: the same settings, no questions.
        launch(autostart, home());
        const QString again = waitForTrayIcon();
        QVERIFY(!again.isEmpty());
        const QList<pid_t> next = running();
        QCOMPARE(next.size(), 1);
        QVERIFY(desktop->visibleWindow("Brevio Configuration (step 1/2)").isEmpty());
        QCOMPARE(settingsFiles(), QStringList{cfg()});
        quitFromTheMenu(again, next.first());
        QCOMPARE(fileBytes(cfg()), "Ann\r\n" + board->baseUrl() + "\r\n3\r\n");
    }

    void cleanup()
    {
        endAll();
        board.reset();
        desktop.reset();
    }
};

QTEST_GUILESS_MAIN(TestPackage)
#include "tst_package.moc"
