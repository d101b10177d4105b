/*
 * Runs `scripts/board` as a child process and learns about it only by reading its log. The
 * constructor builds the command line and starts the script without waiting; started() then parses
 * the log for the addresses, hosts and the setting that names the stored board. The admin calls
 * behind board(), setBoard() and setUsers() depend on that setting, so started() must have
 * succeeded before them. Stopping goes through one TERM to the script, and the destructor falls
 * back on killing process groups, whose ids also come from the log.
 */
#include "deployment.h"
#include "scriptedserver.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString Root = QStringLiteral(BREVIO_SOURCE_DIR);

} // namespace

// Collects the paths the named kind needs and stops at the first one absent, so `missing` names
// one path and not the whole list. A name with no branch below, such as builtin, needs PHP alone.
bool Deployment::available(const QString &server, QString *missing)
{
    QStringList need{QStringLiteral("/usr/bin/php")};
    if (server == "nginx" || server == "pgsql2")
        need << "/usr/sbin/nginx"
             << "/usr/sbin/php-fpm8.2";
    if (server == "apache")
        need << "/usr/sbin/apache2"
             << "/usr/lib/apache2/modules/libphp8.2.so";
    if (server == "pgsql2" || server == "cluster")
        need << "/usr/lib/postgresql/15/bin/initdb"
             << "/usr/lib/php/20220829/pdo_pgsql.so";
    if (server == "cluster")
        need << "/usr/sbin/nginx"
             << "/usr/sbin/php-fpm8.2"
             << "/usr/bin/patroni"
             << "/usr/bin/etcd"
             << "/usr/bin/etcdctl"
             << "/usr/sbin/haproxy"
             << "/usr/sbin/nft";
    for (const QString &path : need)
        if (!QFileInfo::exists(path)) {
            if (missing)
                *missing = path;
            return false;
        }
    return true;
}

Deployment::Deployment(const QString &server, const DeploymentOptions &options)
    : server_(server), options_(options)
{
    // The names handed to the script are remembered as the users present, which is what setUsers()
    // compares against later.
    for (const auto &[name, password] : options.users)
        users_.insert(name);
    // The servers' own users (www-data, postgres) must reach the data folder.
    ::chmod(QFile::encodeName(dir_.path()).constData(), 0755);
    QStringList args{Root + "/scripts/board",
                     "--server",
                     server,
                     "--data",
                     options.data.isEmpty() ? dir_.filePath("data") : options.data,
                     "--port",
                     QString::number(options.port ? options.port : freeLoopbackPort())};
    // Zero is passed on as a value; a negative cap alone leaves the option out. admin() makes the
    // same test, so both run with the same cap.
    if (options.cap >= 0)
        args << "--cap" << QString::number(options.cap);
    if (!options.postRate.isEmpty())
        args << "--post-rate" << options.postRate;
    if (!options.access.isEmpty())
        args << "--access" << options.access;
    if (!options.tlsDir.isEmpty())
        args << "--tls" << options.tlsDir;
    if (!options.users.isEmpty()) {
        // The file object lives just for this block: leaving it closes the file and writes out
        // what is buffered, before the script starts and reads it.
        QFile users(dir_.filePath("users"));
        if (users.open(QIODevice::WriteOnly))
            for (const auto &[name, password] : options.users)
                users.write(name + ":" + password + "\n");
        args << "--users" << users.fileName();
    }
    if (server == "pgsql2")
        args << "--node-ports"
             << QStringLiteral("%1,%2").arg(freeLoopbackPort()).arg(freeLoopbackPort());
    // A file, not a pipe: nobody reads the access log while a test runs.
    script_.setProcessChannelMode(QProcess::MergedChannels);
    script_.setStandardOutputFile(dir_.filePath("log"));
    script_.setStandardInputFile(QProcess::nullDevice());
    // A session of its own, so that a stop reaches all it started; and a TERM when this
    // process ends without stopping it (a test killed at its time limit), which the script
    // turns into stopping everything, namespaces and all.
    script_.setChildProcessModifier([] {
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    });
    script_.start("bash", args);
}

bool Deployment::started()
{
    // The outcome of the first wait is kept, so a later call answers at once, with false too if
    // that wait failed.
    if (waited_)
        return started_;
    waited_ = true;
    if (!script_.waitForStarted(5000))
        return false;
    // The script prints the base URL last, once every address answers. Waiting on the script
    // itself (not sleeping) is what lets its state change when it ends without one. A cluster
    // makes its database on its first start, and copies it to the second host.
    const int patience = server_ == "cluster" ? 300000 : 90000;
    // Each round reads the whole log again from its start. `script_` changes state inside
    // waitForFinished(), so when a round sees it ended, the log read in that round already holds
    // its last words, a late "Board: " line included.
    for (QDeadlineTimer deadline(patience); !deadline.hasExpired(); script_.waitForFinished(50)) {
        const QByteArray printed = log();
        for (const QByteArray &line : printed.split('\n')) {
            if (line.startsWith("Admin netns: ")) {
                adminNetns_ = QString::fromUtf8(line.mid(13));
            } else if (line.startsWith("Host ")) {
                // Host NAME: ADDRESS NETNS
                const QList<QByteArray> words = line.mid(5).split(' ');
                // "Host web1: A N" leaves the words "web1:", "A" and "N" after the prefix, stored
                // under "web1" as address A and namespace N. A line cut short while being written
                // has fewer words and waits for a later round.
                if (words.size() == 3 && words[0].endsWith(':')) {
                    const QString host = QString::fromUtf8(words[0].chopped(1));
                    hostAddress_.insert(host, words[1]);
                    hostNetns_.insert(host, QString::fromUtf8(words[2]));
                }
            } else if (line.startsWith("Env: ")) {
                // Split at the first '=', so the value may hold more of them: "Env: A=b=c" gives
                // the name "A" and the value "b=c".
                const QByteArray setting = line.mid(5);
                settingName_ = QString::fromUtf8(setting.left(setting.indexOf('=')));
                settingValue_ = QString::fromUtf8(setting.mid(setting.indexOf('=') + 1));
            } else if (line.startsWith("Node ")) {
                nodeUrls_ << line.mid(line.indexOf(": ") + 2);
            } else if (line.startsWith("Board: ")) {
                baseUrl_ = line.mid(7);
                started_ = true;
                return true;
            }
        }
        // The next round parses the same lines again. The maps and strings are just overwritten,
        // but this list is appended to and would hold every node twice.
        nodeUrls_.clear();
        if (script_.state() == QProcess::NotRunning)
            break;
    }
    qWarning("scripts/board --server %s did not start:\n%s", qPrintable(server_),
             log().right(3000).constData());
    return false;
}

Deployment::~Deployment()
{
    // The script leads its own session, so its pid is also its group's id and the negative pid
    // reaches the whole group. The servers run in groups of their own, which that signal misses,
    // hence the second round over the groups found in the log.
    if (!stop()) {
        ::kill(-pid_t(script_.processId()), SIGKILL);
        for (const qint64 group : serverGroups())
            ::kill(-pid_t(group), SIGKILL);
        script_.waitForFinished(5000);
    }
}

bool Deployment::stop()
{
    // Harmless to call again, or after requestStop(): the TERM is not repeated, and a script that
    // has already ended counts as stopped.
    requestStop();
    // Patroni stops PostgreSQL after a checkpoint; each of the cluster's servers has its grace.
    return script_.state() == QProcess::NotRunning ||
           script_.waitForFinished(server_ == "cluster" ? 120000 : 20000);
}

void Deployment::requestStop()
{
    // The state is checked first because an ended process has no pid of its own any more;
    // processId() is 0 then, and kill() with 0 would signal the test's own group.
    if (!stopRequested_ && script_.state() != QProcess::NotRunning)
        ::kill(pid_t(script_.processId()), SIGTERM);
    stopRequested_ = true;
}

QList<qint64> Deployment::serverGroups() const
{
    // A line "started nginx (pid 123)" yields 123. A server started more than once appears once
    // per start, oldest first.
    static const QRegularExpression started(QStringLiteral("^started .* \\(pid (\\d+)\\)$"));
    QList<qint64> groups;
    for (const QByteArray &line : log().split('\n'))
        if (const auto m = started.match(QString::fromUtf8(line)); m.hasMatch())
            groups << m.captured(1).toLongLong();
    return groups;
}

qint64 Deployment::serverPid(const QString &name) const
{
    const QByteArray started = "started " + name.toUtf8() + " (pid ";
    qint64 pid = 0;
    // No break at a match: the last line wins, which is the latest start. For "started db1 (pid
    // 42)" the prefix is cut off, leaving "42)", and chopping the bracket gives 42.
    for (const QByteArray &line : log().split('\n'))
        if (line.startsWith(started) && line.endsWith(')'))
            pid = line.mid(started.size()).chopped(1).toLongLong();
    return pid;
}

int Deployment::waitForEnd(int ms)
{
    if (script_.state() != QProcess::NotRunning && !script_.waitForFinished(ms))
        return -1;
    return script_.exitStatus() == QProcess::NormalExit ? script_.exitCode() : -1;
}

QString Deployment::dataDir() const
{
    return settingName_ == "BREVIO_BOARD_DIR" ? settingValue_ : QString();
}

// Runs one admin command to its end and returns its standard output, even on failure, so callers
// go by `ok`, which must not be null. The setting comes from the script's "Env: " line and is
// empty until started() has read it.
QByteArray Deployment::admin(const QStringList &args, const QByteArray &input, bool *ok) const
{
    QProcess php;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(settingName_, settingValue_);
    if (options_.cap >= 0)
        env.insert("BREVIO_BOARD_CAP", QString::number(options_.cap));
    php.setProcessEnvironment(env);
    // The cluster's database is reached from one of its hosts.
    if (adminNetns_.isEmpty())
        php.start("php", QStringList{Root + "/board/admin.php"} + args);
    else
        php.start("ip", QStringList{"netns", "exec", adminNetns_, "php", Root + "/board/admin.php"} +
                            args);
    php.write(input);
    // Closing the channel gives the command its end of input; one that reads until then, as an
    // import would, could not finish otherwise.
    php.closeWriteChannel();
    const bool finished = php.waitForFinished(60000);
    *ok = finished && php.exitStatus() == QProcess::NormalExit && php.exitCode() == 0;
    if (!*ok)
        qWarning("admin.php %s: %s", qPrintable(args.join(' ')),
                 php.readAllStandardError().constData());
    return php.readAllStandardOutput();
}

QByteArray Deployment::board() const
{
    bool ok = false;
    const QByteArray bytes = admin({"export"}, {}, &ok);
    // A text no test expects stands in for the bytes, so that a failed export cannot pass for an
    // empty board.
    return ok ? bytes : QByteArray("<admin.php export failed>");
}

QByteArray Deployment::everything() const
{
    bool ok = false;
    const QByteArray bytes = admin({"export", "--all"}, {}, &ok);
    return ok ? bytes : QByteArray("<admin.php export --all failed>");
}

bool Deployment::setBoard(const QByteArray &bytes)
{
    bool ok = false;
    admin({"import"}, bytes, &ok);
    return ok;
}

bool Deployment::setUsers(const QList<QPair<QByteArray, QByteArray>> &users)
{
    // Only this changes them after the start: the ones there are known, and a password hash
    // takes a while, so those already there stay as they are.
    bool ok = true;
    QSet<QByteArray> wanted;
    // With a and b present and b and c wanted, c is added, a removed and b left alone, even if its
    // password differs here. After the first failure the remaining commands are skipped and
    // `users_` keeps the old set.
    for (const auto &[name, password] : users) {
        wanted.insert(name);
        if (ok && !users_.contains(name))
            admin({"user", "add", QString::fromUtf8(name)}, password + "\n", &ok);
    }
    for (const QByteArray &name : std::as_const(users_))
        if (ok && !wanted.contains(name))
            admin({"user", "remove", QString::fromUtf8(name)}, {}, &ok);
    if (ok)
        users_ = wanted;
    return ok;
}

QByteArray Deployment::log() const
{
    QFile f(dir_.filePath("log"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
