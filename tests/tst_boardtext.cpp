/*
 * Checks how a board's raw bytes become text, and how a newer board is recognized as an older one
 * with lines put on top and lines cut from the bottom. Rows of bytes go through decodeBoard, which
 * rejects invalid UTF-8 and otherwise yields the text with its line count. Pairs of decoded boards
 * then go to grownOnTop, whose byte and line counts are checked against the inputs. The last tests
 * build BoardText values directly, to reach states such as an empty text with one line.
 */
#include "server/boardtext.h"

#include <QTest>

using namespace brevio;

class TestBoardText : public QObject
{
    Q_OBJECT

private slots:
    // Each row is read by the slot of the same name without the _data suffix, which Qt Test runs
    // once per row.
    void utf8_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        QTest::newRow("ascii") << QByteArray("plain\r\n") << true;
        QTest::newRow("two-byte") << QByteArray("\xC3\xA9") << true;
        QTest::newRow("three-byte") << QByteArray("\xE2\x82\xAC") << true;
        QTest::newRow("four-byte emoji") << QByteArray("\xF0\x9F\x98\x80") << true;
        QTest::newRow("highest code point") << QByteArray("\xF4\x8F\xBF\xBF") << true;
        QTest::newRow("latin-1 accent") << QByteArray("caf\xE9") << false;
        // The literal is split because a \x escape takes every hex digit after it: "\x80b" would
        // be one escape, not a byte followed by b.
        QTest::newRow("stray continuation") << QByteArray("a\x80"
                                                          "b")
                                            << false;
        QTest::newRow("truncated at end") << QByteArray("a\xE2\x82") << false;
        // C0 AF carries the bits of 0x2F, a slash, which must be written as one byte; the
        // three-byte row below pads the same value further.
        QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << false;
        QTest::newRow("overlong three-byte") << QByteArray("\xE0\x80\xAF") << false;
        // ED A0 80 would decode to U+D800, a UTF-16 surrogate, which UTF-8 may not encode.
        QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << false;
        QTest::newRow("above U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << false;
        QTest::newRow("five-byte lead") << QByteArray("\xF8\x88\x80\x80\x80") << false;
        // The explicit length is needed: without it the QByteArray would end at the NUL and hold
        // just "a".
        QTest::newRow("nul is valid") << QByteArray("a\0b", 3) << true;
        // Validators skip ASCII a word at a time: faults just past a long run, and sequences
        // that straddle a word, must still be seen.
        QTest::newRow("invalid after a long ascii run") << QByteArray(17, 'a') + "\xFF" << false;
        QTest::newRow("truncated after a long ascii run")
            << QByteArray(16, 'a') + "\xE2\x82" << false;
        // With 8-byte words the emoji takes bytes 6 to 9, two on each side of the edge.
        QTest::newRow("sequence across a word edge")
            << QByteArray(6, 'a') + "\xF0\x9F\x98\x80" + QByteArray(9, 'b') << true;
        QTest::newRow("stray continuation in a word") << QByteArray(8, 'a') + "abc\x80"
                                                                              "defgh"
                                                      << false;
    }

    void utf8()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        QCOMPARE(decodeBoard(bytes).has_value(), valid);
    }

    // The text keeps LF between lines and drops the final break, so the count is what tells an
    // empty body (0 lines) from a lone break (1 line).
    void lines_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("count");
        QTest::newRow("empty body") << QByteArray() << QByteArray() << 0;
        QTest::newRow("crlf") << QByteArray("a\r\nb\r\n") << QByteArray("a\nb") << 2;
        QTest::newRow("lf") << QByteArray("a\nb\n") << QByteArray("a\nb") << 2;
        QTest::newRow("cr") << QByteArray("a\rb\r") << QByteArray("a\nb") << 2;
        QTest::newRow("mixed") << QByteArray("a\r\nb\nc\rd") << QByteArray("a\nb\nc\nd") << 4;
        // The first CR is a break of its own and the second pairs with the LF, leaving an empty
        // line between a and b.
        QTest::newRow("cr cr lf is two breaks")
            << QByteArray("a\r\r\nb") << QByteArray("a\n\nb") << 3;
        QTest::newRow("ends in a lone cr") << QByteArray("a\r\nb\r") << QByteArray("a\nb") << 2;
        QTest::newRow("no final break") << QByteArray("a\nb") << QByteArray("a\nb") << 2;
        QTest::newRow("lone break is one empty line") << QByteArray("\n") << QByteArray() << 1;
        QTest::newRow("inner empty lines count")
            << QByteArray("a\n\n\nb\n") << QByteArray("a\n\n\nb") << 4;
        QTest::newRow("long entry is one line") << QByteArray(5000, 'x') + "\n"
                                                << QByteArray(5000, 'x') << 1;
    }

    void lines()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, text);
        QFETCH(int, count);
        const auto board = decodeBoard(body);
        // A failed QVERIFY returns from the test, so the optional is not dereferenced when
        // decoding failed.
        QVERIFY(board);
        QCOMPARE(board->text, text);
        QCOMPARE(board->lines, count);
    }

    void first()
    {
        QCOMPARE(firstLines("a\nb\nc", 2), (QStringList{"a", "b"}));
        QCOMPARE(firstLines("a\nb\nc", 3), (QStringList{"a", "b", "c"}));
        QCOMPARE(firstLines("a\n\nc", 2), (QStringList{"a", ""}));
        QCOMPARE(firstLines(QByteArray("\xC3\xA9"), 1), QStringList{QString::fromUtf8("\xC3\xA9")});
    }

    // How a board came from the one before: "-" for not by lines on top and a cut at the
    // bottom.
    void grown_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("now");
        QTest::addColumn<QByteArray>("added"); // "-": not grown from it
        QTest::addColumn<int>("dropped");
        QTest::newRow("one on top")
            << QByteArray("b\nc") << QByteArray("a\nb\nc") << QByteArray("a\n") << 0;
        QTest::newRow("two on top")
            << QByteArray("c") << QByteArray("a\nb\nc") << QByteArray("a\nb\n") << 0;
        QTest::newRow("empty line on top")
            << QByteArray("c") << QByteArray("\nc") << QByteArray("\n") << 0;
        QTest::newRow("unchanged") << QByteArray("a") << QByteArray("a") << QByteArray() << 0;
        // The new board is "a\n" followed by "b\nc", the first 3 bytes of the old one; d fell off
        // the bottom, hence 1 dropped.
        QTest::newRow("at a cap") << QByteArray("b\nc\nd") << QByteArray("a\nb\nc")
                                  << QByteArray("a\n") << 1;
        QTest::newRow("cut at the bottom only")
            << QByteArray("a\nb\nc") << QByteArray("a") << QByteArray() << 2;
        QTest::newRow("only the top line kept")
            << QByteArray("c\nd\ne") << QByteArray("a\nb\nc") << QByteArray("a\nb\n") << 2;
        QTest::newRow("not at a line start")
            << QByteArray("bc") << QByteArray("abc") << QByteArray("-") << 0;
        // The old top line b matches only the start of bb, so a match must also end at a line's
        // end.
        QTest::newRow("top line longer below")
            << QByteArray("b\nc") << QByteArray("a\nbb\nc") << QByteArray("-") << 0;
        QTest::newRow("changed below")
            << QByteArray("b\nc") << QByteArray("a\nb\nd") << QByteArray("-") << 0;
        QTest::newRow("old top line gone")
            << QByteArray("b\nc") << QByteArray("a\nc") << QByteArray("-") << 0;
        QTest::newRow("from empty") << QByteArray() << QByteArray("a") << QByteArray("-") << 0;
        QTest::newRow("to empty") << QByteArray("a") << QByteArray() << QByteArray("-") << 0;
        // Keeping only the last x would fit too, with two lines added and one dropped; the reading
        // with one added and none dropped must win.
        QTest::newRow("repeated lines: the most kept")
            << QByteArray("x\nx") << QByteArray("x\nx\nx") << QByteArray("x\n") << 0;
        // Starting at the first t fails, since z follows it where the old board has a; the t at
        // byte 4 fits, with b dropped.
        QTest::newRow("the top line twice, the right one found")
            << QByteArray("t\na\nb") << QByteArray("t\nz\nt\na") << QByteArray("t\nz\n") << 1;
        // Qt's own hash of bytes ignores NUL bytes at their end: a longer match that is not one
        // must not hide the shorter one that is.
        QTest::newRow("lines that differ by NUL bytes at their end")
            << QByteArray("t\nt\0", 4) << QByteArray("n\nt\nt") << QByteArray("n\nt\n") << 1;
        QTest::newRow("multi-byte lines")
            << QByteArray("\xC3\xA9\n\xE2\x82\xAC") << QByteArray("\xF0\x9F\x98\x80\n\xC3\xA9")
            << QByteArray("\xF0\x9F\x98\x80\n") << 1;
    }

    void grown()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, now);
        QFETCH(QByteArray, added);
        QFETCH(int, dropped);
        // The offsets checked below refer to the decoded text but are applied to the raw rows, so
        // rows must use LF and have no final break.
        const auto b = decodeBoard(before), n = decodeBoard(now);
        QVERIFY(b && n);
        const auto change = grownOnTop(*b, *n);
        if (added == "-") {
            QVERIFY(!change);
            return;
        }
        QVERIFY(change);
        QCOMPARE(now.left(change->addedBytes), added);
        // Every added line brings its own break, so counting LF in the added bytes gives the
        // number of lines.
        QCOMPARE(change->addedLines, int(added.count('\n')));
        QCOMPARE(change->droppedLines, dropped);
        // What follows the added bytes must be exactly the kept start of the old board, which ties
        // both byte counts together.
        QCOMPARE(now.mid(change->addedBytes), before.left(change->keptBytes));
    }

    // Boards of a single empty line: nothing tells them from an empty board but the count.
    void grownFromEmptyLines()
    {
        const BoardText oneEmpty{QByteArray(), 1};
        const BoardText empty{QByteArray(), 0};
        // "a\n" with 2 lines is a above the old empty line: 1 line and 2 bytes added, and 0 bytes
        // kept although a line was.
        QCOMPARE(grownOnTop(oneEmpty, BoardText{"a\n", 2}), (BoardChange{1, 2, 0, 0}));
        QCOMPARE(grownOnTop(oneEmpty, oneEmpty), (BoardChange{0, 0, 0, 0}));
        QVERIFY(!grownOnTop(empty, BoardText{"a", 1}));
    }

    // Ten thousand lines of one text, at a cap: of all the readings, the one that keeps the
    // most of the old board.
    void repetitiveBoardAtItsCap()
    {
        QByteArray before;
        for (int i = 0; i < 10000; ++i)
            before += "same\n";
        // Without its final break the text has 9999 breaks for 10000 lines, as decoded boards do.
        before.chop(1);
        const BoardText b{before, 10000};
        // Cutting 5 bytes removes the last "\nsame", so 9999 old lines remain under the new one.
        // Every later line start would match as well, but would keep less.
        const BoardText n{"new\n" + before.left(before.size() - 5), 10000};
        const auto change = grownOnTop(b, n);
        QVERIFY(change);
        QCOMPARE(change->addedLines, 1);
        QCOMPARE(change->droppedLines, 1);
    }
};

QTEST_GUILESS_MAIN(TestBoardText)
#include "tst_boardtext.moc"
