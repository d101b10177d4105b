// The main window (ui/form1.h) in the running program: its design, its layout at any size, its
// fields, the refresh it asks for, and sending. Its board view, the tray, the announcements and
// quitting have suites of their own.
#include "programtest.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>

using namespace brevio;

// Qt Test finds init and cleanup by name and runs them around each test, so form1, ui and board
// belong to one run of the program and nothing carries over. Tests of the window by itself build a
// local TForm1 instead and reach its controls through Form1Controls.
class TestMainWindow : public ProgramTest
{
    Q_OBJECT

private slots:
    // By default Qt ends the event loop when the last visible window closes, which would cut short
    // later waits, since windows come and go here.
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }
    void init() { makeProgram(); }
    void cleanup() { dropProgram(); }

    void designTimeSettings()
    {
        TForm1 fresh;
        // Taking the controls makes them without showing the window, so the design can be read
        // while isVisible is still false, as checked further down.
        const Form1Controls c(fresh);
        QCOMPARE(fresh.windowTitle(), QStringLiteral(" Brevio by Tamrik"));
        QCOMPARE(fresh.size(), QSize(535, 263));
        QCOMPARE(c.Edit1->text(), QStringLiteral("http://127.0.0.1:8040/"));
        QCOMPARE(c.Button1->text(), QStringLiteral("send text"));
        QVERIFY(!c.Button1->isEnabled());
        QCOMPARE(c.refresh1->text(), QStringLiteral("refresh"));
        QCOMPARE(c.CheckBox1->text(), QStringLiteral("show notification"));
        QVERIFY(c.CheckBox1->isChecked());
        QCOMPARE(c.Timer1->interval(), 30000);
        QVERIFY(c.Timer1->isActive());
        QCOMPARE(fresh.palette().color(QPalette::Window), QColor(160, 160, 164));
        QCOMPARE(c.Memo1->palette().color(QPalette::Base), QColor(65, 65, 65));
        QCOMPARE(c.Memo1->palette().color(QPalette::Text), QColor(210, 219, 221));
        QCOMPARE(c.Memo1->font().pixelSize(), 13);
        QCOMPARE(c.Edit2->palette().color(QPalette::Base), QColor(229, 229, 229));
        QCOMPARE(c.Edit3->palette().color(QPalette::Base), QColor(192, 192, 192));
        QCOMPARE(c.Edit1->palette().color(QPalette::Base), QColor(128, 128, 128));
        QCOMPARE(c.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(c.Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        // A long line wraps at the view's width rather than scrolling sideways.
        fresh.showBoard(QByteArray(2000, 'w'));
        QVERIFY(c.Memo1->rowCount(0) > 1);
        QVERIFY(!fresh.windowIcon().isNull());
        QVERIFY(!fresh.isVisible());
        // Direct children only: this leaves out the viewport and scroll bars inside Memo1, which
        // are no controls of the form. Menus are skipped too. A control without an accessible name
        // fails here with its object name in the message.
        for (QWidget *w : fresh.findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            if (!qobject_cast<QMenu *>(w))
                QVERIFY2(!w->accessibleName().isEmpty(), qPrintable(w->objectName()));
    }

    // The controls are made on the first show; what was set before is what they then show,
    // and once made they are what is read.
    void controlsMadeOnFirstShow_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("notSent");
        QTest::addColumn<bool>("notifications");
        QTest::newRow("nothing typed") << QString() << false << true;
        QTest::newRow("a line typed") << QStringLiteral("half a line") << false << false;
        QTest::newRow("a line not sent") << QStringLiteral("again") << true << true;
    }

    // Sets everything through the form's own methods first, checks that it reads back with no
    // widget made, then shows the window and checks the same values in the controls. The last part
    // changes the controls and reads the form again.
    void controlsMadeOnFirstShow()
    {
        QFETCH(QString, message);
        QFETCH(bool, notSent);
        QFETCH(bool, notifications);
        TForm1 fresh;
        // C3 B6 is valid UTF-8 for one letter, but FF can't occur in UTF-8. The field must
        // therefore show U+FFFD in its place, while userName still gives back the original five
        // characters' worth of bytes, FF included.
        fresh.setUserName("J\xC3\xB6rg\xFF");
        // The address carries a password: Edit1 shows it as ***, while serverUrl must keep the
        // real one, or requests would go out with asterisks in it.
        fresh.setServerUrl("http://u:p@h/b/");
        fresh.setMessage(message);
        fresh.setMessageNotSent(notSent);
        fresh.setNotificationsOn(notifications);
        fresh.showBoard("b: 2\na: 1");
        QVERIFY(!fresh.widgetsBuilt());
        // Not even a hidden widget may exist yet, so the getters below answer from what the form
        // itself holds.
        QVERIFY(fresh.findChildren<QWidget *>().isEmpty());
        QCOMPARE(fresh.userName(), QByteArray("J\xC3\xB6rg\xFF"));
        QCOMPARE(fresh.message(), message);
        QCOMPARE(fresh.notificationsOn(), notifications);

        fresh.show();
        QVERIFY(QTest::qWaitForWindowExposed(&fresh));
        QVERIFY(fresh.widgetsBuilt());
        const Form1Controls c(fresh);
        QCOMPARE(c.Edit3->text(), QStringLiteral("J\u00F6rg\uFFFD"));
        QCOMPARE(fresh.userName(), QByteArray("J\xC3\xB6rg\xFF"));
        QCOMPARE(c.Edit1->text(), QStringLiteral("http://u:***@h/b/"));
        QCOMPARE(fresh.serverUrl(), QByteArray("http://u:p@h/b/"));
        QCOMPARE(c.Edit2->text(), message);
        QCOMPARE(c.Button1->isEnabled(), !message.isEmpty());
        // The accessible description is the mark of a line that was not sent: present when notSent
        // is true, empty otherwise.
        QCOMPARE(c.Edit2->accessibleDescription().isEmpty(), !notSent);
        QCOMPARE(c.CheckBox1->isChecked(), notifications);
        QCOMPARE(c.Memo1->toPlainText(), QStringLiteral("b: 2\na: 1"));
        QCOMPARE(c.Edit2->geometry(), QRect(0, 0, fresh.width(), 20));

        // From here the controls are the source: an edit to Edit3 replaces the stored bytes,
        // including the invalid one.
        c.Edit3->setText(QStringLiteral("ann"));
        c.Edit2->setText(QStringLiteral("typed"));
        c.CheckBox1->setChecked(!notifications);
        QCOMPARE(fresh.userName(), QByteArray("ann"));
        QCOMPARE(fresh.message(), QStringLiteral("typed"));
        QCOMPARE(fresh.notificationsOn(), !notifications);
    }

    // A post may end before the window was ever shown (a line handed over by a restart).
    void postEndsBeforeTheFirstShow()
    {
        // A failed post keeps the message and marks it, and a later success with the same text
        // clears both. All of it has to work without the input line existing.
        TForm1 fresh;
        fresh.setMessage(QStringLiteral("on its way"));
        fresh.postFinished("on its way", false);
        QVERIFY(fresh.messageNotSent());
        QCOMPARE(fresh.message(), QStringLiteral("on its way"));
        fresh.postFinished("on its way", true);
        QVERIFY(!fresh.messageNotSent());
        QVERIFY(fresh.message().isEmpty());
        QVERIFY(!fresh.widgetsBuilt());
        // This must come after the widgetsBuilt check, because taking the controls makes them. The
        // message was cleared, so the button starts disabled.
        QVERIFY(!Form1Controls(fresh).Button1->isEnabled());
    }

    void layoutFollowsTheSize_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("design") << QSize(535, 263);
        QTest::newRow("large") << QSize(900, 600);
        QTest::newRow("minimum") << QSize(400, 88);
    }

    // The top two rows and the bottom one are 20 pixels high and Memo1 takes the rest. At 535 x
    // 263, Button1 is 471 wide with refresh1 beside it at x 471, Memo1 runs from y 40 to 243, and
    // Edit1 gets 535 - 136 - 97 = 302 pixels between Edit3 and CheckBox1.
    void layoutFollowsTheSize()
    {
        QFETCH(QSize, size);
        form1->show();
        form1->resize(size);
        const int w = size.width(), h = size.height();
        QCOMPARE(ui->Edit2->geometry(), QRect(0, 0, w, 20));
        QCOMPARE(ui->Button1->geometry(), QRect(0, 20, w - 64, 20));
        QCOMPARE(ui->refresh1->geometry(), QRect(w - 64, 20, 64, 20));
        QCOMPARE(ui->Memo1->geometry(), QRect(0, 40, w, h - 60));
        QCOMPARE(ui->Edit3->geometry(), QRect(0, h - 20, 136, 20));
        QCOMPARE(ui->Edit1->geometry(), QRect(136, h - 20, w - 136 - 97, 20));
        QCOMPARE(ui->CheckBox1->geometry(), QRect(w - 97, h - 20, 97, 20));
    }

    // A smaller request is raised to the minimum in both directions. At 88 pixels high, Memo1
    // still has 88 - 60 = 28.
    void minimumSizeHolds()
    {
        form1->show();
        form1->resize(100, 10);
        QCOMPARE(form1->size(), QSize(400, 88));
    }

    void onlyTheUserNameIsEditable()
    {
        showAndSettle();
        // Emptied first, so that the comparison sees the typed letters alone and not the name that
        // was already there.
        ui->Edit3->clear();
        QTest::keyClicks(ui->Edit3, "bob");
        QCOMPARE(ui->Edit3->text(), QStringLiteral("bob"));
        const QString url = ui->Edit1->text();
        // Key events are sent straight to the read-only controls, so an unchanged text shows that
        // the control refused them, not that the focus was elsewhere.
        QTest::keyClicks(ui->Edit1, "x");
        QCOMPARE(ui->Edit1->text(), url);
        const QString board = ui->Memo1->toPlainText();
        QTest::keyClicks(ui->Memo1, "x");
        QCOMPARE(ui->Memo1->toPlainText(), board);
        QVERIFY(ui->Edit1->isReadOnly());
        QVERIFY(ui->Memo1->isReadOnly());
        QVERIFY(!ui->Edit3->isReadOnly());
    }

    void tabOrderAndFocus()
    {
        showAndSettle();
        // The keyboard's focus comes with the activation's own message, which Wine's null
        // display driver may deliver after the window already counts as active.
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), ui->Edit2, 2000);
        // Tab order, which differs from the order on screen. The focus starts at Edit2, the fourth
        // entry, so the user can type at once.
        const QList<QWidget *> order{ui->Memo1, ui->Button1,  ui->Edit1,    ui->Edit2,
                                     ui->Edit3, ui->refresh1, ui->CheckBox1};
        for (int i = 0; i + 1 < order.size(); ++i) {
            QWidget *next = order[i]->nextInFocusChain();
            // The focus chain also holds widgets that Tab passes over, such as inner parts of
            // Memo1, so these are stepped over before comparing.
            while (!(next->focusPolicy() & Qt::TabFocus))
                next = next->nextInFocusChain();
            QCOMPARE(next, order[i + 1]);
        }
    }

    void showsTheBoardAndCountsItAsSeen()
    {
        showAndSettle();
        QCOMPARE(ui->Memo1->toPlainText(), QStringLiteral("line 1\nline 2"));
        // Both lines were on screen in the main window, so they count as seen and the notification
        // window has no reason to appear.
        QCOMPARE(program->tracking.LastLineCount, 2);
        QVERIFY(!form2->isVisible());
    }

    void refreshButtonAndTimerFetch()
    {
        // No fetch has happened yet, so the one counted after the click comes from the button.
        QCOMPARE(board->server.count("/pager.txt"), 0);
        QTest::mouseClick(ui->refresh1, Qt::LeftButton);
        waitIdle();
        QCOMPARE(board->server.count("/pager.txt"), 1);
        // The design's interval is 30 seconds, too long to wait for. Changing it on a running
        // timer restarts it with the new value. The check is for at least 2, as several ticks may
        // pass between two looks.
        ui->Timer1->setInterval(50);
        QTRY_VERIFY_WITH_TIMEOUT(board->server.count("/pager.txt") >= 2, 3000);
    }

    // The stored name's bytes go out unchanged, UTF-8 or not, until the user edits it.
    void userNameKeepsItsBytes_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("typed"); // added at the end of the field, if any
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("latin-1, left alone")
            << QByteArray("J\xF6rg") << QString() << QByteArray("J\xF6rg");
        QTest::newRow("utf-8, left alone")
            << QByteArray("J\xC3\xB6rg") << QString() << QByteArray("J\xC3\xB6rg");
        // F6 alone is not valid UTF-8, so the field shows U+FFFD there. Once the user types, the
        // field's text is what counts, and U+FFFD goes out as EF BF BD, followed by the rest and
        // the typed e.
        QTest::newRow("latin-1, edited: what the field shows")
            << QByteArray("J\xF6rg") << QStringLiteral("e") << QByteArray("J\xEF\xBF\xBDrge");
        // The \b is a signal to the test, not text to type: it types x and deletes it again. The
        // field then shows what it showed before, and the stored F6 must come back.
        QTest::newRow("edited and put back as it was")
            << QByteArray("J\xF6rg") << QStringLiteral("\b") << QByteArray("J\xF6rg");
    }

    void userNameKeepsItsBytes()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QString, typed);
        QFETCH(QByteArray, sent);
        // The old address and the count 1 differ from what is expected at the end, so the last
        // comparison passes only if quitting wrote the file again.
        writeFile(dir->file("brevio.cfg"), stored + "\r\nhttp://old/\r\n1\r\n");
        form1->setUserName(stored);
        showAndSettle();
        if (!typed.isEmpty()) {
            ui->Edit3->setFocus();
            // End also drops a selection, so what is typed is added to the name instead of
            // replacing it.
            QTest::keyClick(ui->Edit3, Qt::Key_End);
            if (typed == u'\b') {
                QTest::keyClicks(ui->Edit3, "x");
                QTest::keyClick(ui->Edit3, Qt::Key_Backspace);
            } else {
                QTest::keyClicks(ui->Edit3, typed);
            }
        }
        QTest::keyClicks(ui->Edit2, "hi");
        QTest::keyClick(ui->Edit2, Qt::Key_Return);
        waitIdle();
        QByteArray name;
        // The prefix is 16 characters long, so the name runs from there to the first &. It is
        // decoded to bytes, not to a QString, which would lose the invalid ones.
        for (const auto &r : board->server.requests())
            if (r.target.startsWith("/pager.php?name="))
                name =
                    QByteArray::fromPercentEncoding(r.target.mid(16, r.target.indexOf('&') - 16));
        // The program puts something ending in a parenthesis and a space before the name, so only
        // the end is compared. On failure the bytes are printed in hex, as they may not be
        // readable text.
        QVERIFY2(name.endsWith(") " + sent), name.toHex(' ').constData());
        trayMenuEntry(program->tray.icon(), "MenuItem1")->trigger();
        QCOMPARE(exitedWith, 0);
        // The name's bytes, the address in use and the 2 lines seen on the board, each ended by CR
        // LF.
        QCOMPARE(fileBytes(dir->file("brevio.cfg")),
                 sent + "\r\n" + board->server.baseUrl() + "\r\n2\r\n");
    }

    // Sending.

    void sendButtonFollowsTheInputLine()
    {
        showAndSettle();
        QVERIFY(!ui->Button1->isEnabled());
        QTest::keyClick(ui->Edit2, Qt::Key_Return);
        // That nothing was sent can only be told after the event loop has had time to send it.
        QTest::qWait(50);
        QCOMPARE(board->server.count("/pager.php"), 0);
        QTest::keyClicks(ui->Edit2, "h");
        QVERIFY(ui->Button1->isEnabled());
        QTest::keyClick(ui->Edit2, Qt::Key_Backspace);
        QVERIFY(!ui->Button1->isEnabled());
    }

    void enterSendsAndClears()
    {
        showAndSettle();
        ui->Edit3->setText(QStringLiteral("edited"));
        QTest::keyClicks(ui->Edit2, "a b&c=d");
        QTest::keyClick(ui->Edit2, Qt::Key_Return);
        // The second Enter comes while the first post is still under way and must not send the
        // line twice.
        QTest::keyClick(ui->Edit2, Qt::Key_Return);
        waitIdle();
        QCOMPARE(board->server.count("/pager.php"), 1);
        const auto requests = board->server.requests();
        QByteArray post;
        for (const auto &r : requests)
            if (r.target.startsWith("/pager.php"))
                post = r.target;
        // The & and = of the text must arrive as %26 and %3D, or the server would take c=d for a
        // parameter of its own.
        QVERIFY(post.contains(")%20edited&text=a%20b%26c%3Dd"));
        QVERIFY(ui->Edit2->text().isEmpty());
        QVERIFY(!ui->Button1->isEnabled());
        QCOMPARE(ui->Memo1->toPlainText(), QStringLiteral("line 1\nline 2"));
    }

    void nonAsciiTextIsSent()
    {
        showAndSettle();
        ui->Edit3->setText(QStringLiteral("a\tb"));
        // The whole text travels in one key event, as from an input method, because keyClicks
        // works with keys and these letters have no plain key code.
        QTest::sendKeyEvent(QTest::Click, ui->Edit2, Qt::Key_unknown,
                            QString::fromUtf8("gr\xC3\xBC\xC3\x9F"), Qt::NoModifier);
        form1->Button1Click();
        waitIdle();
        QByteArray post;
        for (const auto &r : board->server.requests())
            if (r.target.startsWith("/pager.php"))
                post = r.target;
        // The tab in the name becomes %09, and the two letters go out as their UTF-8 bytes, C3 BC
        // and C3 9F.
        QVERIFY2(post.endsWith(")%20a%09b&text=gr%C3%BC%C3%9F"), post.constData());
    }

    void emptyUserNameSendsNothing()
    {
        showAndSettle();
        ui->Edit3->clear();
        QTest::keyClicks(ui->Edit2, "hello");
        // The button follows the input line alone, so it is enabled here. The refusal comes when
        // sending, by click and by Enter alike, and the text stays.
        QVERIFY(ui->Button1->isEnabled());
        QTest::mouseClick(ui->Button1, Qt::LeftButton);
        QTest::keyClick(ui->Edit2, Qt::Key_Return);
        QTest::qWait(50);
        QCOMPARE(board->server.count("/pager.php"), 0);
        QCOMPARE(ui->Edit2->text(), QStringLiteral("hello"));
    }

    void failedPostKeepsTheText()
    {
        showAndSettle();
        board->down();
        QTest::keyClicks(ui->Edit2, "precious");
        QTest::keyClick(ui->Edit2, Qt::Key_Return);
        waitIdle();
        QCOMPARE(ui->Edit2->text(), QStringLiteral("precious"));
        // The button stays enabled so that the same line can be sent again. The tool tip and a
        // changed background tell the user that it failed.
        QVERIFY(ui->Button1->isEnabled());
        QVERIFY(!ui->Edit2->toolTip().isEmpty());
        QVERIFY(ui->Edit2->palette().color(QPalette::Base) != QColor(229, 229, 229));

        // With the board answering again, the success must clear the text and take back both
        // marks, down to the design's background colour.
        board->set(FakeBoard::lines(2));
        QTest::keyClick(ui->Edit2, Qt::Key_Return);
        waitIdle();
        QVERIFY(ui->Edit2->text().isEmpty());
        QVERIFY(ui->Edit2->toolTip().isEmpty());
        QCOMPARE(ui->Edit2->palette().color(QPalette::Base), QColor(229, 229, 229));
    }

    void typingDuringAPostIsKept()
    {
        showAndSettle();
        // The answer is held back for 300 ms, so the rest of the line is typed while the post is
        // still open. When it ends, the field no longer matches what was sent and is left whole,
        // the sent part included.
        board->server.on("/pager.php",
                         [](ScriptedServer::Connection &c, const ScriptedServer::Request &) {
                             c.pause(300);
                             c.send(ScriptedServer::response(200, "ok"));
                         });
        QTest::keyClicks(ui->Edit2, "first");
        QTest::keyClick(ui->Edit2, Qt::Key_Return);
        QTest::keyClicks(ui->Edit2, " and more");
        waitIdle();
        QCOMPARE(ui->Edit2->text(), QStringLiteral("first and more"));
        QCOMPARE(board->server.count("/pager.php"), 1);
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
