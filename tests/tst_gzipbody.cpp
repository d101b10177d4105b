/*
 * Checks how a compressed HTTP body is read, in two parts: bodyCoding sorts a Content-Encoding
 * value into identity, gzip or unreadable, and gunzip and GzipDecoder turn gzip bytes back into
 * text. Each slot ending in _data fills a table, and Qt Test runs the slot of the same name once
 * per row. Good streams come from gzipped; the bad ones are mostly such a stream cut, extended or
 * altered at a chosen byte. The decoder must report a whole stream only when the last member ends
 * exactly where the input does.
 */
#include "gzip.h"
#include "server/gzipbody.h"

#include <QTest>

using namespace brevio;

// QFETCH and addColumn pass values through QVariant, which needs the enum registered as a
// metatype.
Q_DECLARE_METATYPE(BodyCoding)

namespace {

const QByteArray Board = "(09:00:00) ann: first\r\n(08:59:00) bob: second\r\n";

// The stream with the byte at `at` (counted from the end when negative) changed.
QByteArray flipped(QByteArray stream, qsizetype at)
{
    // With -1 the index becomes size - 1, the last byte; with -8 it is the first byte of the gzip
    // trailer.
    if (at < 0)
        at += stream.size();
    // XOR with a nonzero mask changes the byte whatever its value, so a row can't end up with an
    // intact stream. The parameter is a copy, so the caller's stream stays as it was.
    stream[at] = char(stream[at] ^ 0x55);
    return stream;
}

} // namespace

class TestGzipBody : public QObject
{
    Q_OBJECT

private slots:
    void coding_data()
    {
        QTest::addColumn<QByteArray>("contentEncoding");
        QTest::addColumn<BodyCoding>("coding");
        QTest::newRow("none") << QByteArray() << BodyCoding::Identity;
        QTest::newRow("identity") << QByteArray("identity") << BodyCoding::Identity;
        QTest::newRow("gzip") << QByteArray("gzip") << BodyCoding::Gzip;
        QTest::newRow("upper case, blanks") << QByteArray(" GZip ") << BodyCoding::Gzip;
        QTest::newRow("old name") << QByteArray("x-gzip") << BodyCoding::Gzip;
        // Identity and the empty item after the last comma add no coding, which leaves a single
        // gzip.
        QTest::newRow("with identity") << QByteArray("identity, gzip,") << BodyCoding::Gzip;
        QTest::newRow("deflate") << QByteArray("deflate") << BodyCoding::Unreadable;
        QTest::newRow("brotli") << QByteArray("br") << BodyCoding::Unreadable;
        QTest::newRow("zstd") << QByteArray("zstd") << BodyCoding::Unreadable;
        QTest::newRow("gzip, then brotli") << QByteArray("gzip, br") << BodyCoding::Unreadable;
        // Only one layer of gzip is accepted, though each item alone would be readable.
        QTest::newRow("gzip twice") << QByteArray("gzip,gzip") << BodyCoding::Unreadable;
        QTest::newRow("made up") << QByteArray("x-rot13") << BodyCoding::Unreadable;
    }

    void coding()
    {
        QFETCH(QByteArray, contentEncoding);
        QFETCH(BodyCoding, coding);
        QCOMPARE(bodyCoding(contentEncoding), coding);
    }

    void streams_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<bool>("whole");
        QTest::addColumn<QByteArray>("decoded");

        const QByteArray one = gzipped(Board);
        QTest::newRow("one member") << one << true << Board;
        QTest::newRow("two members") << one + gzipped("more\r\n") << true << Board + "more\r\n";
        QTest::newRow("an empty member") << gzipped({}) << true << QByteArray();
        QTest::newRow("a copy repeated") << gzipped(Board, 1000) << true << Board.repeated(1000);
        QTest::newRow("no bytes") << QByteArray() << false << QByteArray();
        // The trailer is 8 bytes, a CRC-32 and then the length, so here all the compressed data is
        // present and only the proof of it is missing.
        QTest::newRow("without its trailer") << one.chopped(8) << false << QByteArray();
        QTest::newRow("wrong checksum") << flipped(one, -8) << false << QByteArray();
        QTest::newRow("wrong length") << flipped(one, -1) << false << QByteArray();
        QTest::newRow("bytes after the end") << one + "junk" << false << QByteArray();
        QTest::newRow("zeros after the end") << one + QByteArray(8, '\0') << false << QByteArray();
        QTest::newRow("not compressed") << Board << false << QByteArray();
        // qCompress puts a 4-byte length before its zlib stream; mid(4) drops it, leaving valid
        // zlib data under the wrong header.
        QTest::newRow("zlib, not gzip") << qCompress(Board).mid(4) << false << QByteArray();
        // A gzip header without optional fields takes 10 bytes, so index 12 falls in the
        // compressed data.
        QTest::newRow("corrupt data") << flipped(one, 12) << false << QByteArray();
    }

    // Fed whole or a byte at a time, a stream decodes alike, and only one that ends whole
    // counts as a body.
    void streams()
    {
        QFETCH(QByteArray, stream);
        QFETCH(bool, whole);
        QFETCH(QByteArray, decoded);
        const auto once = gunzip(stream, 1 << 20);
        QCOMPARE(once.has_value(), whole);
        if (whole)
            QCOMPARE(*once, decoded);

        GzipDecoder decoder(1 << 20);
        QByteArray out;
        bool fed = true;
        for (qsizetype i = 0; i < stream.size() && fed; ++i)
            fed = decoder.feed(QByteArrayView(stream).sliced(i, 1), out);
        // The result of feed is not enough: the row without bytes never enters the loop and leaves
        // fed true, yet the stream has not ended.
        QCOMPARE(decoder.ended(), whole);
        if (whole)
            QCOMPARE(out, decoded);
    }

    // A body cut short anywhere, even inside the trailer, is never taken for a whole one.
    void everyCutIsCaught()
    {
        const QByteArray stream = gzipped(Board) + gzipped("second member\r\n");
        for (qsizetype cut = 0; cut < stream.size(); ++cut) {
            if (cut == gzipped(Board).size())
                continue; // between the members: a whole stream of one
            QVERIFY2(!gunzip(stream.left(cut), 1 << 20), qPrintable(QString::number(cut)));
        }
    }

    void limitOnTheDecodedSize_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<bool>("whole");
        // Board is 47 bytes, so this is 4,700,000; the limit is inclusive, and 4,699,999 must
        // already fail.
        const qint64 size = Board.size() * 100000;
        QTest::newRow("exactly the limit") << size << true;
        QTest::newRow("one byte past") << size - 1 << false;
        QTest::newRow("far past") << qint64(4096) << false;
    }

    void limitOnTheDecodedSize()
    {
        QFETCH(qint64, limit);
        QFETCH(bool, whole);
        const QByteArray bomb = gzipped(Board, 100000);
        GzipDecoder decoder(limit);
        QByteArray out;
        QCOMPARE(decoder.feed(bomb, out), whole);
        QCOMPARE(decoder.state(), whole ? GzipDecoder::State::Ended : GzipDecoder::State::TooLarge);
        // Holds for refused streams too: output stops at the limit instead of overshooting before
        // the check.
        QVERIFY(out.size() <= limit);
        if (!whole) {
            // Once stopped it decodes nothing more.
            const qsizetype at = out.size();
            QVERIFY(!decoder.feed(bomb, out));
            QCOMPARE(out.size(), at);
        }
    }
};

QTEST_GUILESS_MAIN(TestGzipBody)
#include "tst_gzipbody.moc"
