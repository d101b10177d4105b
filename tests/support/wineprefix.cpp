#include "wineprefix.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

WinePrefix::WinePrefix(const QProcessEnvironment &base) : base_(base)
{
    if (!dir_.isValid())
        return;
    run({"wineboot", "-i"});
    // Wine finds Liberation Sans among the system's fonts, but a program asking for Arial gets
    // it only through a replacement: Wine knows nothing of fontconfig's aliases.
    run({"reg", "add", "HKCU\\Software\\Wine\\Fonts\\Replacements", "/v", "Arial", "/d",
         "Liberation Sans", "/f"});
    // Wine draws its own dialogs in its Tahoma but lists it to programs only from the
    // prefix's Fonts folder, where Windows keeps its own.
    for (const char *file : {"tahoma.ttf", "tahomabd.ttf"})
        QFile::copy(QStringLiteral("/usr/share/wine/fonts/") + file,
                    dir_.filePath(QStringLiteral("drive_c/windows/Fonts/") + file));
    waitIdle();
}

void WinePrefix::setScale(int percent) const
{
    // Where winecfg's "Screen resolution" writes it, as Windows keeps it per user.
    run({"reg", "add", "HKCU\\Control Panel\\Desktop", "/v", "LogPixels", "/t", "REG_DWORD", "/d",
         QString::number(96 * percent / 100), "/f"});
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

QString WinePrefix::startMenu() const
{
    return user() + "/AppData/Roaming/Microsoft/Windows/Start Menu/Programs";
}

QString WinePrefix::missingTool(const QStringList &tools)
{
    for (const QString &tool :
         QStringList{"wine", "wineserver", "Xvfb", "trayer", "xdotool", "php"} + tools)
        if (QStandardPaths::findExecutable(tool).isEmpty())
            return tool;
    return {};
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
