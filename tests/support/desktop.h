#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// An X display of its own (Xvfb on a free display number), with or without a system tray
// (trayer), and the few things done to it from outside: xdotool, a close box, a screenshot.
class Desktop
{
public:
    explicit Desktop(bool tray);
    ~Desktop();
    Desktop(const Desktop &) = delete;
    Desktop &operator=(const Desktop &) = delete;

    bool ready() const { return problem_.isEmpty(); }
    // Why the display or its tray could not be had, with what Xvfb and trayer said.
    QString problem() const;
    QString display() const { return display_; }
    QProcessEnvironment env() const;

    QString run(const QString &program, const QStringList &args) const;
    void xdotool(const QStringList &args) const { run("xdotool", args); }
    QStringList windows(const QStringList &searchArgs) const;
    QString visibleWindow(const QString &title) const;
    // The tray icon of a program with this X class: its window that trayer has taken in.
    QString trayIcon(const QByteArray &windowClass = "brevio") const;
    // What a window manager sends for a close box: WM_DELETE_WINDOW.
    void closeBox(const QString &window) const;
    void screenshot(const QString &window, const QString &path) const;

private:
    QProcess xvfb_;
    QProcess trayer_;
    QString display_;
    QTemporaryDir logs_;
    unsigned long panel_ = 0;
    QString problem_;

    void start(bool tray);
    bool startTray(int patience);
    bool reachable(int patience);
    bool trayOwned() const;
};
