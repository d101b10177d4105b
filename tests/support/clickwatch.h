#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// One click on a tray icon as the X server handled it, watched over connections of the test's
// own through the X server's RECORD extension, which reports what the server took from the
// input devices (xdotool's fake ones included), what it delivered to which client's window,
// each stamped with the server's own clock. So the test learns where a click went that opened
// nothing (it never came from the input, the server gave it to another window, or the program
// had it and did not answer), and times the answer from the button's release as the program
// received it to the window's MapNotify: the program's own time, whatever the test or xdotool
// cost in starting up on a busy machine.
//
// The tray menu of Brevio's: a popup of the program's (a window no window manager handles) that
// is neither of its two titled windows (ClickWatch never takes a tooltip for it).
inline bool isTrayMenu(const QString &title, bool popup)
{
    return popup && title != QLatin1String(" Brevio by Tamrik") &&
           title != QLatin1String("Brevio Notify");
}

// Made before the click, it records until it goes.
class ClickWatch
{
public:
    // `icon`: the window clicked (the program's tray icon, or under Wine explorer.exe's);
    // `windowClass`: the X class (instance name) of the program's windows.
    ClickWatch(const QString &display, const QString &icon, const QByteArray &windowClass);
    ~ClickWatch();
    ClickWatch(const ClickWatch &) = delete;
    ClickWatch &operator=(const ClickWatch &) = delete;

    // False when the display or its RECORD extension could not be had; problem() says which.
    bool ready() const;
    QString problem() const;

    // Until a window of the program's that `wanted` accepts (by its title, and whether it is a
    // popup, which no window manager handles) is mapped and still shown when looked at, or
    // `ms` have passed; true once one was. Tooltips never count.
    bool wait(const std::function<bool(const QString &title, bool popup)> &wanted, int ms);

    // The window `wait` found.
    QString window() const;
    // From the button's release delivered to the icon to the window's MapNotify, on the X
    // server's clock (whole milliseconds); 0 when the window came first, -1 before it came.
    qint64 answerMs() const;

    // Where a click that opened nothing was lost, as far as the X server tells.
    enum class Place
    {
        Answered,
        NoInput,      // the server took no press and release from the input (xdotool's)
        NotDelivered, // it took them, but did not deliver both to the icon's window
        Unanswered,   // the icon's window had both; no window of the program's came
        ClosedAtOnce, // a popup of the program's came after the release, gone when looked at
    };
    Place place() const;
    static QString describe(Place place);
    // The icon's tooltips that came with the click (before the release), and went.
    int tooltips() const;
    // What the server did, one line per event, for a report.
    QStringList trace() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};
