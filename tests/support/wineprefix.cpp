/*
 * Runs each Wine command as a separate process with the environment from env(). The constructor
 * boots the prefix and waits for its server to end, so that the registry file ready() looks for is
 * on disk; the destructor stops the server before the temporary directory is removed.
 */
#include "wineprefix.h"

#include <QFile>
#include <QProcess>

WinePrefix::WinePrefix(const QProcessEnvironment &base) : base_(base)
{
    if (!dir_.isValid())
        return;
    run({"wineboot", "-i"});
    waitIdle();
}

WinePrefix::~WinePrefix()
{
    if (dir_.isValid())
        end();
}

bool WinePrefix::ready() const
{
    return dir_.isValid() && QFile::exists(dir_.filePath("system.reg"));
}

QString WinePrefix::user() const
{
    return dir_.filePath("drive_c/users/" + base_.value("USER", "root"));
}

QProcessEnvironment WinePrefix::env() const
{
    QProcessEnvironment e = base_;
    e.insert("WINEPREFIX", dir_.path());
    e.insert("WINEDEBUG", "-all");
    // No Mono or Gecko to offer to download.
    e.insert("WINEDLLOVERRIDES", "mscoree,mshtml=");
    return e;
}

QString WinePrefix::run(const QStringList &args, int timeoutMs) const
{
    QProcess p;
    p.setProcessEnvironment(env());
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("wine", args);
    // After a timeout wine is killed, and the caller gets what it had printed until then. The
    // second wait lets the killed process finish.
    if (!p.waitForFinished(timeoutMs))
        p.kill();
    p.waitForFinished(5000);
    return QString::fromLocal8Bit(p.readAll());
}

void WinePrefix::wineserver(const QString &flag) const
{
    QProcess p;
    p.setProcessEnvironment(env());
    p.start("wineserver", {flag});
    if (!p.waitForFinished(120000))
        p.kill();
    p.waitForFinished(5000);
}

void WinePrefix::waitIdle() const
{
    wineserver("-w");
}

void WinePrefix::end() const
{
    wineserver("-k");
}
