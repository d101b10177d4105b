#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <QList>
#include <QRect>

// An X display of its own (Xvfb on a free display number) with a session bus of its own, with
// or without a system tray (trayer), or with a window manager and a panel (openbox, tint2),
// and the few things done to it and read from it from outside: xdotool, a close box, a
// screenshot, window properties.
class Desktop
{
public:
    struct Parts
    {
        bool trayer = false;
        bool openbox = false;
        bool tint2 = false; // a panel with a task bar and an XEmbed tray
    };
    explicit Desktop(bool tray) : Desktop(Parts{tray, false, false}) {}
    explicit Desktop(Parts parts);
    ~Desktop();
    Desktop(const Desktop &) = delete;
    Desktop &operator=(const Desktop &) = delete;

    bool ready() const { return problem_.isEmpty(); }
    // Why the display or its tray could not be had, with what Xvfb and trayer said.
    QString problem() const;
    // The tray host ended and started anew, as when a panel crashes and comes back; true once
    // the new one owns the tray.
    bool restartTray();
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

    // Where a window is on screen: its client area, and its frame (the window manager's
    // decoration around it, or the client area itself without one).
    QRect clientGeometry(const QString &window) const;
    QRect frameGeometry(const QString &window) const;
    // The root window's _NET_WORKAREA: the screen less the panels.
    QRect workArea() const;
    // The names of the atoms an ATOM[] property holds (_NET_WM_STATE, _NET_WM_ALLOWED_ACTIONS).
    QStringList atoms(const QString &window, const char *property) const;
    // The sizes _NET_WM_ICON holds, as widths (the images are square).
    QList<int> iconSizes(const QString &window) const;
    // _NET_WM_ICON as it is: for each image its width, its height, then its ARGB pixels.
    QList<quint32> iconData(const QString &window) const;
    // WM_CLASS: instance and class.
    QStringList windowClass(const QString &window) const;
    QString activeWindow() const;
    // The top-level windows the window manager lists for task bars.
    QStringList clientList() const;

private:
    QProcess xvfb_;
    QProcess bus_;
    QProcess openbox_;
    QProcess tint2_;
    QString busAddress_;
    QProcess trayer_;
    QString display_;
    QTemporaryDir logs_;
    unsigned long panel_ = 0;
    QString problem_;

    void start(const Parts &parts);
    bool startBus(int patience);
    bool startOpenbox(int patience);
    bool startTint2(int patience);
    bool rootHas(const char *property) const;
    bool startTray(int patience);
    bool reachable(int patience);
    bool trayOwned() const;
};
