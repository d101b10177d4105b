#pragma once

#include <QProcess>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

// A network namespace of the test's own, entered by the calling thread for the object's life:
// what the test starts meanwhile has a loopback of its own, where a server may take a fixed
// port (the program's built-in default, 8040) without meeting anything else on the machine.
// X11 still reaches the display through its socket file. Needs root (CAP_SYS_ADMIN).
class NetworkNamespace
{
public:
    NetworkNamespace()
    {
        saved_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (saved_ < 0 || ::unshare(CLONE_NEWNET) != 0)
            return;
        entered_ = QProcess::execute("ip", {"link", "set", "lo", "up"}) == 0;
    }
    ~NetworkNamespace()
    {
        if (saved_ >= 0) {
            // Processes started inside keep the namespace alive until they end.
            (void)::setns(saved_, CLONE_NEWNET);
            ::close(saved_);
        }
    }
    NetworkNamespace(const NetworkNamespace &) = delete;
    NetworkNamespace &operator=(const NetworkNamespace &) = delete;

    bool entered() const { return entered_; }

private:
    int saved_ = -1;
    bool entered_ = false;
};
