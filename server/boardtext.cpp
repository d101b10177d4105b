#include "server/boardtext.h"

#include <QHash>

#include <cstring>

namespace brevio {

std::optional<BoardText> decodeBoard(const QByteArray &body)
{
    // Strict UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing past
    // U+10FFFF; four-byte sequences are fine.
    if (!QByteArrayView(body).isValidUtf8())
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
