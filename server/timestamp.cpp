#include "server/timestamp.h"

#include <algorithm>

namespace brevio {

TimeFormat TimeFormat::fromPattern(const QString &pattern)
{
    TimeFormat format;
    // A plain search: a regular expression here, read once at start, would page in the whole
    // regular expression engine for the rest of the run.
    const auto isHour = [](QChar c) { return c == u'h' || c == u'H'; };
    const qsizetype hour = std::find_if(pattern.begin(), pattern.end(), isHour) - pattern.begin();
    if (hour == pattern.size())
        return format;
    qsizetype i = hour;
    while (i < pattern.size() && isHour(pattern[i]))
        ++i;
    format.hourLeadingZero = i - hour >= 2;
    const qsizetype minute = pattern.indexOf(u'm', i);
    if (minute < 0)
        return format;
    QString between = pattern.mid(i, minute - i);
    between.remove(u'\'');
    if (between.size() == 1)
        format.separator = between;
    return format;
}

QString timeStamp(const QTime &time, const TimeFormat &format)
{
    const QString hour = format.hourLeadingZero
                             ? QStringLiteral("%1").arg(time.hour(), 2, 10, QLatin1Char('0'))
                             : QString::number(time.hour());
    return hour + format.separator +
           QStringLiteral("%1").arg(time.minute(), 2, 10, QLatin1Char('0')) + format.separator +
           QStringLiteral("%1").arg(time.second(), 2, 10, QLatin1Char('0'));
}

} // namespace brevio
