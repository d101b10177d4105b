#pragma once

#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <grp.h>
#include <unistd.h>
#endif

// A process of a test that becomes another user for the rest of its life: "nobody", which only
// root can become. A test on Windows cannot make a second user: there it never can.
inline bool mayBecomeAnotherUser()
{
#ifdef Q_OS_UNIX
    return ::geteuid() == 0;
#else
    return false;
#endif
}

inline bool becomeAnotherUser()
{
#ifdef Q_OS_UNIX
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
#else
    return false;
#endif
}
