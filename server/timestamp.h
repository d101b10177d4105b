#pragma once

#include <QString>
#include <QTime>

namespace brevio {

// How the user's locale writes a time: only the two traits the post's time stamp borrows.
struct TimeFormat
{
    QString separator = QStringLiteral(":");
    bool hourLeadingZero = false;

    // From a QLocale time format such as "HH:mm:ss" or "H.mm.ss t". A separator that is not a
    // single character falls back to ":".
    static TimeFormat fromPattern(const QString &pattern);
};

// Hours on the 24-hour clock, two-digit minutes and seconds: "9:05:07" or "09:05:07".
QString timeStamp(const QTime &time, const TimeFormat &format);

} // namespace brevio
