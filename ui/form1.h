#pragma once

#include "ui/boardview.h"

#include <QWidget>

#include <memory>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QTimer;

namespace brevio {

class BoardTextView;

// The main window: the board, the input line, the send and refresh buttons, the user name and
// server fields and the notification switch, and the poll timer. What its buttons, its timer
// and its close ask for goes out as signals, which the program wires to the work; the tray's
// requests come in as calls of the handlers below.
//
// Most of the day the window is hidden, and its controls are most of what a tray program would
// otherwise not load (the fonts and the text stack with them): they are made the first time the
// window is shown. Until then the values they show (the user name, the server, the line typed,
// the notification switch) are kept here and the board by the BoardView; everything reads and
// writes them through the functions below, which go to the controls once they exist.
class TForm1 : public QWidget
{
    Q_OBJECT
public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    // Makes the controls, once, with the values kept so far; showing the window makes them.
    void buildWidgets();
    bool widgetsBuilt() const { return Edit2 != nullptr; }
    void setVisible(bool visible) override;

    // The real base URL; Edit1 shows it with any password masked.
    void setServerUrl(const QByteArray &url);
    QByteArray serverUrl() const { return serverUrl_; }
    // The user name as stored; Edit3 shows it, and as long as the user leaves it alone these
    // bytes, UTF-8 or not, are what is posted and saved.
    void setUserName(const QByteArray &name);
    QByteArray userName() const;
    // The line being typed (Edit2), and whether the last try to send it failed.
    QString message() const;
    void setMessage(const QString &text);
    bool messageNotSent() const { return notSent_; }
    void setMessageNotSent(bool notSent);
    bool notificationsOn() const;
    void setNotificationsOn(bool on);

    // Replaces the whole view with `text` (lines joined by "\n"); empty text shows "Error".
    void showBoard(const QByteArray &text);
    // The view now shows `board`, grown from the one it showed as `change` says.
    void growBoard(const QByteArray &board, const BoardChange &change);
    // What the board view shows, or will show once the window opens.
    QString boardText() const { return boardView_->text(); }
    // The post of `text` ended: a delivered line leaves the input line, one that was not stays
    // there, marked.
    void postFinished(const QByteArray &text, bool delivered);

    // The answer to quitRequested: saving went well, the window may close for good.
    void allowQuit() { Quitting = true; }
    // Without a tray to return to, the window is shown at start and its close box quits.
    void showWithoutTray();
    void setCloseBoxQuits(bool quits) { closeBoxQuits_ = quits; }
    bool quitting() const { return Quitting; }

    void FormActivate();
    bool FormCloseQuery();
    void Edit2Change();
    bool Edit2KeyPress(QChar key);
    void Button1Click();
    void refresh1Click();
    void Timer1Timer();
    void TrayIcon1Click();
    void MenuItem2Click();
    void MenuItem1Click();

signals:
    // The board should be fetched: the timer, "refresh", the window becoming active.
    void refreshWanted();
    // "send text" or Enter in the input line.
    void sendWanted();
    // The window went from hidden to shown.
    void opened();
    // "close" from the tray, or the close box where it quits: the settings should be saved,
    // and allowQuit() called (at once, from the slot) when they were.
    void quitRequested();
    // The window closed for good: the program should end.
    void closedForGood();

protected:
    bool event(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void createControls();
    void layoutControls();
    void bringToFront();

    // Null until buildWidgets().
    QLineEdit *Edit2 = nullptr;
    QPushButton *Button1 = nullptr;
    QPushButton *refresh1 = nullptr;
    BoardTextView *Memo1 = nullptr;
    QLineEdit *Edit3 = nullptr;
    QLineEdit *Edit1 = nullptr;
    QCheckBox *CheckBox1 = nullptr;
    QTimer *Timer1;

    std::unique_ptr<BoardView> boardView_;
    QByteArray serverUrl_;
    QByteArray userName_;
    QString userNameShown_;
    // What Edit2 and CheckBox1 will start with once made.
    QString message_;
    bool notificationsOn_ = true;
    bool Quitting = false;
    bool closeBoxQuits_ = false;
    bool notSent_ = false;
};

} // namespace brevio
