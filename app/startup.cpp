/*
 * Fills the main window at a normal start, with settings read from the file or, when there are
 * none to read, asked for in two questions and written at once. An IoError on either way is shown
 * in a box and ends the start.
 */
#include "app/startup.h"

#include "settings/settingsfile.h"
#include "ui/dialogs.h"

#include <QScopeGuard>

namespace brevio {

namespace {

// A declined question only brings up a message: the run goes on with whatever the variable then
// holds, and the second question is asked all the same.
Settings firstRun(QWidget *owner)
{
    QString userName = QStringLiteral("User");
    QString serverUrl = QString::fromLatin1(DefaultServerUrl);
    if (!InputQuery(QStringLiteral("Brevio Configuration (step 1/2)"),
                    QStringLiteral("Please type in your Username:"), userName, owner))
        ShowMessage(QStringLiteral("Please enter your Username!"), owner);
    if (!InputQuery(QStringLiteral("Brevio Configuration (step 2/2)"),
                    QStringLiteral("Please type in the server adress:"), serverUrl, owner))
        ShowMessage(QStringLiteral("Please enter a server!"), owner);
    Settings settings{userName.toUtf8(), serverUrl.toUtf8(), 0};
    // An IoError from here passes through to StartUp, so the answers do not reach the window.
    writeSettingsFile(QString::fromLatin1(SettingsFileName), settings);
    return settings;
}

} // namespace

bool StartUp(Program &program)
{
    Settings settings;
    try {
        if (!readSettingsFile(QString::fromLatin1(SettingsFileName), settings)) {
            // A poll may announce while the questions wait; its window would cover them.
            program.announcer.holdWindow(true);
            // Lets the window go again however the block is left, an IoError from firstRun
            // included.
            const QScopeGuard release([&] { program.announcer.holdWindow(false); });
            settings = firstRun(program.Form1.get());
        }
    } catch (const IoError &error) {
        // The box's answer is not used: OK and Cancel both end the start.
        showExceptionBox(error.message(), program.Form1.get());
        return false;
    }
    TForm1 &form1 = *program.Form1;
    form1.setUserName(settings.userName);
    form1.setServerUrl(settings.serverUrl);
    program.tracking.LastLineCount = settings.lineCount;
    // "close" chosen from the tray while a first-run question was open.
    if (form1.quitting())
        return false;
    program.startWithoutTray();
    return true;
}

} // namespace brevio
