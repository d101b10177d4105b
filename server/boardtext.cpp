#include "server/boardtext.h"

#include <QHash>

#include <cstring>

namespace brevio {

bool isValidUtf8(const QByteArray &bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    const auto *end = p + bytes.size();
    while (p < end) {
        // Boards are mostly ASCII: skip it eight bytes at a time.
        while (end - p >= 8) {
            quint64 word;
            std::memcpy(&word, p, sizeof word);
            if (word & 0x8080808080808080ULL)
                break;
            p += 8;
        }
        if (p == end)
            break;
        const unsigned char b = *p;
        if (b < 0x80) {
            ++p;
            continue;
        }
        int extra;
        unsigned min;
        unsigned cp;
        if ((b & 0xE0) == 0xC0) {
            extra = 1;
            min = 0x80;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
            min = 0x800;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
            min = 0x10000;
            cp = b & 0x07;
        } else {
            return false;
        }
        if (end - p <= extra)
            return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += extra + 1;
    }
    return true;
}

std::optional<BoardText> decodeBoard(const QByteArray &body)
{
    if (!isValidUtf8(body))
        return std::nullopt;
    BoardText board;
    if (body.isEmpty())
        return board;
    QByteArray &text = board.text;
    if (!body.contains('\r')) {
        text = body; // shares the buffer: the common case costs no copy
    } else {
        text.resize(body.size());
        char *out = text.data();
        const char *p = body.constData();
        const char *const end = p + body.size();
        while (p < end) {
            const auto *cr = static_cast<const char *>(std::memchr(p, '\r', size_t(end - p)));
            const char *const runEnd = cr ? cr : end;
            std::memcpy(out, p, size_t(runEnd - p));
            out += runEnd - p;
            if (!cr)
                break;
            *out++ = '\n';
            p = cr + 1;
            if (p < end && *p == '\n')
                ++p;
        }
        text.truncate(out - text.constData());
    }
    if (text.endsWith('\n'))
        text.chop(1);
    board.lines = int(text.count('\n')) + 1;
    return board;
}

QStringList firstLines(const QByteArray &text, int count)
{
    QStringList lines;
    qsizetype from = 0;
    while (lines.size() < count && from <= text.size()) {
        qsizetype to = text.indexOf('\n', from);
        if (to < 0)
            to = text.size();
        lines.append(QString::fromUtf8(text.constData() + from, to - from));
        from = to + 1;
    }
    return lines;
}

BoardDigest BoardDigest::of(QByteArrayView text)
{
    static const size_t seed = QHashSeed::globalSeed();
    return {text.size(), qHashBits(text.data(), size_t(text.size()), seed)};
}

std::optional<QByteArray> addedOnTop(const BoardDigest &before, const QByteArray &now)
{
    if (before.size == 0 || now.size() < before.size + 1)
        return std::nullopt;
    const qsizetype cut = now.size() - before.size - 1;
    if (now[cut] != '\n' || BoardDigest::of(QByteArrayView(now).sliced(cut + 1)) != before)
        return std::nullopt;
    return now.left(cut);
}

std::optional<QByteArray> addedOnTop(const QByteArray &before, const QByteArray &now)
{
    return addedOnTop(BoardDigest::of(before), now);
}

} // namespace brevio
