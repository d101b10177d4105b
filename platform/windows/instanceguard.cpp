// One running copy per user and folder on Windows: a named pipe whose name holds the user's SID
// and a hash of the folder, which only that user may open, and whose server is checked to run
// as that user before it is believed.
#include "platform/instanceguard.h"

#include <QCryptographicHash>
#include <QDir>
#include <QWinEventNotifier>

#include <windows.h>

#include <sddl.h>

#include <memory>

namespace brevio {

namespace {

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

class NamedPipeGuard : public InstanceGuard
{
public:
    explicit NamedPipeGuard(const QString &workingDirectory) : user_(userOf(GetCurrentProcess()))
    {
        // Folder names differ only in case on the same folder.
        const QByteArray dir = QDir(workingDirectory).canonicalPath().toLower().toUtf8();
        name_ =
            QStringLiteral("\\\\.\\pipe\\brevio-%1-%2")
                .arg(user_, QString::fromLatin1(
                                QCryptographicHash::hash(dir, QCryptographicHash::Sha1).toHex()));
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

    bool askRunningCopy() const override
    {
        const std::wstring name = name_.toStdWString();
        Handle pipe;
        for (int attempt = 0; attempt < 2 && !pipe; ++attempt) {
            HANDLE h =
                CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h != INVALID_HANDLE_VALUE)
                pipe.reset(h);
            else if (GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeW(name.c_str(), 2000))
                return false;
        }
        if (!pipe)
            return false;
        // Anyone may create a pipe of any name: only a copy of our own counts.
        ULONG pid = 0;
        if (!GetNamedPipeServerProcessId(pipe.get(), &pid))
            return false;
        const Handle server(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, pid));
        if (!server || user_.isEmpty() || userOf(server.get()) != user_)
            return false;
        DWORD written = 0;
        WriteFile(pipe.get(), "show\n", 5, &written, nullptr);
        return true;
    }

    bool listen() override
    {
        // Only this user may connect (nobody but the owner is in the list), and only from this
        // machine.
        const std::wstring sddl = QStringLiteral("D:P(A;;GA;;;%1)").arg(user_).toStdWString();
        void *descriptor = nullptr;
        if (user_.isEmpty() || !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                                   sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
            return true; // no guard is better than no program
        const std::unique_ptr<void, LocalFreeDeleter> ownedDescriptor(descriptor);
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, false};
        HANDLE h = CreateNamedPipeW(
            name_.toStdWString().c_str(),
            PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64,
            0, &attributes);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            return error != ERROR_ACCESS_DENIED && error != ERROR_PIPE_BUSY;
        }
        pipe_.reset(h);
        event_.reset(CreateEventW(nullptr, true, false, nullptr));
        notifier_ = new QWinEventNotifier(event_.get());
        QObject::connect(notifier_, &QWinEventNotifier::activated, this, [this] { accept(); });
        waitForClient();
        return true;
    }

private:
    void waitForClient()
    {
        stage_ = Stage::Connecting;
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = event_.get();
        if (ConnectNamedPipe(pipe_.get(), &overlapped_))
            return;
        // A client that connected between the creation (or the last disconnection) and now.
        if (GetLastError() == ERROR_PIPE_CONNECTED)
            SetEvent(event_.get());
    }

    // The event says the client connected, then that its message (or its end) came. Its
    // message is read before the pipe is let go, so that the client has seen who answers
    // before the pipe is gone.
    void accept()
    {
        if (stage_ == Stage::Connecting) {
            stage_ = Stage::Reading;
            overlapped_ = OVERLAPPED{};
            overlapped_.hEvent = event_.get();
            if (!ReadFile(pipe_.get(), message_, sizeof message_, nullptr, &overlapped_) &&
                GetLastError() == ERROR_IO_PENDING)
                return;
        }
        DisconnectNamedPipe(pipe_.get());
        waitForClient();
        emit showRequested();
    }

    enum class Stage
    {
        Connecting,
        Reading
    };

    QString user_;
    QString name_;
    Handle pipe_;
    Handle event_;
    Stage stage_ = Stage::Connecting;
    OVERLAPPED overlapped_{};
    char message_[64] = {};
    QWinEventNotifier *notifier_ = nullptr;
};

} // namespace

std::unique_ptr<InstanceGuard> makeInstanceGuard(const QString &workingDirectory)
{
    return std::make_unique<NamedPipeGuard>(workingDirectory);
}

} // namespace brevio
