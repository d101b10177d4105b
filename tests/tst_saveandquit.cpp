// Saving and quitting (app/saveandquit.h) in the running program: "close" saves and ends, the
// close box only hides (or quits where there is no tray), a deleted file is not written again,
// a write-protected one is reported and the program goes on or ends as the box's answer says.
#include "modalscript.h"
#include "programtest.h"

#include <QElapsedTimer>
#include <QTest>

using namespace brevio;

class TestSaveAndQuit : public ProgramTest
{
    Q_OBJECT

private slots:
    // Qt by default quits the application when its last visible window closes, which would get in
    // the way of tests that hide or close the form.
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }
    void init() { makeProgram(); }
    void cleanup() { dropProgram(); }

    void quittingCancelsTheRequestUnderWay()
    {
        // The answer is held back for 10 seconds and the idle limit is raised to 60, so neither
        // can end the request within the one second allowed below. Only quitting itself can.
        board->server.on("/pager.txt", [](ScriptedServer::Connection &c,
                                          const ScriptedServer::Request &) { c.pause(10000); });
        program->tracking.setIdleLimit(std::chrono::milliseconds(60000));
        form1->refresh1Click();
        // Quitting must meet a request the server has already received; clicking sooner might
        // leave nothing to cancel.
        QTRY_COMPARE(board->server.count("/pager.txt"), 1);
        QElapsedTimer t;
        t.start();
        form1->MenuItem1Click();
        QVERIFY(form1->quitting());
        QVERIFY2(t.elapsed() < 1000, "quitting waited for the server");
        QVERIFY(!program->tracking.busy());
    }

    void closeBoxHides()
    {
        showAndSettle();
        // close() returns false because the form refuses the close event and hides instead. Timer1
        // still runs afterwards, and the settings file does not start with the name ann, as a save
        // would have made it.
        QVERIFY(!form1->close());
        QVERIFY(!form1->isVisible());
        QVERIFY(ui->Timer1->isActive());
        QVERIFY(!form1->quitting());
        QVERIFY(!fileBytes(dir->file("brevio.cfg")).startsWith("ann"));
    }

    void closeSavesAndEnds()
    {
        // The file has to exist beforehand, since quitting does not create a missing one. Its old
        // contents differ in each line from what is expected, so a skipped save shows.
        writeFile(dir->file("brevio.cfg"), "old\r\nhttp://old/\r\n1\r\n");
        showAndSettle();
        ui->Edit3->setText(QStringLiteral("J\u00f6rg"));
        // A count of -1 is written out as it stands, giving the last line -1.
        program->tracking.LastLineCount = -1;
        trayMenuEntry(program->tray.icon(), "MenuItem1")->trigger();
        QVERIFY(form1->quitting());
        QCOMPARE(exitedWith, 0);
        QVERIFY(!form1->isVisible());
        QCOMPARE(fileBytes(dir->file("brevio.cfg")),
                 "J\xC3\xB6rg\r\n" + board->server.baseUrl() + "\r\n-1\r\n");
    }

    // No settings file is put in place here, which is the same state as one deleted while the
    // program runs.
    void closeAfterTheFileWasDeletedWritesNothing()
    {
        form1->MenuItem1Click();
        QVERIFY(form1->quitting());
        QVERIFY(!QFile::exists(dir->file("brevio.cfg")));
    }

    void writeProtectedFile_data()
    {
        QTest::addColumn<bool>("pressOk");
        QTest::newRow("OK keeps running") << true;
        QTest::newRow("Cancel ends unsaved") << false;
    }

    void writeProtectedFile()
    {
        QFETCH(bool, pressOk);
        const QByteArray old("old\r\nhttp://old/\r\n1\r\n");
        WriteProtectedFile file(dir->path(), dir->file("brevio.cfg"), old);
        ModalScript script;
        // The answer is lined up before the click, because a modal box holds up MenuItem1Click
        // until somebody presses a button.
        script.then(pressOk ? ModalScript::ok() : ModalScript::cancel());
        {
            // Root may write to read-only files, so both the probe and the save run under this
            // object, which lasts to the end of the block.
            AsOrdinaryUser user;
            if (!file.refusesWrites())
                QSKIP("a read-only file is no obstacle to this user here (Wine run as root)");
            form1->MenuItem1Click();
        }
        QCOMPARE(script.seen.size(), 1);
        QCOMPARE(script.seen[0].title, QCoreApplication::applicationName());
        // The message names the file and its folder, so the user knows what to fix.
        QVERIFY2(script.seen[0].text.startsWith(
                     QStringLiteral("brevio.cfg in %1: %2")
                         .arg(QDir::toNativeSeparators(QDir::currentPath()), file.denied)),
                 qPrintable(script.seen[0].text));
        QVERIFY(!form1->quitting());
        // OK leaves the exit code at -1, meaning no end was asked for; Cancel ends with 1. In both
        // cases quitting() stays false and the old file is intact.
        QCOMPARE(exitedWith, pressOk ? -1 : 1);
        QCOMPARE(fileBytes(dir->file("brevio.cfg")), old);
    }

    void withoutATrayTheCloseBoxQuits()
    {
        writeFile(dir->file("brevio.cfg"), "old\r\nhttp://old/\r\n1\r\n");
        bool trayThere = false;
        // The lambda reads trayThere by reference, so changing the variable later is enough to
        // make a tray appear.
        program->tray.setAvailability([&] { return trayThere; });
        program->startWithoutTray();
        QVERIFY(form1->isVisible());
        waitIdle();
        // A tray that appears later takes the program back.
        trayThere = true;
        QTRY_VERIFY_WITH_TIMEOUT(!program->tray.missing(), 3000);
        QVERIFY(!form1->close());
        QVERIFY(!form1->quitting());
        trayThere = false;

        // A second program that has not had a tray at any time: here close() succeeds and quits,
        // where the first one, having found a tray, refused.
        Program alone;
        int aloneExit = -1;
        // Records the exit code in a variable, so the test can go on and check it.
        alone.quit.setEnd([&](int code) { aloneExit = code; });
        alone.tray.setAvailability([] { return false; });
        alone.Form1->setServerUrl(board->server.baseUrl());
        alone.startWithoutTray();
        QVERIFY(alone.Form1->isVisible());
        QVERIFY(alone.Form1->close());
        QVERIFY(alone.Form1->quitting());
        QCOMPARE(aloneExit, 0);
        // No name was set on this program, so the file starts with an empty line before the server
        // address.
        QVERIFY(fileBytes(dir->file("brevio.cfg")).startsWith("\r\n" + board->server.baseUrl()));
    }
};

// The form is made of widgets, so a full QApplication is needed.
QTEST_MAIN(TestSaveAndQuit)
#include "tst_saveandquit.moc"
