#pragma once

#include "desktop.h"
#include "phpboard.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <initializer_list>
#include <memory>

// What a suite that runs the real program on a desktop holds: the desktop for the whole suite;
// for each test a board of its own, a working folder (where brevio.cfg lives) and the program.
// A test class derives from QObject and from this, and calls the parts from its slots.
class DesktopRun
{
protected:
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<PhpBoard> board;
    std::unique_ptr<QTemporaryDir> work;
    QProcess brevio;

    QString cfg() const { return work->filePath("brevio.cfg"); }

    // For init(): a fresh board and folder. False when the board did not start.
    bool beginRun()
    {
        board = std::make_unique<PhpBoard>();
        work = std::make_unique<QTemporaryDir>();
        return board->started();
    }
    // For cleanup(): the program and `others` that still run are killed, then folder and board
    // go.
    void endRun(std::initializer_list<QProcess *> others = {})
    {
        endProcess(brevio);
        for (QProcess *p : others)
            endProcess(*p);
        work.reset();
        board.reset();
    }
    // The program in the working folder, with the desktop's environment unless given another.
    bool startBrevio(const QProcessEnvironment &env = {})
    {
        brevio.setProcessEnvironment(env.isEmpty() ? desktop->env() : env);
        brevio.setWorkingDirectory(work->path());
        brevio.setProcessChannelMode(QProcess::ForwardedChannels);
        brevio.start(QStringLiteral(BREVIO_BINARY), {});
        return brevio.waitForStarted(5000);
    }
    // The program's icon in the XEmbed tray, once it is there; empty after 10 s.
    QString waitForTrayIcon() const
    {
        QString icon;
        for (QDeadlineTimer d(10000); icon.isEmpty() && !d.hasExpired(); QTest::qWait(50))
            icon = desktop->trayIcon();
        return icon;
    }

    // A left click on the tray icon, as a user's; the main window it shows, empty after 10 s.
    QString clickTrayForMainWindow(const QString &icon) const
    {
        desktop->xdotool({"mousemove", "--window", icon, "8", "8", "click", "1"});
        QString main;
        for (QDeadlineTimer d(10000); main.isEmpty() && !d.hasExpired(); QTest::qWait(50))
            main = desktop->visibleWindow(QStringLiteral(" Brevio by Tamrik"));
        return main;
    }

private:
    static void endProcess(QProcess &p)
    {
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(5000);
        }
    }
};
