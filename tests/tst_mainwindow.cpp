#include "app/program.h"
#include "fakeboard.h"
#include "form1controls.h"
#include "modalscript.h"
#include "testdir.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <optional>

using namespace brevio;

class TestMainWindow : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<WorkingDirectory> dir;
    std::unique_ptr<FakeBoard> board;
    std::unique_ptr<Program> program;
    TForm1 *form1 = nullptr;
    TForm2 *form2 = nullptr;
    std::optional<Form1Controls> ui;
    int exitedWith = -1;

    void waitIdle()
    {
        QTRY_VERIFY_WITH_TIMEOUT(!program->tracking.busy() && !program->tracking.posting(), 5000);
    }
    void showAndSettle()
    {
        form1->TrayIcon1Click();
        QVERIFY(QTest::qWaitForWindowActive(form1));
        waitIdle();
    }

private slots:
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

    void init()
    {
        dir = std::make_unique<WorkingDirectory>();
        board = std::make_unique<FakeBoard>();
        board->set(FakeBoard::lines(2));
        program = std::make_unique<Program>();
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
    void cleanup()
    {
        ui.reset();
        program.reset();
        board.reset();
        dir.reset();
    }

    void designTimeSettings()
    {
        TForm1 fresh;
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
        QCOMPARE(c.Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QVERIFY(!fresh.windowIcon().isNull());
        QVERIFY(!fresh.isVisible());
        for (QWidget *w : fresh.findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            if (!qobject_cast<QMenu *>(w))
                QVERIFY2(!w->accessibleName().isEmpty(), qPrintable(w->objectName()));
    }

    void layoutFollowsTheSize_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("design") << QSize(535, 263);
        QTest::newRow("large") << QSize(900, 600);
        QTest::newRow("minimum") << QSize(400, 88);
    }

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

    void minimumSizeHolds()
    {
        form1->show();
        form1->resize(100, 10);
        QCOMPARE(form1->size(), QSize(400, 88));
    }

    void onlyTheUserNameIsEditable()
    {
        showAndSettle();
        ui->Edit3->clear();
        QTest::keyClicks(ui->Edit3, "bob");
        QCOMPARE(ui->Edit3->text(), QStringLiteral("bob"));
        const QString url = ui->Edit1->text();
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
        const QList<QWidget *> order{ui->Memo1, ui->Button1,  ui->Edit1,    ui->Edit2,
                                     ui->Edit3, ui->refresh1, ui->CheckBox1};
        for (int i = 0; i + 1 < order.size(); ++i) {
            QWidget *next = order[i]->nextInFocusChain();
            while (!(next->focusPolicy() & Qt::TabFocus))
                next = next->nextInFocusChain();
            QCOMPARE(next, order[i + 1]);
        }
    }

    void showsTheBoardAndCountsItAsSeen()
    {
        showAndSettle();
        QCOMPARE(ui->Memo1->toPlainText(), QStringLiteral("line 1\nline 2"));
        QCOMPARE(program->tracking.LastLineCount, 2);
        QVERIFY(!form2->isVisible());
    }

    void refreshButtonAndTimerFetch()
    {
        QCOMPARE(board->server.count("/pager.txt"), 0);
        QTest::mouseClick(ui->refresh1, Qt::LeftButton);
        waitIdle();
        QCOMPARE(board->server.count("/pager.txt"), 1);
        ui->Timer1->setInterval(50);
        QTRY_VERIFY_WITH_TIMEOUT(board->server.count("/pager.txt") >= 2, 3000);
    }

    void hiddenWindowAnnounces()
    {
        program->tracking.LastLineCount = 0;
        form1->Timer1Timer();
        waitIdle();
        QVERIFY(form2->isVisible());
        QCOMPARE(form2->text(), QStringLiteral("line 1\nline 2"));
        QCOMPARE(program->tracking.LastLineCount, 2);
    }

    void minimisedCountsAsShown()
    {
        form1->showMinimized();
        waitIdle();
        program->tracking.LastLineCount = 0;
        form1->Timer1Timer();
        waitIdle();
        QVERIFY(!form2->isVisible());
        QCOMPARE(program->tracking.LastLineCount, 2);
    }

    void deadServerShowsError()
    {
        board->down();
        form1->refresh1Click();
        waitIdle();
        QCOMPARE(form1->boardText(), QStringLiteral("Error"));
        showAndSettle();
        QCOMPARE(ui->Memo1->toPlainText(), QStringLiteral("Error"));
    }

    // While the window is hidden the board is kept as its text alone: the view's document is
    // built when the window opens and freed when it closes.
    void theDocumentLivesWhileTheWindowIsOpen()
    {
        program->tracking.LastLineCount = 2;
        form1->Timer1Timer();
        waitIdle();
        QCOMPARE(form1->boardText(), QStringLiteral("line 1\nline 2"));
        QVERIFY(ui->Memo1->document()->isEmpty());
        showAndSettle();
        QCOMPARE(ui->Memo1->toPlainText(), QStringLiteral("line 1\nline 2"));
        QVERIFY(!form1->close());
        QVERIFY(ui->Memo1->document()->isEmpty());

        // Batches that arrive while hidden stack up in the order they came.
        board->set("new\r\n" + FakeBoard::lines(2));
        form1->Timer1Timer();
        waitIdle();
        board->set("newer\r\nnew\r\n" + FakeBoard::lines(2));
        form1->Timer1Timer();
        waitIdle();
        QCOMPARE(ui->Memo1->toPlainText(), QString());
        QCOMPARE(form2->text(), QStringLiteral("newer\nnew"));
        showAndSettle();
        QCOMPARE(ui->Memo1->toPlainText(), QStringLiteral("newer\nnew\nline 1\nline 2"));
        QCOMPARE(ui->Memo1->document()->availableUndoSteps(), 0);
    }

    // A board too large to lay out in one go opens with its top at once and fills in from the
    // event loop; entries that arrive meanwhile go on top, and closing midway loses nothing.
    void largeBoardOpensInTurns()
    {
        const int count = 60000;
        board->set(FakeBoard::lines(count));
        program->tracking.LastLineCount = count;
        form1->Timer1Timer();
        waitIdle();
        const QString whole = form1->boardText();
        QTextDocument *document = ui->Memo1->document();

        form1->TrayIcon1Click();
        QVERIFY(document->blockCount() < count);
        QCOMPARE(document->firstBlock().text(), QStringLiteral("line 1"));
        QVERIFY(!form1->close());
        QVERIFY(document->isEmpty());

        form1->TrayIcon1Click();
        QVERIFY(document->blockCount() < count);
        const BoardText before{whole.toUtf8(), count};
        const BoardText grown{"new 1\nnew 2\n" + whole.toUtf8(), count + 2};
        form1->growBoard(grown.text, *grownOnTop(before, grown));
        QTRY_COMPARE(document->blockCount(), count + 2);
        QCOMPARE(ui->Memo1->toPlainText(), QString::fromUtf8(grown.text));
        waitIdle();
    }

    // At a cap the oldest entries go from the bottom as new ones come on top, wherever the
    // document is in being built: before its end is built, and once it is whole.
    void cappedBoardLosesItsBottom_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("dropped");
        QTest::newRow("built whole") << 200 << 3;
        QTest::newRow("still being built, the part gone not built yet") << 60000 << 3;
        QTest::newRow("still being built, more gone than is left to build") << 60000 << 59000;
    }

    void cappedBoardLosesItsBottom()
    {
        QFETCH(int, count);
        QFETCH(int, dropped);
        board->set(FakeBoard::lines(count));
        program->tracking.LastLineCount = count;
        form1->Timer1Timer();
        waitIdle();
        const BoardText before{form1->boardText().toUtf8(), count};
        form1->TrayIcon1Click();
        QByteArray kept = before.text;
        for (int i = 0; i < dropped; ++i)
            kept.truncate(kept.lastIndexOf('\n'));
        const BoardText after{"new 1\nnew 2\n" + kept, count + 2 - dropped};
        const auto change = grownOnTop(before, after);
        QVERIFY(change);
        QCOMPARE(change->droppedLines, dropped);
        form1->growBoard(after.text, *change);
        QTRY_COMPARE(ui->Memo1->document()->blockCount(), after.lines);
        QCOMPARE(ui->Memo1->toPlainText(), QString::fromUtf8(after.text));
        QCOMPARE(form1->boardText(), QString::fromUtf8(after.text));
        waitIdle();
        QCOMPARE(ui->Memo1->document()->blockCount(), after.lines);
    }

    // Closing and opening the window keeps the reader's place: the entry on top of the view
    // and the selection, moved along by the entries that arrived meanwhile.
    void readingPlaceSurvivesClosing_data()
    {
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("topBlock"); // scrolled to; -1: the top
        QTest::addColumn<int>("selectedBlock");
        QTest::addColumn<bool>("replaced"); // the board changed as a whole while hidden
        QTest::addColumn<QString>("topAfter");
        QTest::addColumn<QString>("selectedAfter");
        QTest::newRow("at the top: the new entries show")
            << 200 << -1 << 44 << false << QStringLiteral("new 1") << QStringLiteral("line 45");
        QTest::newRow("scrolled down: the same entry on top")
            << 200 << 39 << 44 << false << QStringLiteral("line 40") << QStringLiteral("line 45");
        QTest::newRow("far down a board opened in turns")
            << 60000 << 49999 << 50004 << false << QStringLiteral("line 50000")
            << QStringLiteral("line 50005");
        QTest::newRow("board replaced: the top, nothing selected")
            << 200 << 39 << 44 << true << QStringLiteral("other 1") << QString();
    }

    void readingPlaceSurvivesClosing()
    {
        QFETCH(int, lines);
        QFETCH(int, topBlock);
        QFETCH(int, selectedBlock);
        QFETCH(bool, replaced);
        QFETCH(QString, topAfter);
        QFETCH(QString, selectedAfter);
        board->set(FakeBoard::lines(lines));
        showAndSettle();
        QPlainTextEdit *memo = ui->Memo1;
        QTextDocument *document = memo->document();
        QTRY_COMPARE(document->blockCount(), lines);
        QTextCursor select(document->findBlockByNumber(selectedBlock));
        select.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        memo->setTextCursor(select);
        QScrollBar *bar = memo->verticalScrollBar();
        bar->setValue(topBlock < 0 ? bar->minimum()
                                   : document->findBlockByNumber(topBlock).firstLineNumber());
        auto topEntry = [memo] { return memo->cursorForPosition(QPoint(2, 2)).block().text(); };
        QCOMPARE(topEntry(), QStringLiteral("line %1").arg(topBlock < 0 ? 1 : topBlock + 1));

        QVERIFY(!form1->close());
        board->set(replaced ? FakeBoard::lines(lines, "other ")
                            : "new 1\r\nnew 2\r\n" + FakeBoard::lines(lines));
        form1->Timer1Timer();
        waitIdle();
        showAndSettle();
        QCOMPARE(memo->toPlainText().left(5), replaced ? QStringLiteral("other") : "new 1");
        QCOMPARE(topEntry(), topAfter);
        QCOMPARE(memo->textCursor().selectedText(), selectedAfter);
        QTRY_COMPARE(document->blockCount(), replaced ? lines : lines + 2);
        QCOMPARE(topEntry(), topAfter);
    }

    // The tray.

    void trayIconTellsTheState()
    {
        const qint64 plain = program->tray.icon()->icon().cacheKey();
        board->down();
        form1->refresh1Click();
        waitIdle();
        QCOMPARE(program->tray.icon()->toolTip(), QStringLiteral("Brevio: server not reachable"));
        const qint64 dimmed = program->tray.icon()->icon().cacheKey();
        QVERIFY(dimmed != plain);

        board->set(FakeBoard::lines(2));
        program->tracking.LastLineCount = 0;
        form1->refresh1Click();
        waitIdle();
        QCOMPARE(program->tray.icon()->toolTip(), QStringLiteral("Brevio"));
        QVERIFY(form2->isVisible());
        const qint64 marked = program->tray.icon()->icon().cacheKey();
        QVERIFY(marked != plain && marked != dimmed);

        form2->Memo1Click();
        QCOMPARE(program->tray.icon()->icon().cacheKey(), plain);

        board->set(FakeBoard::lines(3));
        form1->refresh1Click();
        waitIdle();
        QVERIFY(program->tray.icon()->icon().cacheKey() != plain);
        showAndSettle();
        QCOMPARE(program->tray.icon()->icon().cacheKey(), plain);
    }

    void quittingCancelsTheRequestUnderWay()
    {
        board->server.on("/pager.txt", [](ScriptedServer::Connection &c,
                                          const ScriptedServer::Request &) { c.pause(10000); });
        program->tracking.setIdleLimit(std::chrono::milliseconds(60000));
        form1->refresh1Click();
        QTRY_COMPARE(board->server.count("/pager.txt"), 1);
        QElapsedTimer t;
        t.start();
        form1->MenuItem1Click();
        QVERIFY(form1->quitting());
        QVERIFY2(t.elapsed() < 1000, "quitting waited for the server");
        QVERIFY(!program->tracking.busy());
    }

    void trayMenu()
    {
        QCOMPARE(program->tray.icon()->toolTip(), QStringLiteral("Brevio"));
        QCOMPARE(program->tray.icon()->contextMenu()->objectName(), QStringLiteral("PopupMenu1"));
        const QList<QAction *> actions = program->tray.icon()->contextMenu()->actions();
        QCOMPARE(actions.size(), 2);
        QCOMPARE(actions[0]->text(), QStringLiteral("show"));
        QCOMPARE(actions[1]->text(), QStringLiteral("close"));
        QVERIFY(!program->tray.icon()->icon().isNull());
    }

    void trayClicksShowTheWindow_data()
    {
        QTest::addColumn<int>("reason");
        QTest::newRow("click") << int(QSystemTrayIcon::Trigger);
        QTest::newRow("double click") << int(QSystemTrayIcon::DoubleClick);
        QTest::newRow("menu: show") << -1;
    }

    void trayClicksShowTheWindow()
    {
        QFETCH(int, reason);
        if (reason < 0)
            trayMenuEntry(program->tray.icon(), "MenuItem2")->trigger();
        else
            emit program->tray.icon()->activated(QSystemTrayIcon::ActivationReason(reason));
        QVERIFY(form1->isVisible());
        waitIdle();
    }

    void closeBoxHides()
    {
        showAndSettle();
        QVERIFY(!form1->close());
        QVERIFY(!form1->isVisible());
        QVERIFY(ui->Timer1->isActive());
        QVERIFY(!form1->quitting());
        QVERIFY(!fileBytes(dir->file("brevio.cfg")).startsWith("ann"));
    }

    void closeSavesAndEnds()
    {
        writeFile(dir->file("brevio.cfg"), "old\r\nhttp://old/\r\n1\r\n");
        showAndSettle();
        ui->Edit3->setText(QStringLiteral("J\u00f6rg"));
        program->tracking.LastLineCount = -1;
        trayMenuEntry(program->tray.icon(), "MenuItem1")->trigger();
        QVERIFY(form1->quitting());
        QCOMPARE(exitedWith, 0);
        QVERIFY(!form1->isVisible());
        QCOMPARE(fileBytes(dir->file("brevio.cfg")),
                 "J\xC3\xB6rg\r\n" + board->server.baseUrl() + "\r\n-1\r\n");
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
        QTest::newRow("latin-1, edited: what the field shows")
            << QByteArray("J\xF6rg") << QStringLiteral("e") << QByteArray("J\xEF\xBF\xBDrge");
        QTest::newRow("edited and put back as it was")
            << QByteArray("J\xF6rg") << QStringLiteral("\b") << QByteArray("J\xF6rg");
    }

    void userNameKeepsItsBytes()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QString, typed);
        QFETCH(QByteArray, sent);
        writeFile(dir->file("brevio.cfg"), stored + "\r\nhttp://old/\r\n1\r\n");
        form1->setUserName(stored);
        showAndSettle();
        if (!typed.isEmpty()) {
            ui->Edit3->setFocus();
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
        for (const auto &r : board->server.requests())
            if (r.target.startsWith("/pager.php?name="))
                name =
                    QByteArray::fromPercentEncoding(r.target.mid(16, r.target.indexOf('&') - 16));
        QVERIFY2(name.endsWith(") " + sent), name.toHex(' ').constData());
        trayMenuEntry(program->tray.icon(), "MenuItem1")->trigger();
        QCOMPARE(exitedWith, 0);
        QCOMPARE(fileBytes(dir->file("brevio.cfg")),
                 sent + "\r\n" + board->server.baseUrl() + "\r\n2\r\n");
    }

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
        writeFile(dir->file("brevio.cfg"), old);
        // The folder open to the ordinary user the test becomes, the file read-only for all.
        QFile::setPermissions(dir->path(), QFile::Permissions(0x7777));
        QFile::setPermissions(dir->file("brevio.cfg"),
                              QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
        ModalScript script;
        script.then(pressOk ? ModalScript::ok() : ModalScript::cancel());
        QString denied;
        {
            AsOrdinaryUser user;
            QFile probe(dir->file("brevio.cfg"));
            if (probe.open(QIODevice::WriteOnly | QIODevice::Append))
                QSKIP("a read-only file is no obstacle to this user here (Wine run as root)");
            denied = probe.errorString();
            form1->MenuItem1Click();
        }
        QCOMPARE(script.seen.size(), 1);
        QCOMPARE(script.seen[0].title, QCoreApplication::applicationName());
        // The message names the file and its folder, so the user knows what to fix.
        QVERIFY2(script.seen[0].text.startsWith(
                     QStringLiteral("brevio.cfg in %1: %2")
                         .arg(QDir::toNativeSeparators(QDir::currentPath()), denied)),
                 qPrintable(script.seen[0].text));
        QVERIFY(!form1->quitting());
        QCOMPARE(exitedWith, pressOk ? -1 : 1);
        QCOMPARE(fileBytes(dir->file("brevio.cfg")), old);
        QFile::setPermissions(dir->file("brevio.cfg"), QFile::ReadOwner | QFile::WriteOwner);
    }

    void withoutATrayTheCloseBoxQuits()
    {
        writeFile(dir->file("brevio.cfg"), "old\r\nhttp://old/\r\n1\r\n");
        bool trayThere = false;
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

        Program alone;
        int aloneExit = -1;
        alone.quit.setEnd([&](int code) { aloneExit = code; });
        alone.tray.setAvailability([] { return false; });
        alone.Form1->setServerUrl(board->server.baseUrl());
        alone.startWithoutTray();
        QVERIFY(alone.Form1->isVisible());
        QVERIFY(alone.Form1->close());
        QVERIFY(alone.Form1->quitting());
        QCOMPARE(aloneExit, 0);
        QVERIFY(fileBytes(dir->file("brevio.cfg")).startsWith("\r\n" + board->server.baseUrl()));
    }

    // Sending.

    void sendButtonFollowsTheInputLine()
    {
        showAndSettle();
        QVERIFY(!ui->Button1->isEnabled());
        QTest::keyClick(ui->Edit2, Qt::Key_Return);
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
        QTest::keyClick(ui->Edit2, Qt::Key_Return);
        waitIdle();
        QCOMPARE(board->server.count("/pager.php"), 1);
        const auto requests = board->server.requests();
        QByteArray post;
        for (const auto &r : requests)
            if (r.target.startsWith("/pager.php"))
                post = r.target;
        QVERIFY(post.contains(")%20edited&text=a%20b%26c%3Dd"));
        QVERIFY(ui->Edit2->text().isEmpty());
        QVERIFY(!ui->Button1->isEnabled());
        QCOMPARE(ui->Memo1->toPlainText(), QStringLiteral("line 1\nline 2"));
    }

    void nonAsciiTextIsSent()
    {
        showAndSettle();
        ui->Edit3->setText(QStringLiteral("a\tb"));
        QTest::sendKeyEvent(QTest::Click, ui->Edit2, Qt::Key_unknown,
                            QString::fromUtf8("gr\xC3\xBC\xC3\x9F"), Qt::NoModifier);
        form1->Button1Click();
        waitIdle();
        QByteArray post;
        for (const auto &r : board->server.requests())
            if (r.target.startsWith("/pager.php"))
                post = r.target;
        QVERIFY2(post.endsWith(")%20a%09b&text=gr%C3%BC%C3%9F"), post.constData());
    }

    void emptyUserNameSendsNothing()
    {
        showAndSettle();
        ui->Edit3->clear();
        QTest::keyClicks(ui->Edit2, "hello");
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
        QVERIFY(ui->Button1->isEnabled());
        QVERIFY(!ui->Edit2->toolTip().isEmpty());
        QVERIFY(ui->Edit2->palette().color(QPalette::Base) != QColor(229, 229, 229));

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
