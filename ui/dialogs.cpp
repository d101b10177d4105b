#include "ui/dialogs.h"

#include "ui/placement.h"

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>

namespace brevio {

namespace {

int run(QDialog &dialog, QWidget *parent)
{
    if (parent) {
        // The native window must exist for the dialog to become transient for it, which is
        // what window modality goes by; the hidden main window has none before its first show.
        parent->winId();
        dialog.setWindowModality(Qt::WindowModal);
        // Qt would centre it on its parent, which is hidden at start-up and sits in the
        // screen's corner: centre it on the screen, as a dialog without a parent would be.
        dialog.adjustSize();
        centerOnScreen(&dialog);
    }
    return dialog.exec();
}

// Wide enough that a title bar shows the whole caption: its font is the window manager's,
// usually a little larger and bolder than ours, and the bar also holds an icon and buttons.
int widthForCaption(const QString &caption)
{
    QFont bold = QApplication::font();
    bold.setBold(true);
    const QFontMetrics title(bold);
    return title.horizontalAdvance(caption) * 5 / 4 + 8 * title.height();
}

} // namespace

bool showExceptionBox(const QString &message, QWidget *parent)
{
    QString text = message;
    if (!text.endsWith(u'.'))
        text += u'.';
    text += QStringLiteral("\n\nPress OK to ignore the error and risk corrupted data.\n"
                           "Press Cancel to end the program.");
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), text,
                    QMessageBox::Ok | QMessageBox::Cancel, parent);
    box.setObjectName(QStringLiteral("ExceptionBox"));
    box.setDefaultButton(QMessageBox::Ok);
    return run(box, parent) == QMessageBox::Ok;
}

bool InputQuery(const QString &caption, const QString &prompt, QString &value, QWidget *parent)
{
    QInputDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("InputQuery"));
    dialog.setWindowTitle(caption);
    dialog.setLabelText(prompt);
    dialog.setTextValue(value);
    // The dialog's layout fixes its size from its contents: widening the line widens it.
    if (auto *line = dialog.findChild<QLineEdit *>())
        line->setMinimumWidth(widthForCaption(caption));
    if (run(dialog, parent) != QDialog::Accepted)
        return false;
    value = dialog.textValue();
    return true;
}

void ShowMessage(const QString &text, QWidget *parent)
{
    QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), text, QMessageBox::Ok,
                    parent);
    box.setObjectName(QStringLiteral("ShowMessage"));
    run(box, parent);
}

} // namespace brevio
