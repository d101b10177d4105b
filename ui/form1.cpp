#include "ui/form1.h"

#include "platform/windowframes.h"
#include "server/baseurl.h"
#include "settings/settingsfile.h"
#include "ui/boardtextview.h"
#include "ui/fonts.h"
#include "ui/placement.h"
#include "ui/trayicon.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

namespace brevio {

namespace {

constexpr int RowHeight = 20;
constexpr int RefreshWidth = 64;
constexpr int UserNameWidth = 136;
constexpr int CheckBoxWidth = 97;
const QColor MedGray(160, 160, 164);
const QColor InputLine(229, 229, 229);
const QColor NotSent(240, 200, 200);

// Every background the window fixes gets a text colour fixed with it: left to the theme, a
// dark theme's light text would sit on these light fields (1.3:1). Both hold in every colour
// group, so an inactive window reads the same.
void setColors(QWidget *w, QPalette::ColorRole background, const QColor &color,
               QPalette::ColorRole text, const QColor &textColor)
{
    QPalette pal = w->palette();
    pal.setColor(background, color);
    pal.setColor(text, textColor);
    w->setPalette(pal);
}

void setButtonColors(QPushButton *button)
{
    setColors(button, QPalette::Button, MedGray, QPalette::ButtonText, Qt::black);
    // A disabled "send text" must still be legible: 5:1 on the grey, yet lighter than black.
    QPalette pal = button->palette();
    pal.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(48, 48, 48));
    button->setPalette(pal);
}

} // namespace

TForm1::TForm1(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral(" Brevio by Tamrik"));
    setAutoFillBackground(true);
    setColors(this, QPalette::Window, MedGray, QPalette::WindowText, Qt::black);
    // The rows are 20 pixels high and the check box 97 wide: the controls' font must be as
    // compact as the one they were laid out for.
    setFont(controlsFont());
    boardView_ = std::make_unique<BoardView>();
    serverUrl_ = DefaultServerUrl;
    resize(535, 263);
    setMinimumSize(400, 88);
    setWindowIcon(appIcon());

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(30000);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    Timer1->start();
    requestFrame(this);
}

TForm1::~TForm1() = default;

void TForm1::buildWidgets()
{
    if (widgetsBuilt())
        return;
    createControls();
    boardView_->setView(Memo1);
    // Edit2's text enables Button1 as typing would.
    Edit2->setText(message_);
    message_.clear();
    if (notSent_)
        setMessageNotSent(true);
    Edit3->setText(userNameShown_);
    Edit1->setText(QString::fromUtf8(maskedUrl(serverUrl_)));
    CheckBox1->setChecked(notificationsOn_);
    layoutControls();
}

void TForm1::setVisible(bool visible)
{
    if (visible)
        buildWidgets();
    QWidget::setVisible(visible);
}

void TForm1::createControls()
{
    Edit2 = new QLineEdit(this);
    Edit2->setObjectName(QStringLiteral("Edit2"));
    Edit2->setAccessibleName(QStringLiteral("Message"));
    setColors(Edit2, QPalette::Base, InputLine, QPalette::Text, Qt::black);
    connect(Edit2, &QLineEdit::textChanged, this, &TForm1::Edit2Change);
    Edit2->installEventFilter(this);

    Button1 = new QPushButton(QStringLiteral("send text"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setAccessibleName(QStringLiteral("Send text"));
    setButtonColors(Button1);
    Button1->setEnabled(false);
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);

    refresh1 = new QPushButton(QStringLiteral("refresh"), this);
    refresh1->setObjectName(QStringLiteral("refresh1"));
    refresh1->setAccessibleName(QStringLiteral("Refresh"));
    setButtonColors(refresh1);
    connect(refresh1, &QPushButton::clicked, this, &TForm1::refresh1Click);

    Memo1 = new BoardTextView(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setAccessibleName(QStringLiteral("Board"));
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setFont(boardFont());
    QPalette memo = Memo1->palette();
    memo.setColor(QPalette::Base, QColor(65, 65, 65));
    memo.setColor(QPalette::Text, QColor(210, 219, 221));
    Memo1->setPalette(memo);

    Edit3 = new QLineEdit(this);
    Edit3->setObjectName(QStringLiteral("Edit3"));
    Edit3->setAccessibleName(QStringLiteral("User name"));
    setColors(Edit3, QPalette::Base, QColor(192, 192, 192), QPalette::Text, Qt::black);

    Edit1 = new QLineEdit(this);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setAccessibleName(QStringLiteral("Server address"));
    Edit1->setReadOnly(true);
    setColors(Edit1, QPalette::Base, QColor(128, 128, 128), QPalette::Text, Qt::black);

    CheckBox1 = new QCheckBox(QStringLiteral("show notification"), this);
    CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
    CheckBox1->setAccessibleName(QStringLiteral("Show notification"));
    CheckBox1->setChecked(true);
    // Its caption has to fit 97 pixels beside the indicator; the buttons' captions, as well,
    // whatever face the system gives and at every scale.
    keepCaptionWhole(CheckBox1, narrowFont());
    keepCaptionWhole(Button1, controlsFont());
    keepCaptionWhole(refresh1, controlsFont());

    setTabOrder(Memo1, Button1);
    setTabOrder(Button1, Edit1);
    setTabOrder(Edit1, Edit2);
    setTabOrder(Edit2, Edit3);
    setTabOrder(Edit3, refresh1);
    setTabOrder(refresh1, CheckBox1);
}

void TForm1::layoutControls()
{
    if (!widgetsBuilt())
        return;
    const int w = width();
    const int h = height();
    Edit2->setGeometry(0, 0, w, RowHeight);
    Button1->setGeometry(0, RowHeight, w - RefreshWidth, RowHeight);
    refresh1->setGeometry(w - RefreshWidth, RowHeight, RefreshWidth, RowHeight);
    Memo1->setGeometry(0, 2 * RowHeight, w, h - 3 * RowHeight);
    Edit3->setGeometry(0, h - RowHeight, UserNameWidth, RowHeight);
    Edit1->setGeometry(UserNameWidth, h - RowHeight, w - UserNameWidth - CheckBoxWidth, RowHeight);
    CheckBox1->setGeometry(w - CheckBoxWidth, h - RowHeight, CheckBoxWidth, RowHeight);
}

void TForm1::resizeEvent(QResizeEvent *event)
{
    layoutControls();
    QWidget::resizeEvent(event);
}

void TForm1::showEvent(QShowEvent *event)
{
    if (!event->spontaneous()) {
        boardView_->open();
        centerOnScreen(this);
        Edit2->setFocus();
        emit opened();
    }
    QWidget::showEvent(event);
}

void TForm1::hideEvent(QHideEvent *event)
{
    // Minimising hides the window spontaneously; it still counts as shown.
    if (!event->spontaneous())
        boardView_->close();
    QWidget::hideEvent(event);
}

bool TForm1::event(QEvent *event)
{
    if (event->type() == QEvent::WindowActivate)
        FormActivate();
    return QWidget::event(event);
}

void TForm1::setServerUrl(const QByteArray &url)
{
    serverUrl_ = url;
    if (Edit1)
        Edit1->setText(QString::fromUtf8(maskedUrl(url)));
}

void TForm1::setUserName(const QByteArray &name)
{
    userName_ = name;
    userNameShown_ = QString::fromUtf8(name);
    if (Edit3)
        Edit3->setText(userNameShown_);
}

QByteArray TForm1::userName() const
{
    if (!Edit3)
        return userName_;
    // Bytes that are not UTF-8 show as U+FFFD and would come back as its bytes.
    const QString text = Edit3->text();
    return text == userNameShown_ ? userName_ : text.toUtf8();
}

QString TForm1::message() const
{
    return Edit2 ? Edit2->text() : message_;
}

void TForm1::setMessage(const QString &text)
{
    if (Edit2)
        Edit2->setText(text);
    else
        message_ = text;
}

bool TForm1::notificationsOn() const
{
    return CheckBox1 ? CheckBox1->isChecked() : notificationsOn_;
}

void TForm1::setNotificationsOn(bool on)
{
    if (CheckBox1)
        CheckBox1->setChecked(on);
    else
        notificationsOn_ = on;
}

void TForm1::showBoard(const QByteArray &text)
{
    boardView_->replace(text.isEmpty() ? QByteArray("Error") : text);
}

void TForm1::growBoard(const QByteArray &board, const BoardChange &change)
{
    boardView_->grow(board, change);
}

void TForm1::FormActivate()
{
    emit refreshWanted();
}

void TForm1::refresh1Click()
{
    emit refreshWanted();
}

void TForm1::Timer1Timer()
{
    emit refreshWanted();
}

void TForm1::Button1Click()
{
    emit sendWanted();
}

void TForm1::Edit2Change()
{
    Button1->setEnabled(!Edit2->text().isEmpty());
}

bool TForm1::Edit2KeyPress(QChar key)
{
    // Keys come from Edit2 only.
    if (!widgetsBuilt())
        return false;
    // Sees the text as it was before the key: Enter in an empty line does nothing.
    if (Edit2->text().isEmpty()) {
        Button1->setEnabled(false);
        return false;
    }
    Button1->setEnabled(true);
    if (key == QChar(13)) {
        emit sendWanted();
        return true;
    }
    return false;
}

bool TForm1::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == Edit2 && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
            return Edit2KeyPress(QChar(13));
        if (!key->text().isEmpty())
            Edit2KeyPress(key->text().front());
    }
    return QWidget::eventFilter(watched, event);
}

void TForm1::postFinished(const QByteArray &text, bool delivered)
{
    setMessageNotSent(!delivered);
    if (!delivered)
        return;
    // Only the text that went out is cleared: what the user typed meanwhile stays.
    if (message().toUtf8() == text)
        setMessage(QString());
    if (Button1)
        Button1->setEnabled(!Edit2->text().isEmpty());
}

void TForm1::setMessageNotSent(bool notSent)
{
    notSent_ = notSent;
    if (!Edit2)
        return;
    if (notSent) {
        // No answer, or one that refused the line (a limit, a sign-in, a server error).
        Edit2->setToolTip(QStringLiteral("Not sent: the server did not take it. Press Enter to "
                                         "try again."));
        setColors(Edit2, QPalette::Base, NotSent, QPalette::Text, Qt::black);
        Edit2->setAccessibleDescription(QStringLiteral("Not sent"));
    } else {
        Edit2->setToolTip(QString());
        setColors(Edit2, QPalette::Base, InputLine, QPalette::Text, Qt::black);
        Edit2->setAccessibleDescription(QString());
    }
}

void TForm1::showWithoutTray()
{
    // Nobody could reach a window hidden without a tray.
    closeBoxQuits_ = true;
    bringToFront();
}

void TForm1::bringToFront()
{
    show();
    raise();
    activateWindow();
}

void TForm1::TrayIcon1Click()
{
    setVisible(true);
    bringToFront();
}

void TForm1::MenuItem2Click()
{
    bringToFront();
}

void TForm1::MenuItem1Click()
{
    emit quitRequested();
    if (Quitting)
        close();
}

bool TForm1::FormCloseQuery()
{
    // Without a tray the close box is the way out; a close in progress cannot start another.
    if (!Quitting && closeBoxQuits_) {
        emit quitRequested();
        if (!Quitting)
            return false;
    }
    hide();
    return Quitting;
}

void TForm1::closeEvent(QCloseEvent *event)
{
    if (!FormCloseQuery()) {
        event->ignore();
        return;
    }
    event->accept();
    emit closedForGood();
}

} // namespace brevio
