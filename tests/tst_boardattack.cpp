#include "deployment.h"
#include "httpprobe.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <map>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// The board as an attacker tries it, on the deployments scripts/board starts: the web server's
// user planting links for root to follow, visitors posting under names that read as a member's,
// passwords that bcrypt would cut short.
namespace {

const QString Root = QStringLiteral(BREVIO_SOURCE_DIR);
const QStringList Servers{"builtin", "nginx", "apache", "pgsql2"};
// The file backend's deployments: where the web server's user owns the data folder.
const QStringList FileServers{"builtin", "nginx", "apache"};
const QByteArray WebUser = "www-data";
// bcrypt's whole reach: a password of exactly 72 bytes is the longest admin.php takes.
const QByteArray Long(72, 'p');
const QList<QPair<QByteArray, QByteArray>> Users{
    {"ann", "annpass"}, {"mia", "miapass"}, {"max", Long}};
// The served board holds two entries, so that every post pushes one into the archive.
constexpr int Cap = 2;
const QByteArray TwoEntries = "b: 2\r\na: 1\r\n";

QByteArray postUrl(const QByteArray &base, const QByteArray &name, const QByteArray &text = "x")
{
    return base + "pager.php?name=" + QUrl::toPercentEncoding("(9:05:07) " + name) +
           "&text=" + QUrl::toPercentEncoding(text);
}

// HTTP Basic written by hand: libcurl's own would end the password at a NUL.
QByteArray basic(const QByteArray &credentials)
{
    return "Authorization: Basic " + credentials.toBase64();
}

struct Run
{
    int code = -1;
    QByteArray out;
    QByteArray err;
};

Run run(const QString &program, const QStringList &args, const QByteArray &input = {},
        const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    p.write(input);
    p.closeWriteChannel();
    Run r;
    if (p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit)
        r.code = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// admin.php run by whoever runs the test (root, for the cases that need it) on the data folder.
Run admin(const QString &dir, const QStringList &args, const QByteArray &input = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("BREVIO_BOARD_DIR", dir);
    env.insert("BREVIO_BOARD_CAP", QString::number(Cap));
    env.remove("BREVIO_BOARD_DSN");
    return run("php", QStringList{Root + "/board/admin.php"} + args, input, env);
}

// What the web server's user does: a process of its own, with its own groups only.
Run asWebUser(const QStringList &argv)
{
    return run("setpriv", QStringList{"--reuid=" + WebUser, "--regid=" + WebUser, "--clear-groups",
                                      "--"} +
                              argv);
}

uid_t webUid()
{
    const passwd *pw = ::getpwnam(WebUser.constData());
    return pw ? pw->pw_uid : uid_t(-1);
}

struct stat lstatOf(const QString &path)
{
    struct stat st{};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        st.st_ino = 0;
    return st;
}

QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The Uid: line of /proc/PID/status: real, effective, saved and file system user.
QList<QByteArray> uidsOf(qint64 pid)
{
    for (const QByteArray &line : contents(QStringLiteral("/proc/%1/status").arg(pid)).split('\n'))
        if (line.startsWith("Uid:"))
            return line.mid(4).simplified().split(' ');
    return {};
}

// The processes of a process group (a server and its workers).
QList<qint64> groupMembers(qint64 group)
{
    QList<qint64> pids;
    for (const QString &name : QDir("/proc").entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = name.toLongLong(&number);
        if (!number)
            continue;
        // pid (comm) state ppid pgrp ...: comm may hold spaces and parentheses.
        const QByteArray stat = contents("/proc/" + name + "/stat");
        const QList<QByteArray> rest = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (rest.size() > 2 && rest[2].toLongLong() == group)
            pids << pid;
    }
    return pids;
}

} // namespace

class TestBoardAttack : public QObject
{
    Q_OBJECT

    // Whether the server's packages are there; the test is skipped if not.
    static bool installed(const QString &server)
    {
        QString missing;
        if (Deployment::available(server, &missing))
            return true;
        QTest::qSkip(qPrintable(missing + " is missing (scripts/test installs it)"), __FILE__,
                     __LINE__);
        return false;
    }
    // The deployment once scripts/board has started it; the test fails if it did not.
    static Deployment *up(Deployment *d)
    {
        if (d->started())
            return d;
        QTest::qFail("scripts/board did not start the deployment", __FILE__, __LINE__);
        return nullptr;
    }

    // One board per server with users and visitors allowed to post, started together.
    std::map<QString, std::unique_ptr<Deployment>> deployments_;
    std::map<QString, std::unique_ptr<Deployment>> openDeployments_;
    QTemporaryDir scratch_;

    Deployment *deployment(const QString &server)
    {
        if (!installed(server))
            return nullptr;
        if (deployments_.empty())
            for (const QString &s : Servers)
                if (Deployment::available(s)) {
                    DeploymentOptions o;
                    o.cap = Cap;
                    o.access = "read-write";
                    o.users = Users;
                    deployments_[s] = std::make_unique<Deployment>(s, o);
                }
        return up(deployments_[server].get());
    }

    // One board per server without users, open to all, for what only an open board does.
    Deployment *openDeployment(const QString &server)
    {
        if (!installed(server))
            return nullptr;
        std::unique_ptr<Deployment> &d = openDeployments_[server];
        if (!d) {
            DeploymentOptions o;
            o.cap = Cap;
            d = std::make_unique<Deployment>(server, o);
        }
        return up(d.get());
    }

    static void serverRows(const QStringList &servers)
    {
        QTest::addColumn<QString>("server");
        for (const QString &s : servers)
            QTest::newRow(qPrintable(s)) << s;
    }

    // A folder of the test's own that the web server's user may pass through but not write.
    QString victims()
    {
        const QString dir = scratch_.filePath("victims");
        QDir().mkpath(dir);
        ::chmod(QFile::encodeName(scratch_.path()).constData(), 0755);
        ::chmod(QFile::encodeName(dir).constData(), 0755);
        return dir;
    }

private slots:
    void cleanupTestCase()
    {
        for (auto *all : {&deployments_, &openDeployments_}) {
            for (auto &[server, d] : *all)
                d->requestStop();
            all->clear();
        }
    }

    // The web server's user plants a link in the data folder to a file of root's (or to a name
    // root would make), then a visitor posts (which archives an entry), someone fails to sign
    // in (which spends a token) and root runs admin.php (import, user add and remove): the
    // file behind the link stays as it was, root's, and nothing is made where a dangling link
    // points. Whatever works in the folder works as the web server's user: every plain file
    // there is that user's. A post through a link the board has to read or append to is
    // refused (500) rather than followed; one the board replaces by a rename just goes.
    void plantedLinksLeadNowhere_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("dangling");
        QTest::addColumn<long>("postStatus");
        const QString month =
            "pager.archive-" + QDateTime::currentDateTimeUtc().toString("yyyy-MM");
        const struct
        {
            QString name;
            bool dangling;
            long status;
        } rows[] = {{"pager.victim", false, 200},       {"pager.stamp", false, 200},
                    {"pager.stamp", true, 200},         {month, false, 500},
                    {month, true, 500},                 {"pager.lock", false, 500},
                    {"pager.lock", true, 500},          {"pager.users", false, 500},
                    {"pager.limits-signin", false, 200}, {"pager.txt", false, 500},
                    {"pager.txt.gz", false, 200},       {".pager-leftover", false, 200}};
        for (const QString &s : FileServers)
            for (const auto &row : rows)
                QTest::addRow("%s: %s -> %s", qPrintable(s), qPrintable(row.name),
                              row.dangling ? "nowhere" : "root's file")
                    << s << row.name << row.dangling << row.status;
    }
    void plantedLinksLeadNowhere()
    {
        QFETCH(QString, server);
        QFETCH(QString, name);
        QFETCH(bool, dangling);
        QFETCH(long, postStatus);
        if (::geteuid() != 0)
            QSKIP("only root can be the victim here");
        Deployment *d = deployment(server);
        if (!d)
            return;
        const QString data = d->dataDir();
        QVERIFY(d->setBoard(TwoEntries));
        const QString target = victims() + "/" + QString(name).replace('.', '-');
        QFile::remove(target);
        if (!dangling) {
            QFile f(target);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("root's own\n");
            f.close();
            QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        }
        const struct stat before = lstatOf(target);
        const QString link = data + "/" + name;
        // The file the link replaces (the users, above all) comes back afterwards, under a name
        // the board does not look at meanwhile.
        const QString kept = data + "/kept";
        QFile::remove(kept);
        QFile::rename(link, kept);
        QCOMPARE(asWebUser({"ln", "-sn", target, link}).code, 0);

        const Probe posted = probe(postUrl(d->baseUrl(), "zed"));
        QCOMPARE(posted.status, postStatus);
        probe(d->baseUrl() + "pager.txt", {basic("ann:wrong")});
        admin(data, {"import"}, TwoEntries);
        admin(data, {"user", "add", "zoe"}, "zoepass\n");
        admin(data, {"user", "remove", "zoe"});

        const struct stat after = lstatOf(target);
        if (dangling) {
            QVERIFY2(after.st_ino == 0, qPrintable(target + " was made"));
        } else {
            QCOMPARE(contents(target), QByteArray("root's own\n"));
            QCOMPARE(after.st_uid, uid_t(0));
            QCOMPARE(after.st_gid, gid_t(0));
            QCOMPARE(after.st_mode, before.st_mode);
            QCOMPARE(after.st_ino, before.st_ino);
        }
        for (const QFileInfo &file : QDir(data).entryInfoList(QDir::Files | QDir::Hidden |
                                                              QDir::System | QDir::NoDotAndDotDot)) {
            const struct stat st = lstatOf(file.filePath());
            QVERIFY2(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode), qPrintable(file.filePath()));
            QVERIFY2(st.st_uid == webUid(), qPrintable(file.filePath()));
        }

        // Without the link the board goes on as before.
        QFile::remove(link);
        QFile::rename(kept, link);
        QVERIFY(d->setBoard(TwoEntries));
        QCOMPARE(probe(postUrl(d->baseUrl(), "zed", "again")).status, 200L);
        QCOMPARE(d->board(), "(9:05:07) zed: again\r\nb: 2\r\n");
    }

    // The web server's user puts a link in place of the board's file, to a file that user may
    // read (another application's secrets on the same host): readers get the board or an
    // error, never what the link points at. nginx serves the board's files itself, the open
    // board's and, once PHP has let a reader in, the closed one's.
    void aLinkInPlaceOfTheBoardIsNotServed_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("withUsers");
        QTest::addColumn<QString>("name");
        for (const QString &s : FileServers)
            for (const bool withUsers : {true, false})
                for (const char *name : {"pager.txt", "pager.txt.gz"})
                    QTest::addRow("%s, %s: %s", qPrintable(s), withUsers ? "users" : "open", name)
                        << s << withUsers << QString(name);
    }
    void aLinkInPlaceOfTheBoardIsNotServed()
    {
        QFETCH(QString, server);
        QFETCH(bool, withUsers);
        QFETCH(QString, name);
        if (::geteuid() != 0)
            QSKIP("the web server's user is another user only when started by root");
        Deployment *d = withUsers ? deployment(server) : openDeployment(server);
        if (!d)
            return;
        const QByteArray secret = "the other application's password\n";
        const QString target = victims() + "/secret";
        QFile f(target);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(secret);
        f.close();
        QCOMPARE(::chown(QFile::encodeName(target).constData(), webUid(), gid_t(-1)), 0);
        QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        const QString link = d->dataDir() + "/" + name;
        QVERIFY(d->setBoard(TwoEntries));
        QCOMPARE(asWebUser({"ln", "-sfn", target, link}).code, 0);
        const auto restore = qScopeGuard([&] {
            QFile::remove(link);
            d->setBoard(TwoEntries);
        });

        for (const QByteArray &encoding : {QByteArray(), QByteArray("Accept-Encoding: gzip")}) {
            const Probe read = probe(d->baseUrl() + "pager.txt",
                                     encoding.isEmpty() ? QList<QByteArray>{}
                                                        : QList<QByteArray>{encoding});
            QVERIFY2(!read.body.contains(secret.trimmed()), read.body.constData());
            // Either the board itself (a compressed copy that is a link is just not taken) or
            // an error, never a board that is not this one.
            if (read.status == 200)
                QVERIFY2(read.body == TwoEntries || gunzip(read.body) == TwoEntries,
                         read.body.constData());
            else
                QVERIFY2(read.status >= 500 || read.status == 403, qPrintable(QString::number(read.status)));
        }
    }

    // No PHP as root: started by root, every deployment's PHP writes the board as the web
    // server's user, and PHP's built-in server (each of its workers) is that user through and
    // through, real, effective and saved.
    void phpRunsAsTheWebServersUser_data() { serverRows(FileServers); }
    void phpRunsAsTheWebServersUser()
    {
        QFETCH(QString, server);
        if (::geteuid() != 0)
            QSKIP("the servers change user only when started by root");
        Deployment *d = deployment(server);
        if (!d)
            return;
        QFile::remove(d->dataDir() + "/pager.txt");
        QCOMPARE(probe(postUrl(d->baseUrl(), "zed")).status, 200L);
        QCOMPARE(lstatOf(d->dataDir() + "/pager.txt").st_uid, webUid());
        if (server != "builtin")
            return;
        const QList<qint64> pids = groupMembers(d->serverPid("php -S"));
        QVERIFY(!pids.isEmpty());
        const QByteArray uid = QByteArray::number(webUid());
        for (const qint64 pid : pids)
            QCOMPARE(uidsOf(pid), (QList<QByteArray>{uid, uid, uid, uid}));
    }

    // admin.php run by root: in the web server's folder it works as that user (what it makes
    // is that user's); in root's own folder as root; a folder given as a link, one whose owner
    // root cannot become, and one of root's that others may write are refused, saying what to
    // do.
    void adminRunByRoot_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("says");
        QTest::addColumn<qint64>("owner"); // of pager.txt; -1: the web server's user
        QTest::newRow("the web server's") << "web" << 0 << QByteArray() << qint64(-1);
        QTest::newRow("root's") << "root" << 0 << QByteArray() << qint64(0);
        QTest::newRow("a link to the web server's")
            << "link" << 1 << QByteArray("is not a folder (a link to one is not taken") << qint64(0);
        QTest::newRow("an owner without an account")
            << "stranger" << 1 << QByteArray("run admin.php as #54321") << qint64(0);
        QTest::newRow("root's, open to all")
            << "open" << 1 << QByteArray("PHP runs as root here, in a folder others may write") << qint64(0);
    }
    void adminRunByRoot()
    {
        QFETCH(QString, folder);
        QFETCH(int, code);
        QFETCH(QByteArray, says);
        QFETCH(qint64, owner);
        if (::geteuid() != 0)
            QSKIP("only root changes user");
        const QString dir = victims() + "/admin-" + folder;
        QDir(dir).removeRecursively();
        QFile::remove(dir);
        const QString web = victims() + "/admin-web-target";
        QDir(web).removeRecursively();
        QVERIFY(QDir().mkpath(web));
        const QByteArray path = QFile::encodeName(dir);
        if (folder == "link") {
            QVERIFY(::chown(QFile::encodeName(web).constData(), webUid(), webUid()) == 0);
            QVERIFY(QFile::link(web, dir));
        } else {
            QVERIFY(QDir().mkpath(dir));
            const uid_t uid = folder == "web" ? webUid() : folder == "stranger" ? 54321 : 0;
            QVERIFY(::chown(path.constData(), uid, uid) == 0);
            ::chmod(path.constData(), folder == "open" ? 0777 : 0755);
        }
        const Run setup = admin(dir, {"setup"});
        QCOMPARE(setup.code, code);
        QVERIFY2(setup.err.contains(says), setup.err.constData());
        if (code != 0) {
            QVERIFY(QDir(web).isEmpty());
            QCOMPARE(lstatOf(dir + "/pager.txt").st_ino, ino_t(0));
            return;
        }
        QCOMPARE(admin(dir, {"user", "add", "zoe"}, "zoepass\n").code, 0);
        const uid_t expected = owner < 0 ? webUid() : uid_t(owner);
        for (const char *name : {"pager.txt", "pager.txt.gz", "pager.users", "pager.lock"})
            QCOMPARE(lstatOf(dir + "/" + name).st_uid, expected);
        QCOMPARE(admin(dir, {"user", "list"}).out, QByteArray("zoe\n"));
    }

    // A name that holds ": " would show as someone else's line (readers take what stands
    // before the first ": " as the poster): 400. A visitor's name that reads as a member's
    // once normalised (no-break and zero-width spaces, case, full-width letters), reordered by
    // a bidirectional control, or made of look-alike letters of another script: 403. Names of
    // ordinary letters of one script pass, whatever the script; a member posts as themselves.
    void namesThatReadAsAMembersAreRefused_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("user"); // signed in as Users[user]; -1 a visitor
        QTest::addColumn<long>("status");
        const struct
        {
            const char *what;
            QByteArray name;
            int user;
            long status;
        } rows[] = {
            {"a stamp and a member's line", "(9:05:07) ann: I quit", -1, 400},
            {"a member's line", "ann: I quit", 0, 400},
            {"a no-break space after a colon", "ann:\xC2\xA0I quit", -1, 400},
            {"a look-alike colon", "ann\xE2\x88\xB6 I quit", -1, 400},
            {"a full-width colon", "ann\xEF\xBC\x9A I quit", -1, 400},
            {"a member's name", "ann", -1, 403},
            {"in capitals", "ANN", -1, 403},
            {"a no-break space", "ann\xC2\xA0", -1, 403},
            {"a zero-width space", "ann\xE2\x80\x8B", -1, 403},
            {"a soft hyphen", "an\xC2\xADn", -1, 403},
            {"right-to-left override", "\xE2\x80\xAEnna", -1, 403},
            {"Cyrillic a", "\xD0\xB0nn", -1, 403},
            {"full-width letters", "\xEF\xBD\x81\xEF\xBD\x8E\xEF\xBD\x8E", -1, 403},
            {"rn for m", "rnia", -1, 403},
            {"a member as another", "mia", 0, 403},
            {"a member in capitals", "ANN", 0, 403},
            {"a member as themselves", "ann", 0, 200},
            {"another name", "bob", -1, 200},
            {"a longer name", "anna", -1, 200},
            {"a digit more", "ann2", -1, 200},
            {"a colon without a space", "ann:x", -1, 200},
            {"accented Latin", "Zo\xC3\xAB", -1, 200},
            {"Cyrillic only", "\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0", -1, 200},
            {"Greek only", "\xCE\x9D\xCE\xAF\xCE\xBA\xCE\xB7", -1, 200},
            {"Japanese", "\xE6\x97\xA5\xE6\x9C\xAC", -1, 200},
        };
        for (const QString &s : Servers)
            for (const auto &row : rows)
                QTest::addRow("%s: %s", qPrintable(s), row.what)
                    << s << row.name << row.user << row.status;
    }
    void namesThatReadAsAMembersAreRefused()
    {
        QFETCH(QString, server);
        QFETCH(QByteArray, name);
        QFETCH(int, user);
        QFETCH(long, status);
        Deployment *d = deployment(server);
        if (!d)
            return;
        QVERIFY(d->setBoard(TwoEntries));
        Sender from;
        if (user >= 0)
            from.credentials = Users[user].first + ":" + Users[user].second;
        const Probe p = probe(postUrl(d->baseUrl(), name, "hello"), {}, from);
        QCOMPARE(p.status, status);
        QCOMPARE(d->board(), status == 200 ? "(9:05:07) " + name + ": hello\r\nb: 2\r\n" : TwoEntries);
    }

    // bcrypt reads a password up to its first NUL and its 72nd byte: neither a NUL with
    // anything after it nor bytes past the 72nd sign in, on every server, whichever way it
    // hands PHP the credentials.
    void passwordsBcryptWouldCutDoNotSignIn_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QByteArray>("credentials");
        QTest::addColumn<long>("status");
        const struct
        {
            const char *what;
            QByteArray credentials;
            long status;
        } rows[] = {
            {"the password", "ann:annpass", 200},
            {"a NUL and more", QByteArray("ann:annpass\0anything", 20), 401},
            {"a NUL at the end", QByteArray("ann:annpass\0", 12), 401},
            {"72 bytes", "max:" + Long, 200},
            {"72 bytes and more", "max:" + Long + "tail", 401},
            {"71 bytes", "max:" + Long.chopped(1), 401},
        };
        for (const QString &s : Servers)
            for (const auto &row : rows)
                QTest::addRow("%s: %s", qPrintable(s), row.what)
                    << s << row.credentials << row.status;
    }
    void passwordsBcryptWouldCutDoNotSignIn()
    {
        QFETCH(QString, server);
        QFETCH(QByteArray, credentials);
        QFETCH(long, status);
        Deployment *d = deployment(server);
        if (!d)
            return;
        for (const QByteArray &url : d->allUrls())
            QCOMPARE(probe(url + "pager.txt", {basic(credentials)}).status, status);
    }

    // admin.php takes no password bcrypt would cut: over 72 bytes, or holding a NUL, it says
    // so and changes nothing.
    void adminRefusesPasswordsBcryptWouldCut_data()
    {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("says");
        QTest::newRow("72 bytes") << Long << 0 << QByteArray();
        QTest::newRow("73 bytes") << Long + "q" << 1
                                  << QByteArray("a password is at most 72 bytes");
        QTest::newRow("a NUL") << QByteArray("ann\0pass", 8) << 1
                               << QByteArray("a password may not hold a NUL byte");
    }
    void adminRefusesPasswordsBcryptWouldCut()
    {
        QFETCH(QByteArray, password);
        QFETCH(int, code);
        QFETCH(QByteArray, says);
        QTemporaryDir dir;
        QCOMPARE(admin(dir.path(), {"setup"}).code, 0);
        const Run added = admin(dir.path(), {"user", "add", "zoe"}, password + "\n");
        QCOMPARE(added.code, code);
        QVERIFY2(added.err.contains(says), added.err.constData());
        QCOMPARE(admin(dir.path(), {"user", "list"}).out, QByteArray(code == 0 ? "zoe\n" : ""));
    }
};

QTEST_GUILESS_MAIN(TestBoardAttack)
#include "tst_boardattack.moc"
