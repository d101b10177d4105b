#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A Wine prefix of a test's own, made fresh: the Windows programs a test runs in it see a
// machine of their own, and everything Wine starts there (its server, explorer.exe, services)
// is ended with it. Its fonts stand in for Windows' own, so a program measures its text there
// as on Windows: Arial is Liberation Sans (the same widths, letter by letter), Tahoma Wine's
// own, and there is no Arial Narrow, which Windows does not ship.
class WinePrefix
{
public:
    // `base`: the environment every Wine program here gets (the display, the bus, a locale).
    explicit WinePrefix(const QProcessEnvironment &base);
    ~WinePrefix();
    WinePrefix(const WinePrefix &) = delete;
    WinePrefix &operator=(const WinePrefix &) = delete;

    // Whether wineboot made the prefix.
    bool ready() const;
    QString path() const { return dir_.path(); }
    // The user's folder, C:\users\NAME.
    QString user() const;
    // The user's Start menu, where an installer puts its shortcuts.
    QString startMenu() const;
    // What a test of the installed program needs and this machine lacks: the first of Wine's
    // own programs, an X display with a tray, PHP for the board and `tools`, missing from PATH.
    static QString missingTool(const QStringList &tools);
    QProcessEnvironment env() const;
    // Runs a Windows or Wine program to its end; what it printed.
    QString run(const QStringList &args, int timeoutMs = 120000) const;
    // The display's scale in percent (100, 125, 150, 200), as Windows' display settings set
    // it: what programs started from now on are told of the screen's density.
    void setScale(int percent) const;
    // Until Wine's server of this prefix has ended, which is when the registry is on disk.
    void waitIdle() const;
    // Ends everything Wine runs in this prefix.
    void end() const;

private:
    QProcessEnvironment base_;
    QTemporaryDir dir_;

    void wineserver(const QString &flag) const;
};
