#include "settings/settingsfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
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

// Qt's own text for a failed file operation is the system's ("Permission denied").
QString fileError(const QString &path, const QFileDevice &file)
{
    return fileMessage(path, file.errorString());
}

// A folder in place of the file opens for reading on some systems and fails at the first read;
// Qt refuses it at the open. Either way it is an error in the file, not a missing file.
bool isFolder(const QString &path)
{
    return QFileInfo(path).isDir();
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
    QFile file(path);
    return file.open(QIODevice::ReadOnly) || isFolder(path);
}

bool readSettingsFile(const QString &path, Settings &out)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        if (isFolder(path))
            throw IoError(systemMessage(path, EISDIR));
        return false;
    }
    ByteReader in([&]() {
        QByteArray chunk = file.read(qsizetype(64) * 1024);
        if (file.error() != QFileDevice::NoError)
            throw IoError(fileError(path, file));
        return chunk;
    });
    out = parse(in);
    return true;
}

void writeSettingsFile(const QString &path, const Settings &settings)
{
    // The file the user write-protected must stay as it is and the write must fail, exactly as
    // if it had been opened for writing in place. QSaveFile asks the permission bits, which do
    // not stop root, and says so in words of its own; opening the file for writing (appending,
    // so nothing changes) gives the system's answer.
    if (isFolder(path))
        throw IoError(systemMessage(path, EISDIR));
    if (QFileInfo::exists(path)) {
        QFile existing(path);
        if (!existing.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::ExistingOnly))
            throw IoError(fileError(path, existing));
    }
    // A temporary file beside the target (the link's target, when brevio.cfg is a link)
    // renamed over it, so a failed write leaves the old file whole; where the folder may not
    // be written but the file may, the file is rewritten in place instead.
    QSaveFile file(path);
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw IoError(fileError(path, file));
    // New files would get the umask's permissions, and an old file's may be wider: the base
    // URL may hold a password. A file of someone else's that we may write but not chmod keeps
    // the mode its owner gave it, so a refusal here is no reason to fail.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // A short write (a full disk, a size limit) reports no error by itself; the next write
    // of the rest fails with the system's reason. Left unchecked it would commit a truncated
    // file.
    const QByteArray bytes = formatSettings(settings);
    for (qsizetype done = 0; done < bytes.size();) {
        const qint64 n = file.write(bytes.constData() + done, bytes.size() - done);
        if (n <= 0)
            throw IoError(fileError(path, file));
        done += qsizetype(n);
    }
    if (!file.commit())
        throw IoError(fileError(path, file));
}

} // namespace brevio
