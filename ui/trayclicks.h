#pragma once

#include <QObject>

#include <functional>

class QSystemTrayIcon;

namespace brevio {

// Makes clicks on an XEmbed tray icon act when the button is released, as buttons do: Qt's own
// tray icon window (class QSystemTrayIconSys, a top-level widget of its own) reports a click
// and opens the context menu on the press. Left release inside the icon calls `click`, right
// release opens the icon's context menu at the mouse; a double click is two presses and two
// releases, so two clicks. A StatusNotifierItem tray has no such window: there the panel
// decides when to call Activate, and this filter sees nothing.
class TrayReleaseClicks : public QObject
{
public:
    TrayReleaseClicks(QSystemTrayIcon *icon, std::function<void()> click,
                      QObject *parent = nullptr);
    ~TrayReleaseClicks() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QSystemTrayIcon *icon_;
    std::function<void()> click_;
    // The button pressed on the icon, so only a release that ends a press there counts.
    Qt::MouseButton pressed_ = Qt::NoButton;
};

} // namespace brevio
