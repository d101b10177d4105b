#pragma once

#include "tracking/tracking.h"
#include "ui/boardview.h"

#include <QWidget>

#include <functional>
#include <memory>

class QAction;
class QCheckBox;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QSystemTrayIcon;
class QTimer;

namespace brevio {

class DesktopNotifier;
class TForm2;

inline constexpr char DefaultServerUrl[] = "http://127.0.0.1:8040/";

// The main window: the board, the input line, the send and refresh buttons, the user name and
// server fields and the notification switch; it also owns the poll timer and the tray icon.
class TForm1 : public QWidget, public TrackingHost
{
    Q_OBJECT
public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    QLineEdit *Edit2;
    QPushButton *Button1;
    QPushButton *refresh1;
    QPlainTextEdit *Memo1;
    QLineEdit *Edit3;
    QLineEdit *Edit1;
    QCheckBox *CheckBox1;
    QTimer *Timer1;
    QSystemTrayIcon *TrayIcon1;
    QMenu *PopupMenu1;
    QAction *MenuItem2;
    QAction *MenuItem1;

    Tracking tracking;
    bool Quitting = false;

    void setNotificationWindow(TForm2 *form2);
    // Announces through the desktop's notifications instead of the window, which takes over
    // whatever they cannot show.
    void setDesktopNotifier(DesktopNotifier *notifier);
    // The real base URL; Edit1 shows it with any password masked.
    void setServerUrl(const QByteArray &url);
    QByteArray serverUrl() const { return serverUrl_; }
    // The user name as stored; Edit3 shows it, and as long as the user leaves it alone these
    // bytes, UTF-8 or not, are what is posted and saved.
    void setUserName(const QByteArray &name);
    // Writes brevio.cfg as "close" does: only when it is still there (a file deleted while the
    // program ran is not written again). Throws IoError.
    void saveSettings();
    // What the board view shows, or will show once the window opens.
    QString boardText() const { return boardView_->text(); }

    // Without a tray to return to, the window is shown at start and its close box quits.
    void setTrayAvailability(std::function<bool()> available);
    bool trayMissing() const { return trayMissing_; }
    void startWithoutTray();
    // The state a restart in place hands over (app/handover.h).
    bool messageNotSent() const { return notSent_; }
    void setMessageNotSent(bool notSent) { markNotSent(notSent); }
    bool unseen() const { return unseen_; }
    void setUnseen(bool unseen);
    // How the program ends: with 0 after "close", with 1 from the exception box's Cancel.
    // Tests replace it.
    void setExit(std::function<void(int)> exit) { exit_ = std::move(exit); }

    void FormActivate();
    void Edit2Change();
    bool Edit2KeyPress(QChar key);
    void Button1Click();
    void refresh1Click();
    void Timer1Timer();
    void TrayIcon1Click();
    void MenuItem2Click();
    void MenuItem1Click();

    // TrackingHost
    QByteArray baseUrl() const override { return serverUrl_; }
    QByteArray userName() const override;
    QByteArray message() const override;
    bool mainWindowVisible() const override { return isVisible(); }
    bool notificationsOn() const override;
    void showBoard(const QByteArray &text) override;
    void prependBoard(const QByteArray &text) override;
    void announce(const QStringList &lines) override;
    void postFinished(const QByteArray &text, bool delivered) override;
    void serverReachable(bool reachable) override;

protected:
    bool event(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void createControls();
    void createTray();
    void layoutControls();
    void bringToFront();
    bool saveForQuit();
    void markNotSent(bool notSent);
    void updateTrayIcon();

    std::unique_ptr<BoardView> boardView_;
    TForm2 *form2_ = nullptr;
    DesktopNotifier *notifier_ = nullptr;
    QByteArray serverUrl_;
    QByteArray userName_;
    QString userNameShown_;
    std::function<bool()> trayAvailable_;
    std::function<void(int)> exit_;
    QTimer *trayWatch_;
    bool trayMissing_ = false;
    bool saving_ = false;
    bool unseen_ = false;
    bool notSent_ = false;
    bool reachable_ = true;
};

} // namespace brevio
