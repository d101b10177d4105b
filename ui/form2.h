#pragma once

#include <QPointer>
#include <QStringList>
#include <QWidget>

class QPlainTextEdit;

namespace brevio {

// The small always-on-top window with the lines that arrived while the main window was hidden.
// Closing it only hides it, and empties it. Its text view, which loads the fonts when made, is
// made with the first lines or the first show: a day without lines to announce needs neither.
class TForm2 : public QWidget
{
    Q_OBJECT
public:
    explicit TForm2(QWidget *parent = nullptr);

    // The lines it holds, newest first.
    QString text() const;
    void setText(const QString &text);
    // Puts `lines` above the text it holds, in their order.
    void insertOnTop(const QStringList &lines);
    // Shows it, or brings it to the front when shown, without taking the keyboard focus from
    // whatever the user is typing in. While a popup (a menu) is open it shows once that has
    // closed.
    void showOnTop();
    // Shown, or to be shown once the open popup has closed.
    bool isShownOrDue() const { return isVisible() || due_; }

    void Memo1Click();
    // Makes the text view now, if it is not yet; the first lines or show make it.
    void buildWidgets();
    bool widgetsBuilt() const { return Memo1 != nullptr; }
    void setVisible(bool visible) override;

signals:
    // The user closed it or clicked into it: its lines count as seen.
    void dismissed();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void FormClose();

    void showAfter(QWidget *popup);
    void stopWaiting();
    void popupClosed();

    // Null until the first lines or show.
    QPlainTextEdit *Memo1 = nullptr;
    bool restoredFromMinimised_ = false;
    // The popup it waits for, and whether it waits.
    QPointer<QWidget> popup_;
    QMetaObject::Connection popupGone_;
    bool due_ = false;
};

} // namespace brevio
