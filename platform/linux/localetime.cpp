#include "platform/localetime.h"

#include <QLocale>

namespace brevio {

TimeFormat systemTimeFormat()
{
    // Qt reads the locale from LC_TIME and friends; its long time format holds both traits.
    return TimeFormat::fromPattern(QLocale::system().timeFormat(QLocale::LongFormat));
}

} // namespace brevio
