#include "server/boardtext.h"

#include <QTest>

using namespace brevio;

class TestBoardText : public QObject
{
    Q_OBJECT

private slots:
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
        QTest::newRow("stray continuation") << QByteArray("a\x80"
                                                          "b")
                                            << false;
        QTest::newRow("truncated at end") << QByteArray("a\xE2\x82") << false;
        QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << false;
        QTest::newRow("overlong three-byte") << QByteArray("\xE0\x80\xAF") << false;
        QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << false;
        QTest::newRow("above U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << false;
        QTest::newRow("five-byte lead") << QByteArray("\xF8\x88\x80\x80\x80") << false;
        QTest::newRow("nul is valid") << QByteArray("a\0b", 3) << true;
        // Validators skip ASCII a word at a time: faults just past a long run, and sequences
        // that straddle a word, must still be seen.
        QTest::newRow("invalid after a long ascii run") << QByteArray(17, 'a') + "\xFF" << false;
        QTest::newRow("truncated after a long ascii run")
            << QByteArray(16, 'a') + "\xE2\x82" << false;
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

    void added_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("now");
        QTest::addColumn<QByteArray>("added"); // "-" for none
        QTest::newRow("one on top")
            << QByteArray("b\nc") << QByteArray("a\nb\nc") << QByteArray("a");
        QTest::newRow("two on top")
            << QByteArray("c") << QByteArray("a\nb\nc") << QByteArray("a\nb");
        QTest::newRow("empty line on top")
            << QByteArray("c") << QByteArray("\nc") << QByteArray("");
        QTest::newRow("unchanged") << QByteArray("a") << QByteArray("a") << QByteArray("-");
        QTest::newRow("not at a line start")
            << QByteArray("bc") << QByteArray("abc") << QByteArray("-");
        QTest::newRow("changed below")
            << QByteArray("b\nc") << QByteArray("a\nb\nd") << QByteArray("-");
        QTest::newRow("from empty") << QByteArray() << QByteArray("a") << QByteArray("-");
    }

    void added()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, now);
        QFETCH(QByteArray, added);
        const auto result = addedOnTop(before, now);
        if (added == "-") {
            QVERIFY(!result);
        } else {
            QVERIFY(result);
            QCOMPARE(*result, added);
        }
    }
};

QTEST_GUILESS_MAIN(TestBoardText)
#include "tst_boardtext.moc"
