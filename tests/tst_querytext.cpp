/*
 * Table-driven checks of the path that turns a name, a message and a clock time into the address
 * of a post. A time pattern becomes a TimeFormat, timeStamp renders the time with it, and
 * buildPostUrl joins that stamp and the encoded name and message to the base address.
 * EncodeQueryText is also checked alone, because it lets through bytes that the finished address
 * must carry escaped. Joining the board file's name to a base address and masking a password are
 * checked on fixed strings. The test functions share no state, so their order does not matter.
 */
#include "server/baseurl.h"
#include "server/encoding.h"
#include "server/posturl.h"
#include "server/timestamp.h"

#include <QTest>

using namespace brevio;

class TestQueryText : public QObject
{
    Q_OBJECT

private slots:
    void encode_data()
    {
        QTest::addColumn<QByteArray>("in");
        QTest::addColumn<QByteArray>("out");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("a b&c") << QByteArray("a b&c") << QByteArray("a%20b%26c");
        QTest::newRow("50%") << QByteArray("50%") << QByteArray("50%25");
        // A percent sign is escaped even where it already starts an escape: % becomes %25 and the
        // 20 follows, giving %2520. Decoding once then gives back the text as it was typed.
        QTest::newRow("%20") << QByteArray("%20") << QByteArray("%2520");
        QTest::newRow("x<y>z") << QByteArray("x<y>z") << QByteArray("x<y>z");
        QTest::newRow("non-ascii letter") << QByteArray("\xC3\xA9") << QByteArray("\xC3\xA9");
        // Control and high bytes pass unchanged at this stage. They are escaped while the whole
        // address is built: in postUrl_data a tab ends up as %09.
        QTest::newRow("unreserved and others pass") << QByteArray("azAZ09-._~<>\\^`{|}\t\x7F\xFF")
                                                    << QByteArray("azAZ09-._~<>\\^`{|}\t\x7F\xFF");
        const char *table[][2] = {
            {" ", "%20"}, {"!", "%21"}, {"\"", "%22"}, {"#", "%23"}, {"$", "%24"}, {"%", "%25"},
            {"&", "%26"}, {"'", "%27"}, {"(", "%28"},  {")", "%29"}, {"*", "%2A"}, {"+", "%2B"},
            {",", "%2C"}, {"/", "%2F"}, {":", "%3A"},  {";", "%3B"}, {"=", "%3D"}, {"?", "%3F"},
            {"@", "%40"}, {"[", "%5B"}, {"]", "%5D"}};
        for (const auto &row : table)
            QTest::newRow(row[0]) << QByteArray(row[0]) << QByteArray(row[1]);
    }

    void encode()
    {
        QFETCH(QByteArray, in);
        QFETCH(QByteArray, out);
        QCOMPARE(EncodeQueryText(in), out);
    }

    void everyOtherByteUnchanged()
    {
        // The same 21 characters as in the table of encode_data. A character newly escaped must
        // join both lists, or the loop below still expects it back unchanged.
        const QByteArray escaped(" !\"#$%&'()*+,/:;=?@[]");
        for (int b = 0; b < 256; ++b) {
            // The explicit length keeps b = 0 a one-byte array holding NUL, not an empty one.
            const QByteArray one(1, char(b));
            if (!escaped.contains(char(b)))
                QCOMPARE(EncodeQueryText(one), one);
        }
    }

    void timeFormat_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("separator");
        QTest::addColumn<bool>("leadingZero");
        QTest::newRow("H:mm:ss") << "H:mm:ss"
                                 << ":" << false;
        QTest::newRow("HH:mm:ss") << "HH:mm:ss"
                                  << ":" << true;
        QTest::newRow("h:mm:ss AP") << "h:mm:ss AP"
                                    << ":" << false;
        QTest::newRow("HH.mm.ss t") << "HH.mm.ss t"
                                    << "." << true;
        // The quoted text between hour and minute is three characters long (space, h, space), so
        // it is not taken and the colon stands in. In the next row it is the single character h,
        // which is kept.
        QTest::newRow("quoted long separator") << "H' h 'mm' min'"
                                               << ":" << false;
        QTest::newRow("quoted single") << "HH'h'mm"
                                       << "h" << true;
        // Without an hour field there is no doubled H to ask for a leading zero, so the flag is
        // false.
        QTest::newRow("no hour") << "mm:ss"
                                 << ":" << false;
    }

    void timeFormat()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, separator);
        QFETCH(bool, leadingZero);
        const TimeFormat f = TimeFormat::fromPattern(pattern);
        QCOMPARE(f.separator, separator);
        QCOMPARE(f.hourLeadingZero, leadingZero);
    }

    void postUrl_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QTime>("time");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("url");
        const QByteArray b = "http://h/b/";
        // A one-digit hour makes H and HH differ, 9 against 09, while minutes and seconds have two
        // digits either way. The stamp's own parentheses and colons stay raw; EncodeQueryText
        // would have made them %28, %29 and %3A.
        QTest::newRow("no leading zero, colon")
            << "H:mm:ss" << QTime(9, 5, 7) << QByteArray("u1") << QByteArray("hi you")
            << b + "pager.php?name=(9:05:07)%20u1&text=hi%20you";
        QTest::newRow("leading zero")
            << "HH:mm:ss" << QTime(9, 5, 7) << QByteArray("u1") << QByteArray("x")
            << b + "pager.php?name=(09:05:07)%20u1&text=x";
        QTest::newRow("dot separator")
            << "HH.mm.ss" << QTime(23, 0, 59) << QByteArray("u1") << QByteArray("x")
            << b + "pager.php?name=(23.00.59)%20u1&text=x";
        QTest::newRow("long separator falls back to colon")
            << "H' h 'mm" << QTime(0, 1, 2) << QByteArray("u1") << QByteArray("x")
            << b + "pager.php?name=(0:01:02)%20u1&text=x";
        // A raw & in the name or message would start another parameter. Escaped as %26, it leaves
        // the query with just name and text.
        QTest::newRow("reserved characters stay one value")
            << "H:mm:ss" << QTime(12, 0, 0) << QByteArray("a&b") << QByteArray("a b&c=d")
            << b + "pager.php?name=(12:00:00)%20a%26b&text=a%20b%26c%3Dd";
        // On the wire nothing may split or extend the request line.
        QTest::newRow("tab and non-ascii are escaped on the wire")
            << "H:mm:ss" << QTime(1, 2, 3) << QByteArray("a\tb") << QByteArray("gr\xC3\xBC\xC3\x9F")
            << b + "pager.php?name=(1:02:03)%20a%09b&text=gr%C3%BC%C3%9F";
        // A raw CR LF would end the request line, and the rest of the message would be read as a
        // header.
        QTest::newRow("line ends cannot forge headers")
            << "H:mm:ss" << QTime(1, 2, 3) << QByteArray("n") << QByteArray("x\r\nHost: evil")
            << b + "pager.php?name=(1:02:03)%20n&text=x%0D%0AHost%3A%20evil";
        // EncodeQueryText escapes just the double quote here and passes the others on. The later
        // step must leave existing percent signs alone, or %22 would turn into %2522.
        QTest::newRow("characters a url may not hold")
            << "H:mm:ss" << QTime(1, 2, 3) << QByteArray("n") << QByteArray("<>\\^`{|}\"")
            << b + "pager.php?name=(1:02:03)%20n&text=%3C%3E%5C%5E%60%7B%7C%7D%22";
    }

    void postUrl()
    {
        QFETCH(QString, pattern);
        QFETCH(QTime, time);
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, url);
        const QString stamp = timeStamp(time, TimeFormat::fromPattern(pattern));
        // The base address repeats b from postUrl_data; the two must stay equal.
        const QByteArray built = buildPostUrl("http://h/b/", stamp, name, message);
        QCOMPARE(built, url);
        QVERIFY(isWireSafe(built));
    }

    // The base address has to bring its own final slash: without it, b and pager.txt run together
    // as bpager.txt.
    void boardUrlAppendsWithoutSeparator()
    {
        QCOMPARE(boardUrl("http://h/b/"), QByteArray("http://h/b/pager.txt"));
        QCOMPARE(boardUrl("http://h/b"), QByteArray("http://h/bpager.txt"));
        QCOMPARE(boardUrl(""), QByteArray("pager.txt"));
    }

    void masked_data()
    {
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<QByteArray>("shown");
        QTest::newRow("plain") << QByteArray("http://h/b/") << QByteArray("http://h/b/");
        QTest::newRow("password") << QByteArray("http://ann:secret@h:8/b/")
                                  << QByteArray("http://ann:***@h:8/b/");
        QTest::newRow("user only") << QByteArray("http://ann@h/") << QByteArray("http://ann@h/");
        // The password runs to the last @ before the path. Stopping at the first one would leave
        // ss@h in view.
        QTest::newRow("@ in the password")
            << QByteArray("http://ann:p@ss@h/b/") << QByteArray("http://ann:***@h/b/");
        // Once the path has begun, a colon and an @ no longer mark a password, so nothing is
        // masked.
        QTest::newRow("@ in the path only")
            << QByteArray("http://h/x:y@z/") << QByteArray("http://h/x:y@z/");
        QTest::newRow("port, no user") << QByteArray("http://h:80/") << QByteArray("http://h:80/");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("no scheme") << QByteArray("ann:pw@h/") << QByteArray("ann:***@h/");
        // An empty password gets the same three asterisks as a filled one, so the shown text does
        // not tell them apart.
        QTest::newRow("empty password")
            << QByteArray("http://ann:@h/") << QByteArray("http://ann:***@h/");
    }

    void masked()
    {
        QFETCH(QByteArray, url);
        QFETCH(QByteArray, shown);
        QCOMPARE(maskedUrl(url), shown);
    }
};

// A QCoreApplication is enough for these checks, so they run without a display.
QTEST_GUILESS_MAIN(TestQueryText)
#include "tst_querytext.moc"
