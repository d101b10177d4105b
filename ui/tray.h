#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace brevio {

class LateTrayProbe;

// The program's place in the system tray: the icon `TrayIcon1` with its hint and state
// images, its menu `PopupMenu1` ("show" `MenuItem2`, "close" `MenuItem1`), and whether there is
// a tray at all. While there is none it watches for one, every second: one that Qt takes up by
// itself, and (through the platform's probe) one it cannot.
class Tray : public QObject
{
    Q_OBJECT
public:
    explicit Tray(std::unique_ptr<LateTrayProbe> lateTray = nullptr, QObject *parent = nullptr);
    ~Tray() override;

    QSystemTrayIcon *icon() const { return TrayIcon1; }

    // The state the icon shows: a marker while announced lines are unseen, dimmed with its
    // own hint while the server cannot be reached.
    void setUnseen(bool unseen);
    void setReachable(bool reachable);

    // Whether a tray is there; tests replace the question.
    void setAvailability(std::function<bool()> available) { available_ = std::move(available); }
    bool missing() const { return missing_; }
    // At the end of start-up: when no tray is there, starts watching for one. Returns whether
    // one is missing.
    bool watchIfMissing();

signals:
    // A left click on the icon (acting on the release), "show" and "close" from its menu.
    void clicked();
    void showChosen();
    void closeChosen();
    // A tray came that the icon now sits in.
    void arrived();
    // A tray came that this process cannot take up (platform/latetray.h).
    void lateTrayAppeared(const QString &host);

private:
    void updateIcon();
    void checkAvailability();

    QMenu *PopupMenu1;
    QAction *MenuItem2;
    QAction *MenuItem1;
    QSystemTrayIcon *TrayIcon1;
    std::unique_ptr<LateTrayProbe> lateTray_;
    std::function<bool()> available_;
    QTimer *watch_;
    bool missing_ = false;
    bool unseen_ = false;
    bool reachable_ = true;
};

} // namespace brevio
