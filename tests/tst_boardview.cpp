// The main window's board view: the view over the board's bytes (ui/boardtextview.h) on its own,
// for a table of boards (what it draws for a scroll position, the selection and the copied text
// for mouse and key input, what a screen reader reads, the place kept as lines come on top),
// and in the running program (ui/boardview.h): the board shown at once whatever its size, new
// entries put on top and old ones taken from the bottom, the reader's place kept while closed.
#include "programtest.h"

#include "ui/boardtextview.h"

#include <QAccessible>
#include <QClipboard>
#include <QMenu>
#include <QScrollBar>
#include <QTest>

using namespace brevio;
using Position = BoardTextView::Position;

Q_DECLARE_METATYPE(Position)

namespace {

const QStringList Boards{"empty",        "one line", "long wrapped lines", "right to left",
                         "emoji",        "100 000 lines"};

QByteArray joined(int count, const std::function<QByteArray(int)> &line)
{
    QByteArray b;
    for (int i = 0; i < count; ++i)
        b += line(i) + (i + 1 < count ? "\n" : "");
    return b;
}

QByteArray sample(const QString &name)
{
    if (name == "one line")
        return "(09:00:00) ann: hello";
    if (name == "long wrapped lines")
        return joined(20, [](int i) {
            return "(09:00:" + QByteArray::number(10 + i) + ") ann: " +
                   QByteArray("lorem ipsum dolor sit amet ").repeated(12);
        });
    if (name == "right to left")
        return joined(50, [](int i) {
            return i % 2 ? QByteArray("(09:00:00) dan: hello")
                         : QStringLiteral("שלום עולם %1").arg(i).toUtf8();
        });
    if (name == "emoji")
        // A thumb with a skin tone (two surrogate pairs), an e with a combining acute, a family.
        return joined(40, [](int i) {
            return QStringLiteral("\U0001F44D\U0001F3FD e\u0301 ok %1 \U0001F468\u200D\U0001F469")
                .arg(i)
                .toUtf8();
        });
    if (name == "100 000 lines")
        return joined(100000, [](int i) { return "line " + QByteArray::number(i + 1); });
    return {};
}

// The view as the main window sets it up, on its own.
struct View
{
    BoardTextView view;

    explicit View(const QByteArray &text, QSize size = QSize(320, 200))
    {
        QFont font(QStringLiteral("Tahoma"));
        font.setPixelSize(13);
        view.setFont(font);
        QPalette palette = view.palette();
        palette.setColor(QPalette::Base, QColor(65, 65, 65));
        palette.setColor(QPalette::Text, QColor(210, 219, 221));
        view.setPalette(palette);
        view.resize(size);
        view.setText(text);
        view.show();
        if (!QTest::qWaitForWindowExposed(&view))
            qFatal("the view was not shown");
    }

    QWidget *port() const { return view.viewport(); }
    // Where a click puts the caret at `p`.
    QPoint at(Position p)
    {
        const QRect r = view.cursorRect(p);
        if (r.isNull())
            qFatal("position %d:%d is not on screen", p.line, p.column);
        return r.center();
    }
};

// The text pixels drawn in `rows` of the viewport: their extent left to right.
std::pair<int, int> inked(QWidget *port, int top, int bottom)
{
    const QImage image = port->grab().toImage();
    const QColor background(65, 65, 65);
    int left = image.width(), right = -1;
    for (int y = std::max(top, 0); y < std::min(bottom, image.height()); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) != background) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    return {left, right};
}

Position parsePosition(const QString &s)
{
    const QStringList p = s.split(':');
    return {p[0].toInt(), p[1].toInt()};
}

} // namespace

class TestBoardView : public ProgramTest
{
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }
    void init() { makeProgram(); }
    void cleanup() { dropProgram(); }

    // What the view draws for a scroll position: the line and row at the top, the text where
    // its direction puts it, the scroll bar's range in lines and inactive while all fits.
    void drawnForScrollPosition_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<Position>("scrolledTo");
        QTest::addColumn<Position>("top");
        QTest::addColumn<bool>("fits");
        QTest::addColumn<bool>("rightAligned");
        QTest::newRow("empty") << "empty" << Position{3, 0} << Position{0, 0} << true << false;
        QTest::newRow("one line") << "one line" << Position{} << Position{} << true << false;
        QTest::newRow("long wrapped lines, the second row of a line on top")
            << "long wrapped lines" << Position{3, 1} << Position{3, 1} << false << false;
        QTest::newRow("right to left, a Hebrew line on top")
            << "right to left" << Position{10, 0} << Position{10, 0} << false << true;
        QTest::newRow("right to left, a Latin line on top")
            << "right to left" << Position{11, 0} << Position{11, 0} << false << false;
        QTest::newRow("emoji") << "emoji" << Position{5, 0} << Position{5, 0} << false << false;
        QTest::newRow("100 000 lines, the middle")
            << "100 000 lines" << Position{50000, 0} << Position{50000, 0} << false << false;
    }

    void drawnForScrollPosition()
    {
        QFETCH(QString, name);
        QFETCH(Position, scrolledTo);
        QFETCH(Position, top);
        QFETCH(bool, fits);
        QFETCH(bool, rightAligned);
        View v(sample(name));
        BoardTextView &view = v.view;
        QCOMPARE(view.toPlainText(), QString::fromUtf8(sample(name)));
        QVERIFY(view.verticalScrollBar()->isVisible());
        QVERIFY(!view.horizontalScrollBar()->isVisible());
        QCOMPARE(view.verticalScrollBar()->maximum() == 0, fits);

        view.scrollTo(scrolledTo.line, scrolledTo.column);
        QCOMPARE(view.topPosition(), top);
        QCOMPARE(view.verticalScrollBar()->value(), top.line);
        const Position under = view.positionAt(QPoint(8, 8));
        QCOMPARE(under.line, top.line);
        if (top.column > 0)
            QVERIFY(under.column > 0); // a row after the line's first
        const QRect row = view.cursorRect(under);
        view.clearFocus(); // no caret
        const auto [left, right] = inked(v.port(), row.top(), row.bottom());
        if (view.lineText(top.line).isEmpty()) {
            QCOMPARE(right, -1);
            return;
        }
        QVERIFY2(right >= 0, "nothing drawn on the top row");
        const int width = v.port()->width();
        if (rightAligned)
            QVERIFY2(left > width / 3 && right > width - 12, qPrintable(QString::number(left)));
        else
            QVERIFY2(left < 12, qPrintable(QString::number(left)));
    }

    // Scrolled to its end, a board's last line is the view's last; the keys scroll as a
    // read-only text does, and a long line wrapped keeps every row reachable.
    void keyboardScrolling_data()
    {
        QTest::addColumn<QString>("name");
        for (const char *name : {"long wrapped lines", "right to left", "100 000 lines"})
            QTest::newRow(name) << QString(name);
    }

    void keyboardScrolling()
    {
        QFETCH(QString, name);
        View v(sample(name));
        BoardTextView &view = v.view;
        const int last = view.lineCount() - 1;
        view.setFocus();
        QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
        QCOMPARE(view.caret(), (Position{last, int(view.lineText(last).size())}));
        QCOMPARE(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum());
        const QRect end = view.cursorRect(view.caret());
        QVERIFY(!end.isNull());
        QVERIFY(end.bottom() < v.port()->height());
        QVERIFY(end.bottom() > v.port()->height() - 30);

        QTest::keyClick(&view, Qt::Key_PageUp);
        QVERIFY(view.topPosition().line < last);
        QVERIFY(!view.cursorRect(view.caret()).isNull());
        const Position paged = view.topPosition();
        QTest::keyClick(&view, Qt::Key_Up);
        QVERIFY(!view.cursorRect(view.caret()).isNull());
        QTest::keyClick(&view, Qt::Key_PageDown);
        QVERIFY(paged < view.topPosition() || view.topPosition() == paged);
        QTest::keyClick(&view, Qt::Key_Home, Qt::ControlModifier);
        QCOMPARE(view.topPosition(), Position{});
        QCOMPARE(view.caret(), Position{});

        // Down row by row through the first line reaches each of its rows in turn.
        const int rows = view.rowCount(0);
        for (int r = 1; r < rows; ++r)
            QTest::keyClick(&view, Qt::Key_Down);
        QCOMPARE(view.caret().line, 0);
        QTest::keyClick(&view, Qt::Key_Down);
        QCOMPARE(view.caret().line, 1);
        QVERIFY(!view.hasSelection());
    }

    // The selection and what Ctrl+C copies, for mouse and key input as a user gives it; the
    // primary selection gets the same where the system has one.
    void selectsWithMouseAndKeys_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("input");
        QTest::addColumn<QString>("selected");
        QTest::newRow("drag over a word") << "one line" << QStringList{"drag 0:11 0:14"} << "ann";
        QTest::newRow("drag across lines")
            << "100 000 lines" << QStringList{"drag 0:5 2:4"} << "1\nline 2\nline";
        QTest::newRow("drag upwards")
            << "100 000 lines" << QStringList{"drag 2:4 0:5"} << "1\nline 2\nline";
        QTest::newRow("double click a word")
            << "one line" << QStringList{"dclick 0:12"} << "ann";
        QTest::newRow("triple click a line")
            << "100 000 lines" << QStringList{"tclick 1:2"} << "line 2\n";
        QTest::newRow("triple click the last line")
            << "one line" << QStringList{"tclick 0:3"} << "(09:00:00) ann: hello";
        QTest::newRow("shift click extends")
            << "100 000 lines" << QStringList{"click 0:0", "shiftclick 1:4"} << "line 1\nline";
        QTest::newRow("shift down twice")
            << "100 000 lines" << QStringList{"click 2:0", "key Shift+Down", "key Shift+Down"}
            << "line 3\nline 4\n";
        QTest::newRow("shift up") << "100 000 lines"
                                  << QStringList{"click 2:2", "key Shift+Up"} << "ne 2\nli";
        QTest::newRow("shift end on a wrapped line: its first row")
            << "long wrapped lines" << QStringList{"click 0:0", "key Shift+End"}
            << "first row";
        QTest::newRow("shift right over a line's end")
            << "100 000 lines" << QStringList{"click 0:5", "key Shift+Right", "key Shift+Right"}
            << "1\n";
        QTest::newRow("shift home") << "one line" << QStringList{"click 0:14", "key Shift+Home"}
                                    << "(09:00:00) ann";
        QTest::newRow("ctrl+a") << "right to left" << QStringList{"key Ctrl+A"}
                                << QString::fromUtf8(sample("right to left"));
        QTest::newRow("emoji and a combining accent stay whole")
            << "emoji"
            << QStringList{"click 0:0", "key Shift+Right", "key Shift+Right", "key Shift+Right"}
            << QStringLiteral("\U0001F44D\U0001F3FD e\u0301");
        QTest::newRow("right to left: shift left reads on")
            << "right to left"
            << QStringList{"click 0:0", "key Shift+Left", "key Shift+Left", "key Shift+Left",
                           "key Shift+Left"}
            << QStringLiteral("שלום");
        QTest::newRow("right to left: a drag over a word")
            << "right to left" << QStringList{"drag 0:5 0:9"} << QStringLiteral("עולם");
        QTest::newRow("a click clears it")
            << "one line" << QStringList{"dclick 0:12", "click 0:2"} << QString();
    }

    void selectsWithMouseAndKeys()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, input);
        QFETCH(QString, selected);
        View v(sample(name));
        BoardTextView &view = v.view;
        view.setFocus();
        QClipboard *clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        if (clipboard->supportsSelection())
            clipboard->clear(QClipboard::Selection);
        for (const QString &step : input) {
            const QStringList w = step.split(' ');
            if (w[0] == "key") {
                const QKeyCombination k = QKeySequence(w[1])[0];
                QTest::keyClick(&view, k.key(), k.keyboardModifiers());
            } else if (w[0] == "drag") {
                QTest::mousePress(v.port(), Qt::LeftButton, {}, v.at(parsePosition(w[1])));
                QTest::mouseMove(v.port(), v.at(parsePosition(w[2])));
                QTest::mouseRelease(v.port(), Qt::LeftButton, {}, v.at(parsePosition(w[2])));
            } else {
                const QPoint at = v.at(parsePosition(w[1]));
                if (w[0] == "click" || w[0] == "shiftclick")
                    QTest::mouseClick(v.port(), Qt::LeftButton,
                                      w[0] == "click" ? Qt::NoModifier : Qt::ShiftModifier, at);
                if (w[0] == "dclick" || w[0] == "tclick")
                    QTest::mouseDClick(v.port(), Qt::LeftButton, {}, at);
                if (w[0] == "tclick")
                    QTest::mouseClick(v.port(), Qt::LeftButton, {}, at);
            }
            // Apart from the clicks of a double or triple click, the next step comes later.
            QTest::qWait(w[0] == "dclick" && step != input.last() ? 0 : 1);
        }
        if (selected == "first row") {
            // Where the row ends depends on the font: a start of the line, on the first row.
            QCOMPARE(view.cursorRect(view.caret()).top(), view.cursorRect({0, 0}).top());
            selected = view.lineText(0).left(view.caret().column);
            QVERIFY(selected.size() > 10 && selected.size() < view.lineText(0).size());
        }
        QCOMPARE(view.selectedText(), selected);
        QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(clipboard->text(), selected);
        if (clipboard->supportsSelection() && !selected.isEmpty())
            QCOMPARE(clipboard->text(QClipboard::Selection), selected);
        // Nothing typed changes it: it is read-only.
        QTest::keyClicks(&view, "x");
        QCOMPARE(view.toPlainText(), QString::fromUtf8(sample(name)));
    }

    // The context menu's entries, as a text view shows them, do what they say.
    void contextMenuCopiesAndSelectsAll()
    {
        View v(sample("100 000 lines").left(300));
        BoardTextView &view = v.view;
        auto menuFor = [&] {
            QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10),
                                    v.port()->mapToGlobal(QPoint(10, 10)));
            QApplication::sendEvent(v.port(), &event);
            QMenu *menu = view.findChild<QMenu *>();
            if (!menu)
                qFatal("no context menu");
            return menu;
        };
        QMenu *menu = menuFor();
        const QList<QAction *> actions = menu->actions();
        QCOMPARE(actions.size(), 3);
        QCOMPARE(actions[0]->text().section('\t', 0, 0), QStringLiteral("&Copy"));
        QVERIFY(!actions[0]->isEnabled());
        QCOMPARE(actions[2]->text().section('\t', 0, 0), QStringLiteral("Select All"));
        actions[2]->trigger();
        QCOMPARE(view.selectedText(), view.toPlainText());
        menu->close();
        QTest::qWait(0);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        QGuiApplication::clipboard()->clear();
        menu = menuFor();
        QVERIFY(menu->actions()[0]->isEnabled());
        menu->actions()[0]->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), view.toPlainText());
        menu->close();
    }

    // A screen reader's view of the text: offsets in UTF-16 over the whole board, the text by
    // offsets, characters, words and lines, the selection and the caret, the place of a
    // character on screen and back.
    void accessibleText_data()
    {
        QTest::addColumn<QString>("name");
        for (const QString &name : Boards)
            QTest::newRow(qPrintable(name)) << name;
    }

    void accessibleText()
    {
        QFETCH(QString, name);
        View v(sample(name));
        BoardTextView &view = v.view;
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(&view);
        QVERIFY(a);
        QCOMPARE(a->role(), QAccessible::EditableText);
        QVERIFY(a->state().readOnly);
        QVERIFY(a->state().multiLine);
        QAccessibleTextInterface *t = a->textInterface();
        QVERIFY(t);
        const QString plain = QString::fromUtf8(sample(name));
        const int count = int(plain.size());
        QCOMPARE(t->characterCount(), count);
        // Ranges from the start, the middle (across a line's end) and the end.
        for (const auto &[from, to] : std::vector<std::pair<int, int>>{
                 {0, std::min(count, 30)}, {count / 2, std::min(count, count / 2 + 40)},
                 {std::max(count - 25, 0), count}})
            QCOMPARE(t->text(from, to), plain.mid(from, to - from));

        const QStringList lines = plain.split('\n');
        const int line = int(lines.size()) / 2;
        int lineStart = 0;
        for (int i = 0; i < line; ++i)
            lineStart += int(lines[i].size()) + 1;
        int start = -1, end = -1;
        const QString atLine = t->textAtOffset(lineStart + 1, QAccessible::LineBoundary, &start,
                                               &end);
        const QString expectedLine = lines[line] + (line + 1 < lines.size() ? "\n" : "");
        QCOMPARE(atLine, expectedLine);
        QCOMPARE(start, lineStart);
        if (line > 0) {
            QCOMPARE(t->textBeforeOffset(lineStart + 1, QAccessible::LineBoundary, &start, &end),
                     lines[line - 1] + "\n");
            QCOMPARE(end, lineStart);
        }
        if (line + 1 < lines.size())
            QCOMPARE(t->textAfterOffset(lineStart, QAccessible::LineBoundary, &start, &end)
                         .section('\n', 0, 0),
                     lines[line + 1]);
        if (count > 0) {
            const QString c = t->textAtOffset(0, QAccessible::CharBoundary, &start, &end);
            QCOMPARE(c, plain.left(plain.at(0).isHighSurrogate() ? 2 : 1));
            const QString word = t->textAtOffset(1, QAccessible::WordBoundary, &start, &end);
            QVERIFY(!word.isEmpty());
            QCOMPARE(word, plain.mid(start, end - start));
        }

        // The selection, both ways.
        const int from = std::min(count, 3), to = std::min(count, lineStart + 4);
        t->setSelection(0, from, to);
        QCOMPARE(view.selectedText(), plain.mid(from, to - from));
        QCOMPARE(t->selectionCount(), from < to ? 1 : 0);
        if (from < to) {
            t->selection(0, &start, &end);
            QCOMPARE(start, from);
            QCOMPARE(end, to);
        }
        QCOMPARE(t->cursorPosition(), to);
        t->setCursorPosition(from);
        QVERIFY(!view.hasSelection());
        QCOMPARE(t->cursorPosition(), from);

        // A character on screen is found where it is drawn.
        if (count > 0) {
            const QRect r = t->characterRect(0);
            QVERIFY(!r.isEmpty());
            QCOMPARE(t->offsetAtPoint(r.topLeft() + QPoint(1, r.height() / 2)) <= 1, true);
        }
    }

    // As lines come on top the reader stays on what they read: the line on top and the
    // selection keep their lines; a view at its top shows the new lines; at a cap the lines gone
    // from the bottom take the selection on them with them.
    void placeKeptWhenLinesComeOnTop_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<Position>("scrolledTo");
        QTest::addColumn<int>("added");
        QTest::addColumn<int>("dropped");
        QTest::addColumn<Position>("topAfter");
        QTest::newRow("at the top: the new lines show")
            << "100 000 lines" << Position{} << 3 << 0 << Position{};
        QTest::newRow("scrolled: the same line on top")
            << "100 000 lines" << Position{40, 0} << 3 << 0 << Position{43, 0};
        QTest::newRow("the second row of a wrapped line")
            << "long wrapped lines" << Position{2, 1} << 2 << 0 << Position{4, 1};
        QTest::newRow("at a cap") << "100 000 lines" << Position{500, 0} << 5 << 5
                                  << Position{505, 0};
        QTest::newRow("right to left") << "right to left" << Position{7, 0} << 1 << 1
                                       << Position{8, 0};
    }

    void placeKeptWhenLinesComeOnTop()
    {
        QFETCH(QString, name);
        QFETCH(Position, scrolledTo);
        QFETCH(int, added);
        QFETCH(int, dropped);
        QFETCH(Position, topAfter);
        View v(sample(name));
        BoardTextView &view = v.view;
        view.scrollTo(scrolledTo.line, scrolledTo.column);
        const Position selectedFrom{scrolledTo.line + 1, 1}, selectedTo{scrolledTo.line + 2, 2};
        view.select(selectedFrom, selectedTo);
        const QString selected = view.selectedText();
        view.scrollTo(scrolledTo.line, scrolledTo.column);

        QByteArray kept = sample(name);
        for (int i = 0; i < dropped; ++i)
            kept.truncate(kept.lastIndexOf('\n'));
        const QByteArray top = joined(added, [](int i) { return "new " + QByteArray::number(i); });
        view.addOnTop(top + '\n' + kept, {added, top.size() + 1, dropped, kept.size()});
        QCOMPARE(view.lineCount(), int(sample(name).count('\n')) + 1 + added - dropped);
        QCOMPARE(view.topPosition(), topAfter);
        QCOMPARE(view.selectedText(), selected);
        QCOMPARE(view.lineText(0), QStringLiteral("new 0"));
        QCOMPARE(view.toPlainText(), QString::fromUtf8(top + '\n' + kept));
        QCOMPARE(view.positionAt(QPoint(8, 8)).line, topAfter.line);

        // Lines that go from the bottom take the selection on them along.
        view.select({view.lineCount() - 1, 1}, {view.lineCount() - 1, 3});
        QByteArray shorter = top + '\n' + kept;
        shorter.truncate(shorter.lastIndexOf('\n'));
        view.addOnTop(shorter, {0, 0, 1, shorter.size()});
        QVERIFY(!view.hasSelection());
        QCOMPARE(view.caret().line, view.lineCount() - 1);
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

    // The view reads the bytes fetched, shown or hidden; batches that arrive while the window
    // is hidden stack up in the order they came.
    void theViewReadsTheBoardFetched()
    {
        program->tracking.LastLineCount = 2;
        form1->Timer1Timer();
        waitIdle();
        QCOMPARE(form1->boardText(), QStringLiteral("line 1\nline 2"));
        showAndSettle();
        QCOMPARE(ui->Memo1->toPlainText(), QStringLiteral("line 1\nline 2"));
        QVERIFY(!form1->close());

        board->set("new\r\n" + FakeBoard::lines(2));
        form1->Timer1Timer();
        waitIdle();
        board->set("newer\r\nnew\r\n" + FakeBoard::lines(2));
        form1->Timer1Timer();
        waitIdle();
        QCOMPARE(form2->text(), QStringLiteral("newer\nnew"));
        showAndSettle();
        QCOMPARE(ui->Memo1->toPlainText(), QStringLiteral("newer\nnew\nline 1\nline 2"));
        QCOMPARE(ui->Memo1->lineCount(), 4);
    }

    // A large board is there whole the moment the window opens; entries that arrive go on
    // top.
    void largeBoardShowsAtOnce()
    {
        const int count = 60000;
        board->set(FakeBoard::lines(count));
        program->tracking.LastLineCount = count;
        form1->Timer1Timer();
        waitIdle();
        const QString whole = form1->boardText();

        form1->TrayIcon1Click();
        QCOMPARE(ui->Memo1->lineCount(), count);
        QCOMPARE(ui->Memo1->lineText(0), QStringLiteral("line 1"));
        QCOMPARE(ui->Memo1->lineText(count - 1), QStringLiteral("line 60000"));
        const BoardText before{whole.toUtf8(), count};
        const BoardText grown{"new 1\nnew 2\n" + whole.toUtf8(), count + 2};
        form1->growBoard(grown.text, *grownOnTop(before, grown));
        QCOMPARE(ui->Memo1->lineCount(), count + 2);
        QCOMPARE(ui->Memo1->toPlainText(), QString::fromUtf8(grown.text));
        QCOMPARE(ui->Memo1->positionAt(QPoint(8, 8)).line, 0);
        waitIdle();
    }

    // At a cap the oldest entries go from the bottom as new ones come on top.
    void cappedBoardLosesItsBottom_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("dropped");
        QTest::newRow("a few gone") << 200 << 3;
        QTest::newRow("most of a large board gone") << 60000 << 59000;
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
        QCOMPARE(ui->Memo1->lineCount(), after.lines);
        QCOMPARE(ui->Memo1->toPlainText(), QString::fromUtf8(after.text));
        QCOMPARE(form1->boardText(), QString::fromUtf8(after.text));
        waitIdle();
    }

    // Closing and opening the window keeps the reader's place: the entry on top of the view
    // and the selection, moved along by the entries that arrived meanwhile.
    void readingPlaceSurvivesClosing_data()
    {
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("topLine"); // scrolled to; -1: the top
        QTest::addColumn<int>("selectedLine");
        QTest::addColumn<bool>("replaced"); // the board changed as a whole while hidden
        QTest::addColumn<QString>("topAfter");
        QTest::addColumn<QString>("selectedAfter");
        QTest::newRow("at the top: the new entries show")
            << 200 << -1 << 44 << false << QStringLiteral("new 1") << QStringLiteral("line 45");
        QTest::newRow("scrolled down: the same entry on top")
            << 200 << 39 << 44 << false << QStringLiteral("line 40") << QStringLiteral("line 45");
        QTest::newRow("far down a large board")
            << 60000 << 49999 << 50004 << false << QStringLiteral("line 50000")
            << QStringLiteral("line 50005");
        QTest::newRow("board replaced: the top, nothing selected")
            << 200 << 39 << 44 << true << QStringLiteral("other 1") << QString();
    }

    void readingPlaceSurvivesClosing()
    {
        QFETCH(int, lines);
        QFETCH(int, topLine);
        QFETCH(int, selectedLine);
        QFETCH(bool, replaced);
        QFETCH(QString, topAfter);
        QFETCH(QString, selectedAfter);
        board->set(FakeBoard::lines(lines));
        showAndSettle();
        BoardTextView *memo = ui->Memo1;
        QCOMPARE(memo->lineCount(), lines);
        memo->select({selectedLine, 0}, {selectedLine, int(memo->lineText(selectedLine).size())});
        memo->scrollTo(std::max(topLine, 0));
        auto topEntry = [memo] { return memo->lineText(memo->positionAt(QPoint(2, 2)).line); };
        QCOMPARE(topEntry(), QStringLiteral("line %1").arg(topLine < 0 ? 1 : topLine + 1));

        QVERIFY(!form1->close());
        board->set(replaced ? FakeBoard::lines(lines, "other ")
                            : "new 1\r\nnew 2\r\n" + FakeBoard::lines(lines));
        form1->Timer1Timer();
        waitIdle();
        showAndSettle();
        QCOMPARE(memo->toPlainText().left(5), replaced ? QStringLiteral("other") : "new 1");
        QCOMPARE(topEntry(), topAfter);
        QCOMPARE(memo->selectedText(), selectedAfter);
        QCOMPARE(memo->lineCount(), replaced ? lines : lines + 2);
    }
};

QTEST_MAIN(TestBoardView)
#include "tst_boardview.moc"
