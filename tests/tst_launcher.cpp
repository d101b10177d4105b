// The launcher that the desktop entry starts: it must find the same settings folder however
// the session sets the environment, and create it for the user alone.
#include "testdir.h"

#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <sys/stat.h>

class TestLauncher : public QObject
{
    Q_OBJECT

private:
    // Permission bits including setuid, setgid and sticky, without the file type. A path that
    // cannot be read gives -1, which equals no real mode, so a missing folder fails the
    // comparison.
    static int mode(const QString &path)
    {
        struct stat st
        {
        };
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    }

private slots:
    void findsTheSettingsFolder_data()
    {
        QTest::addColumn<bool>("withHome");
        QTest::addColumn<QString>("configHome"); // "-" leaves XDG_CONFIG_HOME unset
        QTest::addColumn<QString>("expected");   // below the temporary root
        QTest::newRow("no XDG_CONFIG_HOME") << true << "-"
                                            << "home/.config/brevio";
        // "@" stands for the temporary root, known only once the test runs: "@/xdg" becomes
        // root/xdg, an absolute path.
        QTest::newRow("XDG_CONFIG_HOME") << true << "@/xdg"
                                         << "xdg/brevio";
        QTest::newRow("empty is the default") << true << ""
                                              << "home/.config/brevio";
        QTest::newRow("relative is ignored") << true << "xdg"
                                             << "home/.config/brevio";
        QTest::newRow("XDG_CONFIG_HOME without HOME") << false << "@/xdg"
                                                      << "xdg/brevio";
    }
    void findsTheSettingsFolder()
    {
        QFETCH(bool, withHome);
        QFETCH(QString, configHome);
        QFETCH(QString, expected);
        QTemporaryDir root;
        // Only this folder is made beforehand. "home" and "xdg" do not exist yet, so the launcher
        // has to create the whole chain, for example home, home/.config and home/.config/brevio.
        QVERIFY(QDir(root.path()).mkpath("elsewhere"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The values of the session running the tests must go first, or the rows that leave a
        // variable unset would find the developer's own folder.
        env.remove("HOME");
        env.remove("XDG_CONFIG_HOME");
        if (withHome)
            env.insert("HOME", root.filePath("home"));
        // Unset and empty are separate cases, so an empty string is still inserted here and only
        // "-" skips it.
        if (configHome != "-")
            env.insert("XDG_CONFIG_HOME", QString(configHome).replace("@", root.path()));
        env.insert("BREVIO_STUB_OUT", root.filePath("stub.out"));
        QProcess launch;
        launch.setProcessEnvironment(env);
        // A relative XDG_CONFIG_HOME would otherwise land here.
        launch.setWorkingDirectory(root.filePath("elsewhere"));
        launch.start(QStringLiteral(BREVIO_LAUNCHER), {"-platform", "offscreen"});
        // False on a timeout of ten seconds and also when the launcher could not be started.
        QVERIFY(launch.waitForFinished(10000));
        QCOMPARE(launch.readAllStandardError(), QByteArray());
        QCOMPARE(launch.exitCode(), 0);

        // Taken only after the launch, since canonicalFilePath() returns an empty string for a
        // path that does not exist. It also resolves symbolic links in the temporary path.
        const QString folder = QFileInfo(root.filePath(expected)).canonicalFilePath();
        // Where the program ran, and Qt's own options passed on untouched.
        QCOMPARE(fileBytes(root.filePath("stub.out")),
                 folder.toUtf8() + "\n-platform\noffscreen\n");
        QCOMPARE(mode(folder), 0700);
        // A missing base folder is created for the user alone as well.
        QCOMPARE(mode(QFileInfo(folder).path()), 0700);
        // The relative value "xdg" would show up here as elsewhere/xdg.
        QCOMPARE(
            QDir(root.filePath("elsewhere")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
            QStringList());
    }

    void leavesAnExistingFolderAsItIs()
    {
        QTemporaryDir root;
        const QString folder = root.filePath("xdg/brevio");
        QVERIFY(QDir().mkpath(folder));
        // 0750 differs from the 0700 given to new folders, so a launcher that reset the mode would
        // be noticed. Set with chmod because the mode mkpath gives depends on the umask.
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0750) == 0);
        writeFile(folder + "/brevio.cfg", "ann\r\nhttp://127.0.0.1:1/\r\n3\r\n");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", root.filePath("xdg"));
        env.insert("BREVIO_STUB_OUT", root.filePath("stub.out"));
        QProcess launch;
        launch.setProcessEnvironment(env);
        launch.start(QStringLiteral(BREVIO_LAUNCHER), {});
        QVERIFY(launch.waitForFinished(10000));
        QCOMPARE(launch.exitCode(), 0);
        QCOMPARE(fileBytes(root.filePath("stub.out")),
                 QFileInfo(folder).canonicalFilePath().toUtf8() + "\n");
        QCOMPARE(mode(folder), 0750);
        // Compared byte for byte, CRLF line ends included.
        QCOMPARE(fileBytes(folder + "/brevio.cfg"), "ann\r\nhttp://127.0.0.1:1/\r\n3\r\n");
    }

    void refusesWhatItCannotUse_data()
    {
        QTest::addColumn<bool>("withHome");
        QTest::addColumn<bool>("folderIsAFile");
        QTest::newRow("neither HOME nor XDG_CONFIG_HOME") << false << false;
        QTest::newRow("the folder's name taken by a file") << true << true;
    }
    void refusesWhatItCannotUse()
    {
        QFETCH(bool, withHome);
        QFETCH(bool, folderIsAFile);
        QTemporaryDir root;
        // The base folder exists in both rows, so in the second one only the file at
        // home/.config/brevio stands in the way.
        QVERIFY(QDir(root.path()).mkpath("home/.config"));
        if (folderIsAFile)
            writeFile(root.filePath("home/.config/brevio"), "");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("HOME");
        env.remove("XDG_CONFIG_HOME");
        if (withHome)
            env.insert("HOME", root.filePath("home"));
        env.insert("BREVIO_STUB_OUT", root.filePath("stub.out"));
        QProcess launch;
        launch.setProcessEnvironment(env);
        launch.setWorkingDirectory(root.path());
        launch.start(QStringLiteral(BREVIO_LAUNCHER), {});
        QVERIFY(launch.waitForFinished(10000));
        QVERIFY(launch.exitCode() != 0);
        QVERIFY(!launch.readAllStandardError().isEmpty());
        // The program never ran, so it cannot have made a settings file somewhere else.
        QVERIFY(!QFile::exists(root.filePath("stub.out")));
    }
};

// Runs with a QCoreApplication, so the test itself needs no display.
QTEST_GUILESS_MAIN(TestLauncher)
#include "tst_launcher.moc"
