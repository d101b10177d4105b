// The time stamp's two traits from the user's own Windows settings (Region: the time separator
// and whether hours have a leading zero), read when asked. The user's long time format is set
// for the test as the Region settings set it, and put back after.
#include "platform/localetime.h"

#include <QTest>

#include <windows.h>

using brevio::TimeFormat;

class TestLocaleTime : public QObject
{
    Q_OBJECT

private:
    static QString get(LCTYPE type)
    {
        wchar_t value[80] = {};
        const int n = GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, type, value, 80);
        return n > 0 ? QString::fromWCharArray(value, n - 1) : QString();
    }
    static bool set(LCTYPE type, const QString &value)
    {
        return SetLocaleInfoW(LOCALE_USER_DEFAULT, type, reinterpret_cast<LPCWSTR>(value.utf16()));
    }

    QString savedFormat_;

private slots:
    void initTestCase() { savedFormat_ = get(LOCALE_STIMEFORMAT); }
    void cleanupTestCase() { set(LOCALE_STIMEFORMAT, savedFormat_); }

    void fromTheUsersSettings_data()
    {
        QTest::addColumn<QString>("timeFormat"); // as the Region settings write it
        QTest::addColumn<QString>("separator");
        QTest::addColumn<bool>("leadingZero");
        QTest::addColumn<QString>("stamp"); // of 9:05:07
        QTest::newRow("English (United States)") << "h:mm:ss tt"
                                                 << ":" << false << "9:05:07";
        QTest::newRow("Finnish") << "H.mm.ss"
                                 << "." << false << "9.05.07";
        QTest::newRow("German") << "HH:mm:ss"
                                << ":" << true << "09:05:07";
        QTest::newRow("a separator of two characters") << "HH' h 'mm' min 'ss"
                                                       << ":" << true << "09:05:07";
    }

    void fromTheUsersSettings()
    {
        QFETCH(QString, timeFormat);
        QFETCH(QString, separator);
        QFETCH(bool, leadingZero);
        QFETCH(QString, stamp);
        QVERIFY(set(LOCALE_STIMEFORMAT, timeFormat));
        const TimeFormat format = brevio::systemTimeFormat();
        QCOMPARE(format.separator, separator);
        QCOMPARE(format.hourLeadingZero, leadingZero);
        QCOMPARE(brevio::timeStamp(QTime(9, 5, 7), format), stamp);
    }
};

QTEST_GUILESS_MAIN(TestLocaleTime)
#include "tst_localetime.moc"
