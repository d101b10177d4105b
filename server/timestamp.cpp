/*
 * Takes the separator and hour padding from a locale's time pattern, then writes times with them;
 * a trait the pattern does not settle keeps its default.
 */
#include "server/timestamp.h"

#include <QRegularExpression>

namespace brevio {

TimeFormat TimeFormat::fromPattern(const QString &pattern)
{
    TimeFormat format;
    const qsizetype hour = pattern.indexOf(QRegularExpression(QStringLiteral("[hH]")));
    if (hour < 0)
        return format;
    qsizetype i = hour;
    while (i < pattern.size() && (pattern[i] == u'h' || pattern[i] == u'H'))
        ++i;
    // "HH:mm" gives a run of two and pads the hour; "H.mm" gives one and does not.
    format.hourLeadingZero = i - hour >= 2;
    const qsizetype minute = pattern.indexOf(u'm', i);
    if (minute < 0)
        return format;
    QString between = pattern.mid(i, minute - i);
    // Quotes only mark literal text: "H'h'mm" leaves "h", a single character, as the separator.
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
