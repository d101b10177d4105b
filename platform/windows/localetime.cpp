#include "platform/localetime.h"

#include <windows.h>

namespace brevio {

TimeFormat systemTimeFormat()
{
    // The user's own settings (Region: the time separator and whether hours have a leading
    // zero), not a format pattern derived from them.
    TimeFormat format;
    wchar_t separator[8] = {};
    // The count includes the terminating zero: 2 is a separator of one character.
    if (GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_STIME, separator, 8) == 2)
        format.separator = QString::fromWCharArray(separator, 1);
    wchar_t leadingZero[4] = {};
    if (GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_ITLZERO, leadingZero, 4) > 0)
        format.hourLeadingZero = leadingZero[0] == L'1';
    return format;
}

} // namespace brevio
