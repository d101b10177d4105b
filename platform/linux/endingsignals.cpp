// SIGTERM (the session, systemd), SIGHUP (the terminal or the session's leader gone) and SIGINT
// (Ctrl-C). The handler only writes the signal's number into a pipe that the event loop
// watches; everything else happens there.
#include "platform/endingsignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace brevio {

namespace {

constexpr int Signals[] = {SIGTERM, SIGHUP, SIGINT};

// Written by the handler, read by the event loop. Both ends are non-blocking: a handler must
// never wait, and a burst of signals that fills the pipe has said all it needs to.
int signalPipe[2] = {-1, -1};

extern "C" void onEndingSignal(int number)
{
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

class EndingSignals : public QObject
{
public:
    explicit EndingSignals(std::function<void()> end) : end_(std::move(end))
    {
        if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            std::perror("brevio: the session's end cannot be watched");
            return;
        }
        notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this] {
            unsigned char bytes[16];
            while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
            }
            end_();
        });
        struct sigaction action
        {
        };
        action.sa_handler = onEndingSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int number : Signals) {
            struct sigaction before
            {
            };
            // A signal ignored when we were started (nohup, a background job's SIGINT) stays
            // ignored: whoever started us asked for that.
            if (::sigaction(number, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
                ::sigaction(number, &action, nullptr);
        }
    }

    ~EndingSignals() override
    {
        struct sigaction action
        {
        };
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        for (int number : Signals) {
            struct sigaction now
            {
            };
            if (::sigaction(number, nullptr, &now) == 0 && now.sa_handler == onEndingSignal)
                ::sigaction(number, &action, nullptr);
        }
        delete notifier_;
        for (int &fd : signalPipe) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    }
    EndingSignals(const EndingSignals &) = delete;
    EndingSignals &operator=(const EndingSignals &) = delete;

private:
    std::function<void()> end_;
    QSocketNotifier *notifier_ = nullptr;
};

} // namespace

std::unique_ptr<QObject> watchEndingSignals(std::function<void()> end)
{
    return std::make_unique<EndingSignals>(std::move(end));
}

} // namespace brevio
