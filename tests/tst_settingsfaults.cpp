// The settings file where POSIX permissions, links and resource limits decide what may be
// written: every fault case leaves the old file whole and says why.
#include "settings/settingsfile.h"
#include "testdir.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

using brevio::IoError;
using brevio::Settings;

class TestSettingsFaults : public QObject
{
    Q_OBJECT

private:
    static mode_t modeOf(const QString &path)
    {
        struct stat st
        {
        };
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777
                                                                     : mode_t(-1);
    }

private slots:
    // Neither the file nor its folder may be written: nothing changes, not even a temporary
    // file beside it.
    void writeProtectedFileInAFolderThatMayNotBeWritten()
    {
        const int folderMode = 0555;
        WorkingDirectory dir;
        const QByteArray old("old\r\nhttp://old/\r\n3\r\n");
        writeFile(dir.file("brevio.cfg"), old);
        ::chmod(QFile::encodeName(dir.file("brevio.cfg")).constData(), 0444);
        ::chmod(QFile::encodeName(dir.path()).constData(), mode_t(folderMode));
        {
            AsOrdinaryUser user;
            Settings s;
            QVERIFY(brevio::readSettingsFile("brevio.cfg", s));
            try {
                brevio::writeSettingsFile("brevio.cfg", {"new", "http://new/", 9});
                QFAIL("writing a write-protected file succeeded");
            } catch (const IoError &e) {
                // The message names the file and its folder, so the user knows what to fix.
                QCOMPARE(e.message(),
                         QStringLiteral("brevio.cfg in %1: %2")
                             .arg(QDir::currentPath(), QString::fromLocal8Bit(strerror(EACCES))));
            }
        }
        ::chmod(QFile::encodeName(dir.path()).constData(), 0700);
        QCOMPARE(fileBytes(dir.file("brevio.cfg")), old);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"brevio.cfg"});
    }

    // Dotfile managers keep brevio.cfg as a link into their own folder: the file the link
    // points to is rewritten, and the link stays.
    void writesThroughALink()
    {
        WorkingDirectory dir;
        QVERIFY(QDir(dir.path()).mkdir("dotfiles"));
        writeFile(dir.file("dotfiles/brevio.cfg"), "old\r\nhttp://old/\r\n3\r\n");
        ::chmod(QFile::encodeName(dir.file("dotfiles/brevio.cfg")).constData(), 0644);
        QCOMPARE(::symlink("dotfiles/brevio.cfg", "brevio.cfg"), 0);
        brevio::writeSettingsFile("brevio.cfg", {"new", "http://new/", 9});
        QCOMPARE(QFileInfo(dir.file("brevio.cfg")).symLinkTarget(),
                 QFileInfo(dir.file("dotfiles/brevio.cfg")).absoluteFilePath());
        QCOMPARE(fileBytes(dir.file("dotfiles/brevio.cfg")),
                 QByteArray("new\r\nhttp://new/\r\n9\r\n"));
        QCOMPARE(modeOf(dir.file("dotfiles/brevio.cfg")), mode_t(0600));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::System), QStringList{"brevio.cfg"});
        QCOMPARE(QDir(dir.file("dotfiles")).entryList(QDir::Files), QStringList{"brevio.cfg"});
    }

    // A writable brevio.cfg in a folder the user may not write: no file can be put beside it,
    // so it is rewritten where it is.
    void folderThatMayNotBeWritten()
    {
        WorkingDirectory dir;
        writeFile(dir.file("brevio.cfg"), "old\r\nhttp://old/\r\n3\r\n");
        const QByteArray file = QFile::encodeName(dir.file("brevio.cfg"));
        ::chmod(file.constData(), 0644);
        if (::geteuid() == 0)
            QCOMPARE(::chown(file.constData(), 65534, 65534), 0);
        ::chmod(QFile::encodeName(dir.path()).constData(), 0555);
        {
            AsOrdinaryUser user;
            QVERIFY2(::faccessat(AT_FDCWD, QFile::encodeName(dir.path()).constData(), W_OK,
                                 AT_EACCESS) != 0,
                     "the folder can still be written: the case is not made");
            brevio::writeSettingsFile("brevio.cfg", {"new", "http://new/", 9});
        }
        ::chmod(QFile::encodeName(dir.path()).constData(), 0700);
        QCOMPARE(fileBytes(dir.file("brevio.cfg")), QByteArray("new\r\nhttp://new/\r\n9\r\n"));
        QCOMPARE(modeOf(dir.file("brevio.cfg")), mode_t(0600));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"brevio.cfg"});
    }

    // The base URL can carry a password: however wide the old file's permissions were, or
    // whatever the umask would give a new one, the written file is the owner's alone.
    void writtenFileIsOwnerOnly_data()
    {
        QTest::addColumn<int>("oldMode"); // -1: no file before
        QTest::newRow("new file") << -1;
        QTest::newRow("old file open to all") << 0666;
    }

    void writtenFileIsOwnerOnly()
    {
        QFETCH(int, oldMode);
        WorkingDirectory dir;
        if (oldMode >= 0) {
            writeFile(dir.file("brevio.cfg"), "old\r\nhttp://ann:pw@old/\r\n3\r\n");
            ::chmod(QFile::encodeName(dir.file("brevio.cfg")).constData(), mode_t(oldMode));
        }
        brevio::writeSettingsFile("brevio.cfg", {"new", "http://ann:pw@new/", 9});
        QCOMPARE(modeOf(dir.file("brevio.cfg")), mode_t(0600));
    }

    void failedWriteKeepsTheOldFileWhole()
    {
        WorkingDirectory dir;
        const QByteArray old("old\r\nhttp://old/\r\n3\r\n");
        writeFile(dir.file("brevio.cfg"), old);

        // A file size limit makes the write fail midway, as a full disk would.
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = 8;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        QString message;
        try {
            brevio::writeSettingsFile("brevio.cfg", {QByteArray(100, 'n'), "http://new/", 9});
        } catch (const IoError &e) {
            message = e.message();
        }
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);

        QCOMPARE(message, QStringLiteral("brevio.cfg in %1: %2")
                              .arg(QDir::currentPath(), QString::fromLocal8Bit(strerror(EFBIG))));
        QCOMPARE(fileBytes(dir.file("brevio.cfg")), old);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"brevio.cfg"});
    }
};

QTEST_GUILESS_MAIN(TestSettingsFaults)
#include "tst_settingsfaults.moc"
