#pragma once

#include <QString>

class QWidget;

namespace brevio {

// The box an unhandled I/O failure ends in: titled with the program's name, an error icon, the
// message, and the choice between going on (OK, true) and ending the program (Cancel, false).
bool showExceptionBox(const QString &message, QWidget *parent = nullptr);

// The first-run question: a modal dialog with one line pre-filled with `value`. OK stores the
// line in `value` and returns true; Cancel or closing it leaves `value` alone.
bool InputQuery(const QString &caption, const QString &prompt, QString &value);

// A plain modal message with an OK button.
void ShowMessage(const QString &text);

} // namespace brevio
