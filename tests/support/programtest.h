#pragma once

#include "app/program.h"
#include "fakeboard.h"
#include "form1controls.h"
#include "testdir.h"

#include <QTest>

#include <memory>
#include <optional>

// What the suites of the windows share: the whole program, made afresh for each test in a
// working directory of its own, against a fake board of two lines, with a tray said to be
// there and its ending recorded instead of done. A suite calls makeProgram() from its init()
// and dropProgram() from its cleanup().
class ProgramTest : public QObject
{
protected:
    std::unique_ptr<WorkingDirectory> dir;
    std::unique_ptr<FakeBoard> board;
    std::unique_ptr<brevio::Program> program;
    brevio::TForm1 *form1 = nullptr;
    brevio::TForm2 *form2 = nullptr;
    std::optional<Form1Controls> ui;
    int exitedWith = -1; // the code the program ended with, -1 while it runs

    void makeProgram()
    {
        dir = std::make_unique<WorkingDirectory>();
        board = std::make_unique<FakeBoard>();
        board->set(FakeBoard::lines(2));
        program = std::make_unique<brevio::Program>();
        form1 = program->Form1.get();
        form2 = program->Form2.get();
        ui.emplace(*form1);
        program->tray.setAvailability([] { return true; });
        program->quit.setEnd([this](int code) { exitedWith = code; });
        form1->setServerUrl(board->server.baseUrl());
        ui->Edit3->setText(QStringLiteral("ann"));
        program->tracking.setIdleLimit(std::chrono::milliseconds(500));
        exitedWith = -1;
    }
    void dropProgram()
    {
        ui.reset();
        program.reset();
        board.reset();
        dir.reset();
    }

    void waitIdle()
    {
        QTRY_VERIFY_WITH_TIMEOUT(!program->tracking.busy() && !program->tracking.posting(), 5000);
    }
    // Opens the main window as a tray click does, and waits for the refresh its activation
    // starts.
    void showAndSettle()
    {
        form1->TrayIcon1Click();
        QVERIFY(QTest::qWaitForWindowActive(form1));
        waitIdle();
    }
};
