/*
 * Each function builds its dialog on the stack and blocks in exec(), a nested event loop, so
 * timers and other events still run before it returns.
 */
#include "ui/exceptionbox.h"

#include <QCoreApplication>
#include <QInputDialog>
#include <QMessageBox>

namespace brevio {

bool showExceptionBox(const QString &message, QWidget *parent)
{
    QString text = message;
    // "Disk full" gains a full stop, "Disk full." keeps its one, and an empty message becomes ".".
    if (!text.endsWith(u'.'))
        text += u'.';
    text += QStringLiteral("\n\nPress OK to ignore the error and risk corrupted data.\n"
                           "Press Cancel to end the program.");
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), text,
                    QMessageBox::Ok | QMessageBox::Cancel, parent);
    box.setObjectName(QStringLiteral("ExceptionBox"));
    box.setDefaultButton(QMessageBox::Ok);
    // Escape or the close box counts as Cancel, so it returns false.
    return box.exec() == QMessageBox::Ok;
}

bool InputQuery(const QString &caption, const QString &prompt, QString &value)
{
    QInputDialog dialog;
    dialog.setObjectName(QStringLiteral("InputQuery"));
    dialog.setWindowTitle(caption);
    dialog.setLabelText(prompt);
    dialog.setTextValue(value);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    // An empty line accepted with OK also returns true and empties value.
    value = dialog.textValue();
    return true;
}

void ShowMessage(const QString &text)
{
    QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), text,
                    QMessageBox::Ok);
    box.setObjectName(QStringLiteral("ShowMessage"));
    box.exec();
}

} // namespace brevio
