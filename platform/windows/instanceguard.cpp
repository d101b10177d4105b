// One running copy per user and folder on Windows: a named pipe whose name holds the user's SID
// and a hash of the folder, which only that user may open, and whose server is checked to run
// as that user before it is believed.
#include "platform/instanceguard.h"

#include <QCryptographicHash>
#include <QDir>
#include <QTimer>
#include <QWinEventNotifier>

#include <windows.h>

#include <sddl.h>

#include <memory>

namespace brevio {

namespace {

constexpr char Request[] = "show\n";
constexpr char Answer[] = "ok\n";
// How long the running copy waits for an asker to read the answer and close: the pipe has one
// instance, and an asker that hangs must not keep it from the others.
constexpr int ClosingLimitMs = 1000;

struct LocalFreeDeleter
{
    void operator()(void *p) const { LocalFree(p); }
};

struct HandleCloser
{
    void operator()(HANDLE h) const
    {
        if (h && h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The SID of the user a process runs as, as text ("S-1-5-21-..."); empty when it cannot be read.
QString userOf(HANDLE process)
{
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &rawToken))
        return {};
    const Handle token(rawToken);
    DWORD size = 0;
    GetTokenInformation(rawToken, TokenUser, nullptr, 0, &size);
    if (size == 0)
        return {};
    std::unique_ptr<BYTE[]> buffer(new BYTE[size]);
    if (!GetTokenInformation(rawToken, TokenUser, buffer.get(), size, &size))
        return {};
    wchar_t *text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.get())->User.Sid, &text))
        return {};
    const std::unique_ptr<wchar_t, LocalFreeDeleter> owned(text);
    return QString::fromWCharArray(text);
}

// One read or write on a pipe opened for overlapped use, waited for until `deadline`. False
// when it failed, or did not end in time (then it is cancelled).
bool transfer(HANDLE pipe, bool write, char *data, DWORD size, DWORD &done,
              const QDeadlineTimer &deadline)
{
    const Handle event(CreateEventW(nullptr, true, false, nullptr));
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    const BOOL started = write ? WriteFile(pipe, data, size, nullptr, &overlapped)
                               : ReadFile(pipe, data, size, nullptr, &overlapped);
    if (!started && GetLastError() != ERROR_IO_PENDING)
        return false;
    const qint64 left = qMax(qint64(0), deadline.remainingTime());
    if (WaitForSingleObject(event.get(), DWORD(left)) != WAIT_OBJECT_0) {
        // The system writes into `overlapped` until the cancelled call has ended.
        CancelIoEx(pipe, &overlapped);
        GetOverlappedResult(pipe, &overlapped, &done, true);
        done = 0;
        return false;
    }
    return GetOverlappedResult(pipe, &overlapped, &done, false);
}

class NamedPipeGuard : public InstanceGuard
{
public:
    explicit NamedPipeGuard(const QString &workingDirectory) : user_(userOf(GetCurrentProcess()))
    {
        // Folder names differ only in case on the same folder.
        const QByteArray dir = QDir(workingDirectory).canonicalPath().toLower().toUtf8();
        const QString id =
            QStringLiteral("brevio-%1-%2")
                .arg(user_, QString::fromLatin1(
                                QCryptographicHash::hash(dir, QCryptographicHash::Sha1).toHex()));
        name_ = QStringLiteral("\\\\.\\pipe\\") + id;
        // Local: this session's own namespace, where another user's session cannot make it.
        marker_ = QStringLiteral("Local\\") + id;
    }

    ~NamedPipeGuard() override
    {
        delete notifier_;
        if (pipe_) {
            // The system writes into overlapped_ until the cancelled call has ended.
            DWORD ignored = 0;
            if (CancelIoEx(pipe_.get(), &overlapped_) || GetLastError() != ERROR_NOT_FOUND)
                GetOverlappedResult(pipe_.get(), &overlapped_, &ignored, true);
            DisconnectNamedPipe(pipe_.get());
        }
    }

protected:
    Reply ask(const QDeadlineTimer &deadline) override
    {
        const std::wstring name = name_.toStdWString();
        auto open = [&](DWORD access) {
            return Handle(CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr));
        };
        Handle pipe;
        bool answers = true;
        for (;;) {
            pipe = open(GENERIC_READ | GENERIC_WRITE);
            DWORD error = pipe.get() == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
            if (error == ERROR_ACCESS_DENIED) {
                // A copy of an earlier version takes requests only, and never answers.
                pipe = open(GENERIC_WRITE);
                error = pipe.get() == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
                answers = false;
            }
            if (error == ERROR_SUCCESS)
                break;
            if (error == ERROR_ACCESS_DENIED)
                return Reply::Stranger; // our own pipe lets us in
            if (error != ERROR_PIPE_BUSY)
                return Reply::Absent;
            // Busy, and no copy of ours in this session: a pipe of someone else's, which may
            // stay busy for ever.
            if (!ourCopyRuns())
                return Reply::Stranger;
            if (deadline.hasExpired())
                return Reply::Silent;
            // Our copy is busy with another asker: wait for the instance to come free (another
            // asker may get it first).
            WaitNamedPipeW(name.c_str(),
                           DWORD(qBound(qint64(1), deadline.remainingTime(), qint64(250))));
            answers = true;
        }
        // Anyone may create a pipe of any name: only a copy of our own counts.
        ULONG pid = 0;
        if (!GetNamedPipeServerProcessId(pipe.get(), &pid))
            return Reply::Stranger;
        const Handle server(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, pid));
        if (!server || user_.isEmpty() || userOf(server.get()) != user_)
            return Reply::Stranger;
        DWORD done = 0;
        if (!transfer(pipe.get(), true, const_cast<char *>(Request), sizeof Request - 1, done,
                      deadline))
            return deadline.hasExpired() ? Reply::Silent : Reply::HungUp;
        if (!answers)
            return Reply::HungUp;
        QByteArray reply;
        while (!reply.contains('\n')) {
            char buffer[16];
            if (!transfer(pipe.get(), false, buffer, sizeof buffer, done, deadline))
                return deadline.hasExpired() ? Reply::Silent : Reply::HungUp;
            reply.append(buffer, qsizetype(done));
        }
        return reply.startsWith(Answer) ? Reply::Heard : Reply::HungUp;
    }

    Claim claim() override
    {
        // Only this user may connect (nobody but the owner is in the list), and only from this
        // machine.
        const std::wstring sddl = QStringLiteral("D:P(A;;GA;;;%1)").arg(user_).toStdWString();
        void *descriptor = nullptr;
        if (user_.isEmpty() || !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                                   sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
            return Claim::Unguarded; // no guard is better than no program
        const std::unique_ptr<void, LocalFreeDeleter> ownedDescriptor(descriptor);
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, false};
        // Made before the pipe and kept as long as it: while our pipe is busy, the marker says
        // whose it is.
        Handle marker(CreateEventW(&attributes, true, false, marker_.toStdWString().c_str()));
        HANDLE h = CreateNamedPipeW(
            name_.toStdWString().c_str(),
            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64, 64,
            0, &attributes);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            return error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY ? Claim::Taken
                                                                            : Claim::Unguarded;
        }
        pipe_.reset(h);
        markerHandle_ = std::move(marker);
        event_.reset(CreateEventW(nullptr, true, false, nullptr));
        notifier_ = new QWinEventNotifier(event_.get(), this);
        QObject::connect(notifier_, &QWinEventNotifier::activated, this, [this] { advance(); });
        closing_.setSingleShot(true);
        closing_.setInterval(ClosingLimitMs);
        QObject::connect(&closing_, &QTimer::timeout, this,
                         [this] { CancelIoEx(pipe_.get(), &overlapped_); });
        waitForClient();
        return Claim::Ours;
    }

private:
    bool ourCopyRuns() const
    {
        const Handle marker(OpenEventW(SYNCHRONIZE, false, marker_.toStdWString().c_str()));
        return bool(marker);
    }

    enum class Stage
    {
        Connecting,
        Reading,   // the request
        Answering, // once it is carried out
        Closing,   // until the asker has read the answer and closed its end
    };

    // Starts the next step with overlapped_; its end sets event_, which brings advance().
    bool begin(Stage stage, BOOL started)
    {
        stage_ = stage;
        return started || GetLastError() == ERROR_IO_PENDING;
    }
    OVERLAPPED *fresh()
    {
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = event_.get();
        return &overlapped_;
    }

    void waitForClient()
    {
        // A client that connected and left before this call leaves the instance to be
        // disconnected first; one that is connected now is served at once.
        for (;;) {
            if (begin(Stage::Connecting, ConnectNamedPipe(pipe_.get(), fresh())))
                return;
            if (GetLastError() == ERROR_PIPE_CONNECTED) {
                SetEvent(event_.get());
                return;
            }
            if (GetLastError() != ERROR_NO_DATA)
                return;
            DisconnectNamedPipe(pipe_.get());
        }
    }

    void next()
    {
        closing_.stop();
        DisconnectNamedPipe(pipe_.get());
        waitForClient();
    }

    // DisconnectNamedPipe throws away what the asker has not read yet: the answer is only
    // let go once the asker has closed its end (its read ends), or after ClosingLimitMs.
    void advance()
    {
        DWORD done = 0;
        const bool ok = stage_ == Stage::Connecting ||
                        GetOverlappedResult(pipe_.get(), &overlapped_, &done, false);
        switch (stage_) {
        case Stage::Connecting:
            if (!begin(Stage::Reading,
                       ReadFile(pipe_.get(), request_, sizeof request_, nullptr, fresh())))
                next();
            return;
        case Stage::Reading:
            if (!ok || done == 0) {
                next();
                return;
            }
            emit showRequested();
            if (!begin(Stage::Answering,
                       WriteFile(pipe_.get(), Answer, sizeof Answer - 1, nullptr, fresh())))
                next();
            return;
        case Stage::Answering:
            if (!ok || !begin(Stage::Closing,
                              ReadFile(pipe_.get(), request_, sizeof request_, nullptr, fresh())))
                next();
            else
                closing_.start();
            return;
        case Stage::Closing:
            next();
            return;
        }
    }

    QString user_;
    QString name_;
    QString marker_;
    Handle markerHandle_;
    Handle pipe_;
    Handle event_;
    Stage stage_ = Stage::Connecting;
    OVERLAPPED overlapped_{};
    char request_[64] = {};
    QWinEventNotifier *notifier_ = nullptr;
    QTimer closing_;
};

} // namespace

std::unique_ptr<InstanceGuard> makeInstanceGuard(const QString &workingDirectory)
{
    return std::make_unique<NamedPipeGuard>(workingDirectory);
}

} // namespace brevio
