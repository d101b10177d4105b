#pragma once

#include <QString>

class QWidget;

namespace brevio {

// The dialogs below are modal to `parent`'s window when one is given (window modality): they
// block it and whatever is transient for it, but not the tray icon and its menu, which must
// keep working while a first-run question waits. Without a parent they block the whole
// program. Either way the call returns only when the dialog is answered.

// The box an unhandled I/O failure ends in: titled with the program's name, an error icon, the
// message, and the choice between going on (OK, true) and ending the program (Cancel, false).
bool showExceptionBox(const QString &message, QWidget *parent = nullptr);

// The first-run question: a modal dialog with one line pre-filled with `value`. OK stores the
// line in `value` and returns true; Cancel or closing it leaves `value` alone.
bool InputQuery(const QString &caption, const QString &prompt, QString &value,
                QWidget *parent = nullptr);

// A plain modal message with an OK button.
void ShowMessage(const QString &text, QWidget *parent = nullptr);

} // namespace brevio
