#include "ui/form2.h"

#include "platform/memory.h"
#include "platform/windowframes.h"
#include "ui/fonts.h"
#include "ui/placement.h"
#include "ui/trayicon.h"

#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QWindow>

namespace brevio {

TForm2::TForm2(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("Brevio Notify"));
    setWindowIcon(appIcon());
    setFixedSize(640, 95);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    setPalette(pal);
    requestFrame(this);
}

void TForm2::buildWidgets()
{
    if (Memo1)
        return;
    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setAccessibleName(QStringLiteral("New messages"));
    Memo1->setGeometry(rect());
    Memo1->setFrameShape(QFrame::NoFrame);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setFont(notifyFont());
    QPalette memo = Memo1->palette();
    memo.setColor(QPalette::Base, QColor(51, 51, 51));
    memo.setColor(QPalette::Text, Qt::white);
    Memo1->setPalette(memo);
    Memo1->viewport()->installEventFilter(this);
}

void TForm2::setVisible(bool visible)
{
    if (visible)
        buildWidgets();
    QWidget::setVisible(visible);
}

QString TForm2::text() const
{
    return Memo1 ? Memo1->toPlainText() : QString();
}

void TForm2::setText(const QString &text)
{
    if (!Memo1 && text.isEmpty())
        return;
    buildWidgets();
    Memo1->setPlainText(text);
}

void TForm2::insertOnTop(const QStringList &lines)
{
    if (lines.isEmpty())
        return;
    buildWidgets();
    QTextCursor cursor(Memo1->document());
    cursor.movePosition(QTextCursor::Start);
    const QString batch = lines.join(u'\n');
    cursor.insertText(Memo1->document()->isEmpty() ? batch : batch + u'\n');
}

void TForm2::showOnTop()
{
    // Qt closes every open popup when a window that is none shows: a menu the user has open,
    // the tray's most of all, would vanish under the pointer as lines come.
    if (!isVisible() || isMinimized()) {
        if (QWidget *popup = QApplication::activePopupWidget()) {
            showAfter(popup);
            return;
        }
    }
    due_ = false;
    if (isMinimized()) {
        // showNormal() would restore it in place but also hand it the keyboard focus (seen
        // under openbox); withdrawing and mapping it again brings it back as a new window,
        // which WA_ShowWithoutActivating keeps from taking the focus. Mapped with the
        // minimised state still set it would come back iconic.
        hide();
        setWindowState(windowState() & ~Qt::WindowMinimized);
        restoredFromMinimised_ = true;
        // Exposure is the window's, not the widget's: only the window sees it.
        if (QWindow *window = windowHandle())
            window->installEventFilter(this);
    }
    show();
    raise();
}

void TForm2::showAfter(QWidget *popup)
{
    due_ = true;
    if (popup_ == popup)
        return;
    stopWaiting();
    popup_ = popup;
    popup->installEventFilter(this);
    // One that goes without being hidden first ends the wait as well.
    popupGone_ = connect(popup, &QObject::destroyed, this, [this] { popupClosed(); });
}

void TForm2::stopWaiting()
{
    if (popup_)
        popup_->removeEventFilter(this);
    disconnect(popupGone_);
    popup_ = nullptr;
}

// Once Qt has let go of the popup: then another may still be open (a menu under a submenu),
// and the wait goes on.
void TForm2::popupClosed()
{
    stopWaiting();
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (due_)
                showOnTop();
        },
        Qt::QueuedConnection);
}

void TForm2::Memo1Click()
{
    if (Memo1)
        Memo1->clear();
    close();
}

void TForm2::FormClose()
{
    if (Memo1)
        Memo1->clear();
    emit dismissed();
    // A weekend's lines left to stack are a document of their own size and more; once read,
    // that memory goes back to the system, not only to the heap.
    giveFreedMemoryBack();
}

void TForm2::closeEvent(QCloseEvent *event)
{
    FormClose();
    event->accept();
}

void TForm2::showEvent(QShowEvent *event)
{
    if (!event->spontaneous())
        centerOnScreen(this);
    QWidget::showEvent(event);
}

bool TForm2::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == popup_ && event->type() == QEvent::Hide)
        popupClosed();
    // A window manager erases the stacking state of a window it saw withdrawn, and openbox
    // does so after Qt wrote it again for the new mapping: the window would come back as an
    // ordinary one. Once the window manager has put it on screen, ask again.
    if (watched == windowHandle() && event->type() == QEvent::Expose && restoredFromMinimised_ &&
        windowHandle()->isExposed()) {
        restoredFromMinimised_ = false;
        windowHandle()->removeEventFilter(this);
        keepAbove(this);
    }
    if (Memo1 && watched == Memo1->viewport() && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        Memo1Click();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace brevio
