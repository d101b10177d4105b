#include "deployment.h"
#include "scriptedserver.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString Root = QStringLiteral(BREVIO_SOURCE_DIR);

} // namespace

bool Deployment::available(const QString &server, QString *missing)
{
    QStringList need{QStringLiteral("/usr/bin/php")};
    if (server == "nginx" || server == "pgsql2")
        need << "/usr/sbin/nginx"
             << "/usr/sbin/php-fpm8.2";
    if (server == "apache")
        need << "/usr/sbin/apache2"
             << "/usr/lib/apache2/modules/libphp8.2.so";
    if (server == "pgsql2")
        need << "/usr/lib/postgresql/15/bin/initdb"
             << "/usr/lib/php/20220829/pdo_pgsql.so";
    for (const QString &path : need)
        if (!QFileInfo::exists(path)) {
            if (missing)
                *missing = path;
            return false;
        }
    return true;
}

Deployment::Deployment(const QString &server, int cap, const QString &data, quint16 port)
    : server_(server), cap_(cap)
{
    // The servers' own users (www-data, postgres) must reach the data folder.
    ::chmod(QFile::encodeName(dir_.path()).constData(), 0755);
    QStringList args{Root + "/scripts/board",
                     "--server",
                     server,
                     "--data",
                     data.isEmpty() ? dir_.filePath("data") : data,
                     "--port",
                     QString::number(port ? port : freeLoopbackPort())};
    if (cap >= 0)
        args << "--cap" << QString::number(cap);
    if (server == "pgsql2")
        args << "--node-ports"
             << QStringLiteral("%1,%2").arg(freeLoopbackPort()).arg(freeLoopbackPort());
    // A file, not a pipe: nobody reads the access log while a test runs.
    script_.setProcessChannelMode(QProcess::MergedChannels);
    script_.setStandardOutputFile(dir_.filePath("log"));
    script_.setStandardInputFile(QProcess::nullDevice());
    script_.setChildProcessModifier([] { ::setsid(); });
    script_.start("bash", args);
    if (!script_.waitForStarted(5000))
        return;
    // The script prints the base URL last, once every address answers.
    for (QDeadlineTimer deadline(60000); !deadline.hasExpired(); QThread::msleep(50)) {
        const QByteArray printed = log();
        for (const QByteArray &line : printed.split('\n')) {
            if (line.startsWith("Env: ")) {
                const QByteArray setting = line.mid(5);
                settingName_ = QString::fromUtf8(setting.left(setting.indexOf('=')));
                settingValue_ = QString::fromUtf8(setting.mid(setting.indexOf('=') + 1));
            } else if (line.startsWith("Node ")) {
                nodeUrls_ << line.mid(line.indexOf(": ") + 2);
            } else if (line.startsWith("Board: ")) {
                baseUrl_ = line.mid(7);
                started_ = true;
                return;
            }
        }
        nodeUrls_.clear();
        if (script_.state() == QProcess::NotRunning)
            break;
    }
    qWarning("scripts/board --server %s did not start:\n%s", qPrintable(server),
             log().right(3000).constData());
}

Deployment::~Deployment()
{
    if (!stop()) {
        ::kill(-pid_t(script_.processId()), SIGKILL);
        for (const qint64 group : serverGroups())
            ::kill(-pid_t(group), SIGKILL);
        script_.waitForFinished(5000);
    }
}

bool Deployment::stop()
{
    if (script_.state() == QProcess::NotRunning)
        return true;
    ::kill(pid_t(script_.processId()), SIGTERM);
    return script_.waitForFinished(20000);
}

QList<qint64> Deployment::serverGroups() const
{
    static const QRegularExpression started(QStringLiteral("^started .* \\(pid (\\d+)\\)$"));
    QList<qint64> groups;
    for (const QByteArray &line : log().split('\n'))
        if (const auto m = started.match(QString::fromUtf8(line)); m.hasMatch())
            groups << m.captured(1).toLongLong();
    return groups;
}

QString Deployment::dataDir() const
{
    return settingName_ == "BREVIO_BOARD_DIR" ? settingValue_ : QString();
}

QByteArray Deployment::admin(const QString &command, const QByteArray &input, bool *ok) const
{
    QProcess php;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(settingName_, settingValue_);
    if (cap_ >= 0)
        env.insert("BREVIO_BOARD_CAP", QString::number(cap_));
    php.setProcessEnvironment(env);
    php.start("php", {Root + "/board/admin.php", command});
    php.write(input);
    php.closeWriteChannel();
    const bool finished = php.waitForFinished(60000);
    *ok = finished && php.exitStatus() == QProcess::NormalExit && php.exitCode() == 0;
    if (!*ok)
        qWarning("admin.php %s: %s", qPrintable(command), php.readAllStandardError().constData());
    return php.readAllStandardOutput();
}

QByteArray Deployment::board() const
{
    bool ok = false;
    const QByteArray bytes = admin("export", {}, &ok);
    return ok ? bytes : QByteArray("<admin.php export failed>");
}

bool Deployment::setBoard(const QByteArray &bytes)
{
    bool ok = false;
    admin("import", bytes, &ok);
    return ok;
}

QByteArray Deployment::log() const
{
    QFile f(dir_.filePath("log"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
