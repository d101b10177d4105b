/*
 * Checks the settings text and its file from both ends: bytes are parsed into a Settings, a
 * Settings is formatted into bytes, and both are then done through a real brevio.cfg. The text is
 * a name line, a URL line and a count; either of the first two may be missing or empty, and the
 * count is then 0. Bad numbers and failed file access arrive as IoError with an exact message,
 * while a missing file is only a false return. The file tests each work in a WorkingDirectory of
 * their own and share no state, so they need no order.
 */
#include "settings/settingsfile.h"
#include "testdir.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <cerrno>
#include <cstring>

using brevio::IoError;
using brevio::Settings;

// QtTest runs the private slots it finds through the meta-object. A slot ending in _data is not a
// test itself: it fills the table for the slot of the same name, which then runs once per row.
class TestSettingsFile : public QObject
{
    Q_OBJECT

private slots:
    void parse_data()
    {
        // Each row must stream its values in the order of these columns and with exactly these
        // types; parse() fetches them by the same names.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<int>("count");

        const QByteArray u = "http://h/b/";
        QTest::newRow("crlf") << QByteArray("ann\r\nhttp://h/b/\r\n12\r\n") << QByteArray("ann")
                              << u << 12;
        QTest::newRow("lf only") << QByteArray("ann\nhttp://h/b/\n12\n") << QByteArray("ann") << u
                                 << 12;
        QTest::newRow("cr only") << QByteArray("ann\rhttp://h/b/\r12\r") << QByteArray("ann") << u
                                 << 12;
        // The first CR ends the name by itself, and CR LF then ends an empty URL line. Were CR CR
        // LF taken as one line end, 12 would become the URL.
        QTest::newRow("cr cr lf: empty second line")
            << QByteArray("ann\r\r\n12") << QByteArray("ann") << QByteArray() << 12;
        QTest::newRow("two lines")
            << QByteArray("ann\r\nhttp://h/b/\r\n") << QByteArray("ann") << u << 0;
        QTest::newRow("no final line end")
            << QByteArray("ann\nhttp://h/b/\n-3") << QByteArray("ann") << u << -3;
        QTest::newRow("between blanks")
            << QByteArray("a\nb\n  \t7  \r\n") << QByteArray("a") << QByteArray("b") << 7;
        QTest::newRow("empty first line")
            << QByteArray("\r\nb\r\n1\r\n") << QByteArray() << QByteArray("b") << 1;
        // Missing lines are no error: texts come back empty and the count 0.
        QTest::newRow("empty file") << QByteArray() << QByteArray() << QByteArray() << 0;
        QTest::newRow("one line") << QByteArray("ann") << QByteArray("ann") << QByteArray() << 0;
        QTest::newRow("blanks after second line")
            << QByteArray("a\nb\n   \r\n \t \r\n") << QByteArray("a") << QByteArray("b") << 0;
        // The search for the count crosses line ends: after a and b, an empty line and a line of
        // blanks are passed over before 42 is found.
        QTest::newRow("number on fourth line")
            << QByteArray("a\nb\n\r\n  \r\n42\r\n") << QByteArray("a") << QByteArray("b") << 42;
        // Bytes 1 and 2 before the number are passed over like blanks, unlike 0x1A, which ends the
        // text in the rows below.
        QTest::newRow("control bytes skipped")
            << QByteArray("a\nb\n\x01\x02 5") << QByteArray("a") << QByteArray("b") << 5;
        // A blank ends the number, so the rest may be anything; with no blank between, as in 7x,
        // the number is invalid.
        QTest::newRow("rest of line ignored")
            << QByteArray("a\nb\n9 apples\r\nmore\r\n") << QByteArray("a") << QByteArray("b") << 9;
        // The prefix picks the base: $, x, X, 0x and 0X mean 16, % means 2 and & means 8. So $1F
        // is 16 + 15 = 31, %101 is 4 + 1 = 5 and &17 is 8 + 7 = 15. A sign stands before the
        // prefix: -$10 is -16.
        QTest::newRow("dollar hex")
            << QByteArray("a\nb\n$1F\n") << QByteArray("a") << QByteArray("b") << 31;
        QTest::newRow("x hex") << QByteArray("a\nb\nx1f") << QByteArray("a") << QByteArray("b")
                               << 31;
        QTest::newRow("X hex") << QByteArray("a\nb\nXff") << QByteArray("a") << QByteArray("b")
                               << 255;
        QTest::newRow("0x hex") << QByteArray("a\nb\n0x10") << QByteArray("a") << QByteArray("b")
                                << 16;
        QTest::newRow("0X hex") << QByteArray("a\nb\n0X10") << QByteArray("a") << QByteArray("b")
                                << 16;
        QTest::newRow("binary") << QByteArray("a\nb\n%101") << QByteArray("a") << QByteArray("b")
                                << 5;
        QTest::newRow("octal") << QByteArray("a\nb\n&17") << QByteArray("a") << QByteArray("b")
                               << 15;
        // Hex may fill all 32 bits and is then read as a signed pattern, so $FFFFFFFF is -1.
        // Decimal gets no such wrap: 2147483648 is an error in invalidNumber().
        QTest::newRow("hex two's complement")
            << QByteArray("a\nb\n$FFFFFFFF") << QByteArray("a") << QByteArray("b") << -1;
        QTest::newRow("negative hex")
            << QByteArray("a\nb\n-$10") << QByteArray("a") << QByteArray("b") << -16;
        QTest::newRow("plus sign")
            << QByteArray("a\nb\n+8") << QByteArray("a") << QByteArray("b") << 8;
        QTest::newRow("int max") << QByteArray("a\nb\n2147483647") << QByteArray("a")
                                 << QByteArray("b") << 2147483647;
        // Written as a subtraction because 2147483648 does not fit an int, and the column takes
        // only an int.
        QTest::newRow("int min") << QByteArray("a\nb\n-2147483648") << QByteArray("a")
                                 << QByteArray("b") << int(-2147483647 - 1);
        // The lengths 11, 3 and 1 are given because a QByteArray made from a bare literal stops at
        // the first NUL. In the texts NUL is kept; after the 5 it ends the number.
        QTest::newRow("nul bytes are text") << QByteArray("a\0n\r\n\0\r\n5\0\0", 11)
                                            << QByteArray("a\0n", 3) << QByteArray("\0", 1) << 5;
        QTest::newRow("leading zeros")
            << QByteArray("a\nb\n007") << QByteArray("a") << QByteArray("b") << 7;
        QTest::newRow("ctrl-z ends the file")
            << QByteArray("a\nb\x1A\n5\n") << QByteArray("a") << QByteArray("b") << 0;
        // The literal is split because a hex escape takes in every hex digit that follows:
        // unsplit, abc would become part of the escape. Nothing after 0x1A is looked at, so the
        // letters raise no error and the count is 0.
        QTest::newRow("ctrl-z hides a bad number") << QByteArray("a\nb\n\x1A"
                                                                 "abc")
                                                   << QByteArray("a") << QByteArray("b") << 0;
        QTest::newRow("ctrl-z cuts the number") << QByteArray("a\nb\n12\x1A"
                                                              "3")
                                                << QByteArray("a") << QByteArray("b") << 12;
        QTest::newRow("ctrl-z in the first line")
            << QByteArray("an\x1An\nb\n5") << QByteArray("an") << QByteArray() << 0;
        QTest::newRow("utf-8 name kept as bytes")
            << QByteArray("J\xC3\xB6rg\r\nu\r\n1\r\n") << QByteArray("J\xC3\xB6rg")
            << QByteArray("u") << 1;
        // The number is 256 digits long: 254 zeros, then 7, then 8. The first 255 end with the 7,
        // so the result is 7 and not 78.
        QTest::newRow("255 digits taken, rest of line skipped")
            << QByteArray("a\nb\n") + QByteArray(254, '0') + "78" << QByteArray("a")
            << QByteArray("b") << 7;
    }

    void parse()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, url);
        QFETCH(int, count);
        const Settings s = brevio::parseSettings(bytes);
        QCOMPARE(s.userName, name);
        QCOMPARE(s.serverUrl, url);
        QCOMPARE(s.lineCount, count);
    }

    void invalidNumber_data()
    {
        QTest::addColumn<QByteArray>("third");
        QTest::newRow("letters") << QByteArray("abc");
        QTest::newRow("7x") << QByteArray("7x");
        QTest::newRow("just above int max") << QByteArray("2147483648");
        QTest::newRow("just below int min") << QByteArray("-2147483649");
        // One more than $FFFFFFFF, the largest hex value accepted in parse_data().
        QTest::newRow("hex above 32 bits") << QByteArray("$100000000");
        QTest::newRow("lone sign") << QByteArray("-");
        QTest::newRow("lone prefix") << QByteArray("$");
        // The leading 0 is part of the prefix here and does not count as a number by itself.
        QTest::newRow("lone 0x") << QByteArray("0x");
        QTest::newRow("binary digit 2") << QByteArray("%102");
        QTest::newRow("octal digit 8") << QByteArray("&8");
        QTest::newRow("double sign") << QByteArray("--1");
        QTest::newRow("byte above 0x7F") << QByteArray("1\xC3\xA9");
    }

    void invalidNumber()
    {
        QFETCH(QByteArray, third);
        try {
            // The bad number sits on a well-formed third line, so only the number can cause the
            // error. Should parsing succeed, QFAIL ends the row as failed.
            brevio::parseSettings("a\r\nb\r\n" + third + "\r\n");
            QFAIL("no error for an invalid number");
        } catch (const IoError &e) {
            QCOMPARE(e.message(), QStringLiteral("Invalid input"));
        }
    }

    void format_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("zero") << 0 << QByteArray("n\r\nhttp://h/\r\n0\r\n");
        QTest::newRow("minus one") << -1 << QByteArray("n\r\nhttp://h/\r\n-1\r\n");
        QTest::newRow("int min") << int(-2147483647 - 1)
                                 << QByteArray("n\r\nhttp://h/\r\n-2147483648\r\n");
        QTest::newRow("int max") << 2147483647 << QByteArray("n\r\nhttp://h/\r\n2147483647\r\n");
    }

    void format()
    {
        QFETCH(int, count);
        QFETCH(QByteArray, bytes);
        QCOMPARE(brevio::formatSettings({"n", "http://h/", count}), bytes);
    }

    void formatKeepsEveryLineWhole_data()
    {
        QTest::addColumn<Settings>("settings");
        QTest::addColumn<Settings>("readBack");
        QTest::newRow("line feed in the name")
            << Settings{"a\nb", "http://h/", 3} << Settings{"a b", "http://h/", 3};
        // The space at the end must survive reading too: texts are not trimmed, though blanks
        // around the count are.
        QTest::newRow("carriage return in the url")
            << Settings{"n", "http://h/\r", 3} << Settings{"n", "http://h/ ", 3};
        QTest::newRow("ctrl-z in the name would end the file") << Settings{"a\x1A"
                                                                           "b",
                                                                           "http://h/", 3}
                                                               << Settings{"a b", "http://h/", 3};
        QTest::newRow("nul and tab are kept") << Settings{QByteArray("a\0\tb", 4), "http://h/", 3}
                                              << Settings{QByteArray("a\0\tb", 4), "http://h/", 3};
    }

    // Compares after a full trip through formatSettings() and parseSettings(), so the two have to
    // agree on what ends a line.
    void formatKeepsEveryLineWhole()
    {
        QFETCH(Settings, settings);
        QFETCH(Settings, readBack);
        QCOMPARE(brevio::parseSettings(brevio::formatSettings(settings)), readBack);
    }

    void roundTripThroughFile()
    {
        WorkingDirectory dir;
        const Settings written{"J\xC3\xB6rg", "http://ann:pw@h/b/", 4711};
        brevio::writeSettingsFile("brevio.cfg", written);
        // The bytes on disk are checked apart from the reading, since a mistake made alike in
        // writing and reading would cancel out. The relative name and dir.file() must mean the
        // same file, so dir has to outlive both calls.
        QCOMPARE(fileBytes(dir.file("brevio.cfg")),
                 QByteArray("J\xC3\xB6rg\r\nhttp://ann:pw@h/b/\r\n4711\r\n"));
        Settings read;
        QVERIFY(brevio::readSettingsFile("brevio.cfg", read));
        QCOMPARE(read, written);
        // Exactly one entry: writing may leave no helper file beside the settings.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"brevio.cfg"});
    }

    void missingFileIsNotAnError()
    {
        WorkingDirectory dir;
        // Filled beforehand so that the test can tell an untouched Settings from one reset to
        // defaults.
        Settings s{"keep", "keep", 3};
        QVERIFY(!brevio::readSettingsFile("brevio.cfg", s));
        QCOMPARE(s.userName, QByteArray("keep"));
        QVERIFY(!brevio::settingsFileReadable("brevio.cfg"));
    }

    void directoryInPlaceOfTheFile()
    {
        WorkingDirectory dir;
        QVERIFY(QDir(dir.path()).mkdir("brevio.cfg"));
        // Reading and writing must both report this same text. The folder is put in native
        // separators because the message shows it that way.
        const QString expected = QStringLiteral("brevio.cfg in %1: %2")
                                     .arg(QDir::toNativeSeparators(QDir::currentPath()),
                                          QString::fromLocal8Bit(strerror(EISDIR)));
        Settings s;
        try {
            brevio::readSettingsFile("brevio.cfg", s);
            QFAIL("reading a folder succeeded");
        } catch (const IoError &e) {
            QCOMPARE(e.message(), expected);
        }
        try {
            brevio::writeSettingsFile("brevio.cfg", s);
            QFAIL("writing over a folder succeeded");
        } catch (const IoError &e) {
            QCOMPARE(e.message(), expected);
        }
        // The failed write must not have replaced the folder with a file.
        QVERIFY(QFileInfo(dir.file("brevio.cfg")).isDir());
    }

    void hugeFileReadsOnlyWhatItNeeds()
    {
        WorkingDirectory dir;
        QFile f(dir.file("brevio.cfg"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("a\r\nb\r\n5\r\n");
        // The three values lie in the first 9 bytes; the NUL bytes up to 100 MiB must neither
        // change the count nor raise an error.
        f.resize(100 * 1024 * 1024); // the rest reads as NUL bytes
        f.close();
        Settings s;
        QVERIFY(brevio::readSettingsFile("brevio.cfg", s));
        // The extra parentheses are needed: the preprocessor would otherwise split the macro's
        // arguments at the commas inside the braces.
        QCOMPARE(s, (Settings{"a", "b", 5}));
    }

    // A file the user made read-only stays as it is, and the write fails with the system's
    // reason, the file and its folder named so the user knows what to fix.
    void writeProtectedFileStaysUnchanged()
    {
        WorkingDirectory dir;
        const QByteArray old("old\r\nhttp://old/\r\n3\r\n");
        // Declared after dir and outside the inner block, so it is destroyed before the folder
        // object and after the user switch has ended.
        WriteProtectedFile file(dir.path(), dir.file("brevio.cfg"), old);
        {
            // Root may write to a file whatever its permission bits say, so the refusal can only
            // be seen as an ordinary user. The block ends the switch before the results are
            // checked.
            AsOrdinaryUser user;
            // Asked while the switch is in force, since the answer depends on who is asking;
            // without a refusal there is nothing to test.
            if (!file.refusesWrites())
                QSKIP("a read-only file is no obstacle to this user here (Wine run as root)");
            Settings s;
            // Reading must still work, which shows that the error below comes from writing alone.
            QVERIFY(brevio::readSettingsFile("brevio.cfg", s));
            try {
                brevio::writeSettingsFile("brevio.cfg", {"new", "http://new/", 9});
                QFAIL("writing a write-protected file succeeded");
            } catch (const IoError &e) {
                QCOMPARE(e.message(),
                         QStringLiteral("brevio.cfg in %1: %2")
                             .arg(QDir::toNativeSeparators(QDir::currentPath()), file.denied));
            }
        }
        QCOMPARE(fileBytes(dir.file("brevio.cfg")), old);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"brevio.cfg"});
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because a class with Q_OBJECT is defined in this source file itself.
QTEST_GUILESS_MAIN(TestSettingsFile)
#include "tst_settingsfile.moc"
