/*
 * Saves the settings and ends the program. saveForQuit and saveQuietly share save() and differ in
 * where an IoError goes, to a box or to standard error. After a save that worked, ending is left
 * to the caller, through end().
 */
#include "app/saveandquit.h"

#include "ui/dialogs.h"

#include <QCoreApplication>
#include <QScopedValueRollback>

#include <cstdio>
#include <cstdlib>

namespace brevio {

SaveAndQuit::SaveAndQuit(std::function<Settings()> current, std::function<void()> stopWork)
    : current_(std::move(current)), stopWork_(std::move(stopWork))
{
}

void SaveAndQuit::save()
{
    const QString path = QString::fromLatin1(SettingsFileName);
    if (settingsFileReadable(path))
        writeSettingsFile(path, current_());
}

bool SaveAndQuit::saveForQuit(QWidget *boxParent)
{
    // The failure box leaves the tray menu working: a second "close" meanwhile waits for it.
    if (saving_)
        return false;
    // Reset on every return, so "close" can be tried again after a failure.
    const QScopedValueRollback<bool> saving(saving_, true);
    try {
        save();
    } catch (const IoError &error) {
        if (!showExceptionBox(error.message(), boxParent))
            end(1, AtOnce);
        // Reached after OK, and also after Cancel when a replaced end_ returns.
        return false;
    }
    return true;
}

void SaveAndQuit::saveQuietly()
{
    try {
        save();
    } catch (const IoError &error) {
        std::fprintf(stderr, "%s: %s.\n", qPrintable(QCoreApplication::applicationName()),
                     qPrintable(error.message()));
    }
}

void SaveAndQuit::end(int code, How how)
{
    stopWork_();
    if (end_) {
        end_(code);
        return;
    }
    if (how == LeaveEventLoop) {
        QCoreApplication::exit(code);
        return;
    }
    // _Exit runs no destructors or atexit handlers, SessionEnd's included, and need not flush the
    // streams, so they are flushed first.
    std::fflush(nullptr);
    std::_Exit(code);
}

} // namespace brevio
