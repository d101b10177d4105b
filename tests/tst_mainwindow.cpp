#include "fakeboard.h"
#include "modalscript.h"
#include "testdir.h"
#include "ui/form1.h"
#include "ui/form2.h"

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

#include <sys/stat.h>

using namespace brevio;

class TestMainWindow : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<WorkingDirectory> dir;
    std::unique_ptr<FakeBoard> board;
    std::unique_ptr<TForm2> form2;
    std::unique_ptr<TForm1> form1;
    int exitedWith = -1;

    void waitIdle()
    {
        QTRY_VERIFY_WITH_TIMEOUT(!form1->tracking.busy() && !form1->tracking.posting(), 5000);
    }
    void showAndSettle()
    {
        form1->TrayIcon1Click();
        QVERIFY(QTest::qWaitForWindowActive(form1.get()));
        waitIdle();
    }

private slots:
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

    void init()
    {
        dir = std::make_unique<WorkingDirectory>();
        board = std::make_unique<FakeBoard>();
        board->set(FakeBoard::lines(2));
        form2 = std::make_unique<TForm2>();
        form1 = std::make_unique<TForm1>();
        form1->setNotificationWindow(form2.get());
        form1->setTrayAvailability([] { return true; });
        form1->setExit([this](int code) { exitedWith = code; });
        form1->setServerUrl(board->server.baseUrl());
        form1->Edit3->setText(QStringLiteral("ann"));
        form1->tracking.setIdleLimit(std::chrono::milliseconds(500));
        exitedWith = -1;
    }
    void cleanup()
    {
        form1.reset();
        form2.reset();
        board.reset();
        dir.reset();
    }

    void designTimeSettings()
    {
        TForm1 fresh;
        QCOMPARE(fresh.windowTitle(), QStringLiteral(" Brevio by Tamrik"));
        QCOMPARE(fresh.size(), QSize(535, 263));
        QCOMPARE(fresh.Edit1->text(), QStringLiteral("http://127.0.0.1:8040/"));
        QCOMPARE(fresh.Button1->text(), QStringLiteral("send text"));
        QVERIFY(!fresh.Button1->isEnabled());
        QCOMPARE(fresh.refresh1->text(), QStringLiteral("refresh"));
        QCOMPARE(fresh.CheckBox1->text(), QStringLiteral("show notification"));
        QVERIFY(fresh.CheckBox1->isChecked());
        QCOMPARE(fresh.Timer1->interval(), 30000);
        QVERIFY(fresh.Timer1->isActive());
        QCOMPARE(fresh.palette().color(QPalette::Window), QColor(160, 160, 164));
        QCOMPARE(fresh.Memo1->palette().color(QPalette::Base), QColor(65, 65, 65));
        QCOMPARE(fresh.Memo1->palette().color(QPalette::Text), QColor(210, 219, 221));
        QCOMPARE(fresh.Memo1->font().pixelSize(), 13);
        QCOMPARE(fresh.Edit2->palette().color(QPalette::Base), QColor(229, 229, 229));
        QCOMPARE(fresh.Edit3->palette().color(QPalette::Base), QColor(192, 192, 192));
        QCOMPARE(fresh.Edit1->palette().color(QPalette::Base), QColor(128, 128, 128));
        QCOMPARE(fresh.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(fresh.Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(fresh.Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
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
        QCOMPARE(form1->Edit2->geometry(), QRect(0, 0, w, 20));
        QCOMPARE(form1->Button1->geometry(), QRect(0, 20, w - 64, 20));
        QCOMPARE(form1->refresh1->geometry(), QRect(w - 64, 20, 64, 20));
        QCOMPARE(form1->Memo1->geometry(), QRect(0, 40, w, h - 60));
        QCOMPARE(form1->Edit3->geometry(), QRect(0, h - 20, 136, 20));
        QCOMPARE(form1->Edit1->geometry(), QRect(136, h - 20, w - 136 - 97, 20));
        QCOMPARE(form1->CheckBox1->geometry(), QRect(w - 97, h - 20, 97, 20));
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
        form1->Edit3->clear();
        QTest::keyClicks(form1->Edit3, "bob");
        QCOMPARE(form1->Edit3->text(), QStringLiteral("bob"));
        const QString url = form1->Edit1->text();
        QTest::keyClicks(form1->Edit1, "x");
        QCOMPARE(form1->Edit1->text(), url);
        const QString board = form1->Memo1->toPlainText();
        QTest::keyClicks(form1->Memo1, "x");
        QCOMPARE(form1->Memo1->toPlainText(), board);
        QVERIFY(form1->Edit1->isReadOnly());
        QVERIFY(form1->Memo1->isReadOnly());
        QVERIFY(!form1->Edit3->isReadOnly());
    }

    void tabOrderAndFocus()
    {
        showAndSettle();
        QCOMPARE(QApplication::focusWidget(), form1->Edit2);
        const QList<QWidget *> order{form1->Memo1, form1->Button1,  form1->Edit1,    form1->Edit2,
                                     form1->Edit3, form1->refresh1, form1->CheckBox1};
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
        QCOMPARE(form1->Memo1->toPlainText(), QStringLiteral("line 1\nline 2"));
        QCOMPARE(form1->tracking.LastLineCount, 2);
        QVERIFY(!form2->isVisible());
    }

    void refreshButtonAndTimerFetch()
    {
        QCOMPARE(board->server.count("/pager.txt"), 0);
        QTest::mouseClick(form1->refresh1, Qt::LeftButton);
        waitIdle();
        QCOMPARE(board->server.count("/pager.txt"), 1);
        form1->Timer1->setInterval(50);
        QTRY_VERIFY_WITH_TIMEOUT(board->server.count("/pager.txt") >= 2, 3000);
    }

    void hiddenWindowAnnounces()
    {
        form1->tracking.LastLineCount = 0;
        form1->Timer1Timer();
        waitIdle();
        QVERIFY(form2->isVisible());
        QCOMPARE(form2->Memo1->toPlainText(), QStringLiteral("line 1\nline 2"));
        QCOMPARE(form1->tracking.LastLineCount, 2);
    }

    void minimisedCountsAsShown()
    {
        form1->showMinimized();
        waitIdle();
        form1->tracking.LastLineCount = 0;
        form1->Timer1Timer();
        waitIdle();
        QVERIFY(!form2->isVisible());
        QCOMPARE(form1->tracking.LastLineCount, 2);
    }

    void deadServerShowsError()
    {
        board->down();
        form1->refresh1Click();
        waitIdle();
        QCOMPARE(form1->boardText(), QStringLiteral("Error"));
        showAndSettle();
        QCOMPARE(form1->Memo1->toPlainText(), QStringLiteral("Error"));
    }

    // While the window is hidden the board is kept as its text alone: the view's document is
    // built when the window opens and freed when it closes.
    void theDocumentLivesWhileTheWindowIsOpen()
    {
        form1->tracking.LastLineCount = 2;
        form1->Timer1Timer();
        waitIdle();
        QCOMPARE(form1->boardText(), QStringLiteral("line 1\nline 2"));
        QVERIFY(form1->Memo1->document()->isEmpty());
        showAndSettle();
        QCOMPARE(form1->Memo1->toPlainText(), QStringLiteral("line 1\nline 2"));
        QVERIFY(!form1->close());
        QVERIFY(form1->Memo1->document()->isEmpty());

        // Batches that arrive while hidden stack up in the order they came.
        board->set("new\r\n" + FakeBoard::lines(2));
        form1->Timer1Timer();
        waitIdle();
        board->set("newer\r\nnew\r\n" + FakeBoard::lines(2));
        form1->Timer1Timer();
        waitIdle();
        QCOMPARE(form1->Memo1->toPlainText(), QString());
        QCOMPARE(form2->Memo1->toPlainText(), QStringLiteral("newer\nnew"));
        showAndSettle();
        QCOMPARE(form1->Memo1->toPlainText(), QStringLiteral("newer\nnew\nline 1\nline 2"));
        QCOMPARE(form1->Memo1->document()->availableUndoSteps(), 0);
    }

    // A board too large to lay out in one go opens with its top at once and fills in from the
    // event loop; entries that arrive meanwhile go on top, and closing midway loses nothing.
    void largeBoardOpensInTurns()
    {
        const int count = 60000;
        board->set(FakeBoard::lines(count));
        form1->tracking.LastLineCount = count;
        form1->Timer1Timer();
        waitIdle();
        const QString whole = form1->boardText();
        QTextDocument *document = form1->Memo1->document();

        form1->TrayIcon1Click();
        QVERIFY(document->blockCount() < count);
        QCOMPARE(document->firstBlock().text(), QStringLiteral("line 1"));
        QVERIFY(!form1->close());
        QVERIFY(document->isEmpty());

        form1->TrayIcon1Click();
        QVERIFY(document->blockCount() < count);
        form1->prependBoard("new 1\nnew 2");
        QTRY_COMPARE(document->blockCount(), count + 2);
        QCOMPARE(form1->Memo1->toPlainText(), "new 1\nnew 2\n" + whole);
        waitIdle();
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
        QPlainTextEdit *memo = form1->Memo1;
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
        const qint64 plain = form1->TrayIcon1->icon().cacheKey();
        board->down();
        form1->refresh1Click();
        waitIdle();
        QCOMPARE(form1->TrayIcon1->toolTip(), QStringLiteral("Brevio: server not reachable"));
        const qint64 dimmed = form1->TrayIcon1->icon().cacheKey();
        QVERIFY(dimmed != plain);

        board->set(FakeBoard::lines(2));
        form1->tracking.LastLineCount = 0;
        form1->refresh1Click();
        waitIdle();
        QCOMPARE(form1->TrayIcon1->toolTip(), QStringLiteral("Brevio"));
        QVERIFY(form2->isVisible());
        const qint64 marked = form1->TrayIcon1->icon().cacheKey();
        QVERIFY(marked != plain && marked != dimmed);

        form2->Memo1Click();
        QCOMPARE(form1->TrayIcon1->icon().cacheKey(), plain);

        board->set(FakeBoard::lines(3));
        form1->refresh1Click();
        waitIdle();
        QVERIFY(form1->TrayIcon1->icon().cacheKey() != plain);
        showAndSettle();
        QCOMPARE(form1->TrayIcon1->icon().cacheKey(), plain);
    }

    void quittingCancelsTheRequestUnderWay()
    {
        board->server.on("/pager.txt", [](ScriptedServer::Connection &c,
                                          const ScriptedServer::Request &) { c.pause(10000); });
        form1->tracking.setIdleLimit(std::chrono::milliseconds(60000));
        form1->refresh1Click();
        QTRY_COMPARE(board->server.count("/pager.txt"), 1);
        QElapsedTimer t;
        t.start();
        form1->MenuItem1Click();
        QVERIFY(form1->Quitting);
        QVERIFY2(t.elapsed() < 1000, "quitting waited for the server");
        QVERIFY(!form1->tracking.busy());
    }

    void trayMenu()
    {
        QCOMPARE(form1->TrayIcon1->toolTip(), QStringLiteral("Brevio"));
        QCOMPARE(form1->TrayIcon1->contextMenu(), form1->PopupMenu1);
        const QList<QAction *> actions = form1->PopupMenu1->actions();
        QCOMPARE(actions.size(), 2);
        QCOMPARE(actions[0]->text(), QStringLiteral("show"));
        QCOMPARE(actions[1]->text(), QStringLiteral("close"));
        QVERIFY(!form1->TrayIcon1->icon().isNull());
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
            form1->MenuItem2->trigger();
        else
            emit form1->TrayIcon1->activated(QSystemTrayIcon::ActivationReason(reason));
        QVERIFY(form1->isVisible());
        waitIdle();
    }

    void closeBoxHides()
    {
        showAndSettle();
        QVERIFY(!form1->close());
        QVERIFY(!form1->isVisible());
        QVERIFY(form1->Timer1->isActive());
        QVERIFY(!form1->Quitting);
        QVERIFY(!fileBytes(dir->file("brevio.cfg")).startsWith("ann"));
    }

    void closeSavesAndEnds()
    {
        writeFile(dir->file("brevio.cfg"), "old\r\nhttp://old/\r\n1\r\n");
        showAndSettle();
        form1->Edit3->setText(QStringLiteral("J\u00f6rg"));
        form1->tracking.LastLineCount = -1;
        form1->MenuItem1->trigger();
        QVERIFY(form1->Quitting);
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
            form1->Edit3->setFocus();
            QTest::keyClick(form1->Edit3, Qt::Key_End);
            if (typed == u'\b') {
                QTest::keyClicks(form1->Edit3, "x");
                QTest::keyClick(form1->Edit3, Qt::Key_Backspace);
            } else {
                QTest::keyClicks(form1->Edit3, typed);
            }
        }
        QTest::keyClicks(form1->Edit2, "hi");
        QTest::keyClick(form1->Edit2, Qt::Key_Return);
        waitIdle();
        QByteArray name;
        for (const auto &r : board->server.requests())
            if (r.target.startsWith("/pager.php?name="))
                name =
                    QByteArray::fromPercentEncoding(r.target.mid(16, r.target.indexOf('&') - 16));
        QVERIFY2(name.endsWith(") " + sent), name.toHex(' ').constData());
        form1->MenuItem1->trigger();
        QCOMPARE(exitedWith, 0);
        QCOMPARE(fileBytes(dir->file("brevio.cfg")),
                 sent + "\r\n" + board->server.baseUrl() + "\r\n2\r\n");
    }

    void closeAfterTheFileWasDeletedWritesNothing()
    {
        form1->MenuItem1Click();
        QVERIFY(form1->Quitting);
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
        ::chmod(QFile::encodeName(dir->path()).constData(), 0777);
        ::chmod(QFile::encodeName(dir->file("brevio.cfg")).constData(), 0444);
        ModalScript script;
        script.then(pressOk ? ModalScript::ok() : ModalScript::cancel());
        {
            AsOrdinaryUser user;
            form1->MenuItem1Click();
        }
        QCOMPARE(script.seen.size(), 1);
        QCOMPARE(script.seen[0].title, QCoreApplication::applicationName());
        // The message names the file and its folder, so the user knows what to fix.
        QVERIFY2(script.seen[0].text.startsWith(
                     QStringLiteral("brevio.cfg in %1: %2.\n")
                         .arg(QDir::currentPath(), QString::fromLocal8Bit(strerror(EACCES)))),
                 qPrintable(script.seen[0].text));
        QVERIFY(!form1->Quitting);
        QCOMPARE(exitedWith, pressOk ? -1 : 1);
        QCOMPARE(fileBytes(dir->file("brevio.cfg")), old);
    }

    void withoutATrayTheCloseBoxQuits()
    {
        writeFile(dir->file("brevio.cfg"), "old\r\nhttp://old/\r\n1\r\n");
        bool trayThere = false;
        form1->setTrayAvailability([&] { return trayThere; });
        form1->startWithoutTray();
        QVERIFY(form1->isVisible());
        waitIdle();
        // A tray that appears later takes the program back.
        trayThere = true;
        QTRY_VERIFY_WITH_TIMEOUT(!form1->trayMissing(), 3000);
        QVERIFY(!form1->close());
        QVERIFY(!form1->Quitting);
        trayThere = false;

        TForm1 alone;
        int aloneExit = -1;
        alone.setExit([&](int code) { aloneExit = code; });
        alone.setTrayAvailability([] { return false; });
        alone.setServerUrl(board->server.baseUrl());
        alone.startWithoutTray();
        QVERIFY(alone.isVisible());
        QVERIFY(alone.close());
        QVERIFY(alone.Quitting);
        QCOMPARE(aloneExit, 0);
        QVERIFY(fileBytes(dir->file("brevio.cfg")).startsWith("\r\n" + board->server.baseUrl()));
    }

    // Sending.

    void sendButtonFollowsTheInputLine()
    {
        showAndSettle();
        QVERIFY(!form1->Button1->isEnabled());
        QTest::keyClick(form1->Edit2, Qt::Key_Return);
        QTest::qWait(50);
        QCOMPARE(board->server.count("/pager.php"), 0);
        QTest::keyClicks(form1->Edit2, "h");
        QVERIFY(form1->Button1->isEnabled());
        QTest::keyClick(form1->Edit2, Qt::Key_Backspace);
        QVERIFY(!form1->Button1->isEnabled());
    }

    void enterSendsAndClears()
    {
        showAndSettle();
        form1->Edit3->setText(QStringLiteral("edited"));
        QTest::keyClicks(form1->Edit2, "a b&c=d");
        QTest::keyClick(form1->Edit2, Qt::Key_Return);
        QTest::keyClick(form1->Edit2, Qt::Key_Return);
        waitIdle();
        QCOMPARE(board->server.count("/pager.php"), 1);
        const auto requests = board->server.requests();
        QByteArray post;
        for (const auto &r : requests)
            if (r.target.startsWith("/pager.php"))
                post = r.target;
        QVERIFY(post.contains(")%20edited&text=a%20b%26c%3Dd"));
        QVERIFY(form1->Edit2->text().isEmpty());
        QVERIFY(!form1->Button1->isEnabled());
        QCOMPARE(form1->Memo1->toPlainText(), QStringLiteral("line 1\nline 2"));
    }

    void nonAsciiTextIsSent()
    {
        showAndSettle();
        form1->Edit3->setText(QStringLiteral("a\tb"));
        QTest::sendKeyEvent(QTest::Click, form1->Edit2, Qt::Key_unknown,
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
        form1->Edit3->clear();
        QTest::keyClicks(form1->Edit2, "hello");
        QVERIFY(form1->Button1->isEnabled());
        QTest::mouseClick(form1->Button1, Qt::LeftButton);
        QTest::keyClick(form1->Edit2, Qt::Key_Return);
        QTest::qWait(50);
        QCOMPARE(board->server.count("/pager.php"), 0);
        QCOMPARE(form1->Edit2->text(), QStringLiteral("hello"));
    }

    void failedPostKeepsTheText()
    {
        showAndSettle();
        board->down();
        QTest::keyClicks(form1->Edit2, "precious");
        QTest::keyClick(form1->Edit2, Qt::Key_Return);
        waitIdle();
        QCOMPARE(form1->Edit2->text(), QStringLiteral("precious"));
        QVERIFY(form1->Button1->isEnabled());
        QVERIFY(!form1->Edit2->toolTip().isEmpty());
        QVERIFY(form1->Edit2->palette().color(QPalette::Base) != QColor(229, 229, 229));

        board->set(FakeBoard::lines(2));
        QTest::keyClick(form1->Edit2, Qt::Key_Return);
        waitIdle();
        QVERIFY(form1->Edit2->text().isEmpty());
        QVERIFY(form1->Edit2->toolTip().isEmpty());
        QCOMPARE(form1->Edit2->palette().color(QPalette::Base), QColor(229, 229, 229));
    }

    void typingDuringAPostIsKept()
    {
        showAndSettle();
        board->server.on("/pager.php",
                         [](ScriptedServer::Connection &c, const ScriptedServer::Request &) {
                             c.pause(300);
                             c.send(ScriptedServer::response(200, "ok"));
                         });
        QTest::keyClicks(form1->Edit2, "first");
        QTest::keyClick(form1->Edit2, Qt::Key_Return);
        QTest::keyClicks(form1->Edit2, " and more");
        waitIdle();
        QCOMPARE(form1->Edit2->text(), QStringLiteral("first and more"));
        QCOMPARE(board->server.count("/pager.php"), 1);
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
