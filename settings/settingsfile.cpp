#include "settings/settingsfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <unistd.h>
#include <utility>

namespace brevio {

namespace {

constexpr char CtrlZ = 0x1A;
constexpr int MaxNumberLength = 255;

// "brevio.cfg in /home/ann/brevio: Permission denied": the user learns which file, in which
// folder, to fix.
QString fileMessage(const QString &path, const QString &reason)
{
    const QFileInfo info(path);
    return QStringLiteral("%1 in %2: %3")
        .arg(info.fileName(), QDir::toNativeSeparators(info.absolutePath()), reason);
}

QString systemMessage(const QString &path, int error)
{
    return fileMessage(path, QString::fromLocal8Bit(std::strerror(error)));
}

// A forward-only reader over bytes that ends at the end of the input or at the first Ctrl-Z,
// whichever comes first. Pulling bytes through `fill` keeps a huge file from being read whole.
class ByteReader
{
public:
    template <typename Fill> explicit ByteReader(Fill fill) : fill_(std::move(fill)) {}

    int peek()
    {
        if (pos_ == buffer_.size() && !refill())
            return -1;
        return static_cast<unsigned char>(buffer_[pos_]);
    }
    void advance() { ++pos_; }

private:
    bool refill()
    {
        if (ended_)
            return false;
        buffer_ = fill_();
        pos_ = 0;
        const qsizetype z = buffer_.indexOf(CtrlZ);
        if (z >= 0) {
            buffer_.truncate(z);
            ended_ = true;
        }
        if (buffer_.isEmpty())
            ended_ = true;
        return !buffer_.isEmpty();
    }

    std::function<QByteArray()> fill_;
    QByteArray buffer_;
    qsizetype pos_ = 0;
    bool ended_ = false;
};

// A line ends at CR, LF or CR LF; the end is consumed but not returned.
QByteArray readLine(ByteReader &in)
{
    QByteArray line;
    for (int c = in.peek(); c >= 0; c = in.peek()) {
        in.advance();
        if (c == '\n')
            break;
        if (c == '\r') {
            if (in.peek() == '\n')
                in.advance();
            break;
        }
        line.append(char(c));
    }
    return line;
}

std::optional<quint32> parseDigits(const QByteArray &digits, int base, quint64 limit)
{
    if (digits.isEmpty())
        return std::nullopt;
    quint64 value = 0;
    for (char ch : digits) {
        int d;
        if (ch >= '0' && ch <= '9')
            d = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            d = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            d = ch - 'A' + 10;
        else
            return std::nullopt;
        if (d >= base)
            return std::nullopt;
        value = value * base + d;
        if (value > limit)
            return std::nullopt;
    }
    return quint32(value);
}

// Decimal must fit a signed 32-bit number; the prefixed bases may reach 0xFFFFFFFF and are
// taken as two's complement, so "$FFFFFFFF" is -1.
std::optional<qint32> parseNumber(QByteArray token)
{
    bool negative = false;
    if (token.startsWith('+') || token.startsWith('-')) {
        negative = token[0] == '-';
        token.remove(0, 1);
    }
    int base = 10;
    if (token.startsWith("0x") || token.startsWith("0X")) {
        base = 16;
        token.remove(0, 2);
    } else if (!token.isEmpty()) {
        switch (token[0]) {
        case '$':
        case 'x':
        case 'X':
            base = 16;
            break;
        case '%':
            base = 2;
            break;
        case '&':
            base = 8;
            break;
        }
        if (base != 10)
            token.remove(0, 1);
    }
    if (base == 10) {
        const quint64 limit = negative ? 0x80000000ull : 0x7FFFFFFFull;
        const auto v = parseDigits(token, 10, limit);
        if (!v)
            return std::nullopt;
        return negative ? qint32(-qint64(*v)) : qint32(*v);
    }
    const auto v = parseDigits(token, base, 0xFFFFFFFFull);
    if (!v)
        return std::nullopt;
    return qint32(negative ? quint32(0u - *v) : *v);
}

qint32 readNumber(ByteReader &in)
{
    int c = in.peek();
    while (c >= 0 && c <= 0x20) {
        in.advance();
        c = in.peek();
    }
    if (c < 0)
        return 0;
    QByteArray token;
    while (c > 0x20 && token.size() < MaxNumberLength) {
        token.append(char(c));
        in.advance();
        c = in.peek();
    }
    const auto value = parseNumber(token);
    if (!value)
        throw IoError(QStringLiteral("Invalid input"));
    return *value;
}

Settings parse(ByteReader &in)
{
    Settings s;
    s.userName = readLine(in);
    s.serverUrl = readLine(in);
    s.lineCount = readNumber(in);
    return s;
}

class Fd
{
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

void writeAll(const QString &path, int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw IoError(systemMessage(path, errno));
        }
        p += n;
        left -= n;
    }
}

} // namespace

Settings parseSettings(const QByteArray &bytes)
{
    bool given = false;
    ByteReader in([&]() {
        if (given)
            return QByteArray();
        given = true;
        return bytes;
    });
    return parse(in);
}

namespace {

// A line of the file cannot hold a line end, and a Ctrl-Z would end the file there and lose
// the lines after it: such bytes are written as spaces.
QByteArray oneLine(QByteArray text)
{
    for (char &c : text)
        if (c == '\r' || c == '\n' || c == '\x1A')
            c = ' ';
    return text;
}

} // namespace

QByteArray formatSettings(const Settings &settings)
{
    return oneLine(settings.userName) + "\r\n" + oneLine(settings.serverUrl) + "\r\n" +
           QByteArray::number(settings.lineCount) + "\r\n";
}

bool settingsFileReadable(const QString &path)
{
    Fd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    return fd.get() >= 0;
}

bool readSettingsFile(const QString &path, Settings &out)
{
    Fd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    ByteReader in([&]() {
        QByteArray chunk(qsizetype(64) * 1024, Qt::Uninitialized);
        for (;;) {
            const ssize_t n = ::read(fd.get(), chunk.data(), size_t(chunk.size()));
            if (n >= 0) {
                chunk.truncate(n);
                return chunk;
            }
            if (errno != EINTR)
                throw IoError(systemMessage(path, errno));
        }
    });
    out = parse(in);
    if (::close(fd.release()) != 0)
        throw IoError(systemMessage(path, errno));
    return true;
}

void writeSettingsFile(const QString &path, const Settings &settings)
{
    // The file the user write-protected must stay as it is and the write must fail, exactly as
    // if it had been opened for writing in place. QSaveFile asks the permission bits, which do
    // not stop root; opening it for writing does.
    {
        Fd existing(::open(QFile::encodeName(path).constData(),
                           O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (existing.get() < 0 && errno != ENOENT)
            throw IoError(systemMessage(path, errno));
    }
    // A temporary file beside the target (the link's target, when brevio.cfg is a link)
    // renamed over it, so a failed write leaves the old file whole; where the folder may not
    // be written but the file may, the file is rewritten in place instead.
    QSaveFile file(path);
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw IoError(fileMessage(path, file.errorString()));
    // New files would get the umask's permissions, and an old file's may be wider: the base
    // URL may hold a password. A file of someone else's that we may write but not chmod keeps
    // the mode its owner gave it, so a refusal here is no reason to fail.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Written to the descriptor: QFileDevice takes a short write (a full disk, a size limit)
    // for success, and would commit a truncated file.
    writeAll(path, file.handle(), formatSettings(settings));
    if (!file.commit())
        throw IoError(fileMessage(path, file.errorString()));
}

} // namespace brevio
