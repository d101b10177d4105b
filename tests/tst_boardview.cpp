// The main window's board view (ui/boardview.h) in the running program: the board kept as its
// bytes while the window is hidden, its document built in turns when it opens and freed when it
// closes, new entries put on top and old ones taken from the bottom, the reader's place kept.
#include "programtest.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

using namespace brevio;

class TestBoardView : public ProgramTest
{
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }
    void init() { makeProgram(); }
    void cleanup() { dropProgram(); }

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
};

QTEST_MAIN(TestBoardView)
#include "tst_boardview.moc"
