/*
 * Calls StartUp on a new Program and checks what the user would meet. A test either leaves
 * brevio.cfg absent, so that the two questions are asked, or writes it first, so that they are
 * not. Answers to the modal dialogs are queued in a ModalScript before start() is called, because
 * the dialogs run inside that call. Afterwards the tests compare the dialogs seen, the bytes of
 * the file and the state of both windows. The working directory is set up before the Program in
 * every test.
 */
#include "app/startup.h"
#include "form1controls.h"
#include "modalscript.h"
#include "scriptedserver.h"
#include "testdir.h"

#include <QFileInfo>
#include <QLineEdit>
#include <QSystemTrayIcon>
#include <QTest>

#include <cerrno>
#include <cstring>

using namespace brevio;

// Qt Test calls a slot ending in _data first and then runs its namesake once per row, so each row
// gets a new directory, script and Program and nothing carries over.
class TestStartUp : public QObject
{
    Q_OBJECT

private:
    // Start-up as the program runs it, with a tray that is there.
    static bool start(Program &program, bool tray = true)
    {
        // Set before StartUp runs, since the outcome depends on it: with false,
        // withoutATrayTheWindowShows expects Form1 to open by itself.
        program.tray.setAvailability([tray] { return tray; });
        // False means that start-up gave up, as with an invalid count or a system error; a missing
        // tray still gives true.
        return StartUp(program);
    }

private slots:
    // Qt quits by default when the last visible window closes, and here dialogs open and close
    // while both forms are hidden.
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

    void firstRun_data()
    {
        QTest::addColumn<QList<int>>("answers"); // 1: OK with the text, 0: Cancel
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QByteArray>("file");

        QTest::newRow("answered") << QList<int>{1, 1} << "Ann"
                                  << "http://h/b/" << QStringList()
                                  << QByteArray("Ann\r\nhttp://h/b/\r\n0\r\n");
        // "ignored" is never typed, because a 0 queues Cancel instead. Each Cancel brings a
        // message, and the default is written in place of the answer.
        QTest::newRow("both cancelled")
            << QList<int>{0, 0} << "ignored"
            << "ignored" << QStringList{"Please enter your Username!", "Please enter a server!"}
            << QByteArray("User\r\nhttp://127.0.0.1:8040/\r\n0\r\n");
        // OK on an empty field counts as an answer: no message, no default, just two empty lines
        // before the count.
        QTest::newRow("empty answers") << QList<int>{1, 1} << ""
                                       << "" << QStringList() << QByteArray("\r\n\r\n0\r\n");
        QTest::newRow("only the name cancelled")
            << QList<int>{0, 1} << "ignored"
            << "http://x/" << QStringList{"Please enter your Username!"}
            << QByteArray("User\r\nhttp://x/\r\n0\r\n");
    }

    void firstRun()
    {
        QFETCH(QList<int>, answers);
        QFETCH(QString, name);
        QFETCH(QString, url);
        QFETCH(QStringList, messages);
        QFETCH(QByteArray, file);
        WorkingDirectory dir;
        ModalScript script;
        script.then(answers[0] ? ModalScript::input(name) : ModalScript::cancel());
        // A cancelled question is followed by its message box, which takes an answer of its own
        // from the queue before the next question comes.
        if (!answers[0])
            script.then(ModalScript::ok());
        script.then(answers[1] ? ModalScript::input(url) : ModalScript::cancel());
        if (!answers[1])
            script.then(ModalScript::ok());

        Program program;
        QVERIFY(start(program));
        // Checked before `seen` is indexed: QCOMPARE leaves the function on failure, so a dialog
        // that never came is reported here.
        QCOMPARE(script.unanswered(), 0);
        QCOMPARE(script.seen[0].title, QStringLiteral("Brevio Configuration (step 1/2)"));
        QCOMPARE(script.seen[0].text, QStringLiteral("Please type in your Username:"));
        // The message after a cancelled name moves the second question along by one: answers {0,
        // 1} give name, message, server, so index 2; {1, 1} gives index 1.
        const int second = answers[0] ? 1 : 2;
        QCOMPARE(script.seen[second].title, QStringLiteral("Brevio Configuration (step 2/2)"));
        QCOMPARE(script.seen[second].text, QStringLiteral("Please type in the server adress:"));
        QStringList shown;
        for (const auto &s : script.seen)
            if (s.className == "QMessageBox")
                shown << s.text;
        QCOMPARE(shown, messages);

        QCOMPARE(fileBytes(dir.file("brevio.cfg")), file);
        // Splitting at \n leaves the \r on each part, which chopped(1) removes: "Ann\r" becomes
        // "Ann", and the empty answer's "\r" becomes "".
        const QList<QByteArray> lines = file.split('\n');
        QCOMPARE(Form1Controls(*program.Form1).Edit3->text().toUtf8(), lines[0].chopped(1));
        QCOMPARE(program.Form1->serverUrl(), lines[1].chopped(1));
        QCOMPARE(program.tracking.LastLineCount, 0);
        QVERIFY(!program.Form1->isVisible());
        QVERIFY(!program.Form2->isVisible());
    }

    void trayWorksWhileAQuestionIsOpen()
    {
        WorkingDirectory dir;
        ModalScript script;
        Program program;
        // Starts as false, so the test also fails if the handler never runs.
        bool shownMeanwhile = false;
        script.then([&](QWidget *w) {
            // Stands for a click on the tray icon while the question is still open; the window's
            // state is read before OK closes the dialog.
            emit program.tray.icon()->activated(QSystemTrayIcon::Trigger);
            shownMeanwhile = program.Form1->isVisible();
            ModalScript::ok()(w);
        });
        script.then(ModalScript::ok());
        QVERIFY(start(program));
        QVERIFY(shownMeanwhile);
    }

    // A poll that announces while a question or its message waits puts the lines into the
    // notification window, which shows only when the questions are done: centred and on top,
    // it would hide them.
    void announcementsWaitForTheQuestions_data()
    {
        QTest::addColumn<int>("during"); // 0: the first question, 1: its message, 2: the second
        QTest::newRow("first question") << 0;
        QTest::newRow("its message") << 1;
        QTest::newRow("second question") << 2;
    }

    void announcementsWaitForTheQuestions()
    {
        QFETCH(int, during);
        WorkingDirectory dir;
        ModalScript script;
        Program program;
        // Starts as true, the failing value, so a handler that never reaches the chosen step
        // cannot pass for a hidden window.
        bool shownMeanwhile = true;
        const QList<ModalScript::Answer> answers{ModalScript::cancel(), ModalScript::ok(),
                                                 ModalScript::input(QStringLiteral("http://h/"))};
        // `i` and `answer` are captured by value, as they are gone when the dialogs open; the rest
        // outlives start() and is taken by reference.
        for (int i = 0; i < answers.size(); ++i)
            script.then([&, i, answer = answers[i]](QWidget *w) {
                if (i == during) {
                    program.announce({QStringLiteral("b: 2"), QStringLiteral("a: 1")});
                    shownMeanwhile = program.Form2->isVisible();
                }
                answer(w);
            });
        script.then(ModalScript::ok());
        QVERIFY(start(program));
        QVERIFY(!shownMeanwhile);
        QVERIFY(program.Form2->isVisible());
        QCOMPARE(program.Form2->text(), QStringLiteral("b: 2\na: 1"));
    }

    void firstQuestionIsPrefilled()
    {
        WorkingDirectory dir;
        ModalScript script;
        QString first, second;
        script.then([&](QWidget *w) {
            // Read before OK is pressed. Both texts are the defaults that firstRun finds in the
            // file after two cancelled questions.
            first = qobject_cast<QInputDialog *>(w)->textValue();
            ModalScript::ok()(w);
        });
        script.then([&](QWidget *w) {
            second = qobject_cast<QInputDialog *>(w)->textValue();
            ModalScript::ok()(w);
        });
        Program program;
        QVERIFY(start(program));
        QCOMPARE(first, QStringLiteral("User"));
        QCOMPARE(second, QStringLiteral("http://127.0.0.1:8040/"));
    }

    void existingFileAsksNothingAndWritesNothing()
    {
        WorkingDirectory dir;
        // Bare \n endings are accepted too. As start-up writes \r\n itself, a rewritten file would
        // differ from these bytes.
        const QByteArray content("Bob\nhttp://h/x/\n12\n");
        writeFile(dir.file("brevio.cfg"), content);
        ModalScript script;
        Program program;
        QVERIFY(start(program));
        // Lets the event loop run, so that a dialog or a write put off until after StartUp would
        // show in the checks below.
        QTest::qWait(30);
        QVERIFY(script.seen.isEmpty());
        QCOMPARE(fileBytes(dir.file("brevio.cfg")), content);
        // At rest in the tray neither window has made its controls (and loaded the fonts).
        QVERIFY(!program.Form1->widgetsBuilt());
        QVERIFY(!program.Form2->widgetsBuilt());
        // Asked before Form1Controls reads the edit fields: the name has to be available without
        // them.
        QCOMPARE(program.Form1->userName(), QByteArray("Bob"));
        QCOMPARE(Form1Controls(*program.Form1).Edit3->text(), QStringLiteral("Bob"));
        QCOMPARE(Form1Controls(*program.Form1).Edit1->text(), QStringLiteral("http://h/x/"));
        QCOMPARE(program.tracking.LastLineCount, 12);
        QVERIFY(!program.Form1->isVisible());
    }

    // A file of no bytes still counts as present: no answers are scripted, and name and address
    // stay empty instead of taking the first run's defaults.
    void emptyFileIsTheSameDeadEnd()
    {
        WorkingDirectory dir;
        writeFile(dir.file("brevio.cfg"), {});
        Program program;
        QVERIFY(start(program));
        QVERIFY(Form1Controls(*program.Form1).Edit3->text().isEmpty());
        QVERIFY(program.Form1->serverUrl().isEmpty());
        QCOMPARE(program.tracking.LastLineCount, 0);
    }

    void passwordIsNotShown()
    {
        WorkingDirectory dir;
        writeFile(dir.file("brevio.cfg"), "Bob\r\nhttp://bob:hunter2@h/x/\r\n1\r\n");
        Program program;
        QVERIFY(start(program));
        // Edit1 holds the masked address and serverUrl() the one from the file, so whatever needs
        // the real address must not read it back from the control.
        QCOMPARE(Form1Controls(*program.Form1).Edit1->text(),
                 QStringLiteral("http://bob:***@h/x/"));
        QCOMPARE(program.Form1->serverUrl(), QByteArray("http://bob:hunter2@h/x/"));
    }

    void invalidCountEndsTheProgram_data()
    {
        QTest::addColumn<bool>("pressOk");
        QTest::newRow("OK") << true;
        QTest::newRow("Cancel") << false;
    }

    void invalidCountEndsTheProgram()
    {
        QFETCH(bool, pressOk);
        WorkingDirectory dir;
        writeFile(dir.file("brevio.cfg"), "Bob\r\nhttp://h/\r\nabc\r\n");
        ModalScript script;
        // Both buttons have to lead to the same end: "abc" is no count, and StartUp returns false
        // whichever is pressed.
        script.then(pressOk ? ModalScript::ok() : ModalScript::cancel());
        Program program;
        QVERIFY(!start(program));
        QCOMPARE(script.seen.size(), 1);
        QCOMPARE(script.seen[0].title, QCoreApplication::applicationName());
        QVERIFY(script.seen[0].text.startsWith(QStringLiteral("Invalid input.\n")));
        QVERIFY(script.seen[0].text.contains(QStringLiteral("OK")));
        QVERIFY(script.seen[0].text.contains(QStringLiteral("Cancel")));
        QVERIFY(!program.Form1->isVisible());
        QVERIFY(!program.Form2->isVisible());
    }

    // A failure the system reports names the file and its folder, so the user knows what to fix.
    void systemErrorNamesTheFile_data()
    {
        QTest::addColumn<bool>("firstRun"); // else brevio.cfg is a folder
        QTest::addColumn<int>("error");
#ifdef Q_OS_UNIX // a folder that may not be written is a matter of its permission bits
        QTest::newRow("first run in a folder that may not be written") << true << EACCES;
#endif
        QTest::newRow("brevio.cfg is a folder") << false << EISDIR;
    }

    void systemErrorNamesTheFile()
    {
        QFETCH(bool, firstRun);
        QFETCH(int, error);
        WorkingDirectory dir;
        ModalScript script;
        // In the first run both questions are answered before the write fails; in the other case
        // the folder must be made before the permissions change below.
        if (firstRun)
            script.then(ModalScript::input("Ann")).then(ModalScript::input("http://h/"));
        else
            QVERIFY(QDir(dir.path()).mkdir("brevio.cfg"));
        const QFile::Permissions readable = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                            QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
        // Without the write bit the folder can be entered and listed, but no file created in it.
        // The other row keeps the bit, so that only the folder named brevio.cfg is in the way.
        QFile::setPermissions(dir.path(), firstRun ? readable : readable | QFile::WriteOwner);
        script.then(ModalScript::ok());
        Program program;
        {
            // Permission bits do not hold root back, so the EACCES row would not fail under root.
            // The block limits this to start().
            AsOrdinaryUser user;
            QVERIFY(!start(program));
        }
        // Restored ahead of the checks, because a failing one returns at once and would leave a
        // folder that cannot be emptied.
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(script.unanswered(), 0);
        const QString text = script.seen.last().text;
        QVERIFY2(text.startsWith(QStringLiteral("brevio.cfg in %1: %2.\n")
                                     .arg(QDir::toNativeSeparators(QDir::currentPath()),
                                          QString::fromLocal8Bit(strerror(error)))),
                 qPrintable(text));
        // isFile() is false for a missing entry and for a folder alike, so one check serves both
        // rows.
        QVERIFY(!QFileInfo(dir.file("brevio.cfg")).isFile());
    }

    void withoutATrayTheWindowShows()
    {
        WorkingDirectory dir;
        ScriptedServer server;
        server.on("/pager.txt", ScriptedServer::reply(200, "hello\r\n"));
        // Written after the server is up, as the address comes from it. With the file present no
        // question is asked.
        writeFile(dir.file("brevio.cfg"), "Bob\r\n" + server.baseUrl() + "\r\n3\r\n");
        Program program;
        // Without a tray start-up still succeeds, but Form1 opens at once, where it otherwise
        // stays hidden until the icon is clicked.
        QVERIFY(start(program, false));
        QVERIFY(program.Form1->isVisible());
        QVERIFY(program.tray.missing());
    }
};

// Creates the QApplication that the forms and dialogs need. The moc file is included below because
// the Q_OBJECT class is defined in a .cpp.
QTEST_MAIN(TestStartUp)
#include "tst_startup.moc"
