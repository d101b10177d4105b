#include "server/boardtext.h"

#include <QHash>
#include <QRandomGenerator>

#include <algorithm>
#include <cstring>
#include <vector>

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

bool isBoardAnswer(long status, QByteArrayView contentType)
{
    if (status != 200)
        return false;
    // The media type is what stands before any parameter, in any case.
    const qsizetype semicolon = contentType.indexOf(';');
    const QByteArray type = (semicolon < 0 ? contentType : contentType.first(semicolon))
                                .trimmed()
                                .toByteArray()
                                .toLower();
    return type != "text/html" && type != "application/xhtml+xml";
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

namespace {

// Lines are compared through a polynomial hash of their own hashes, modulo the prime 2^61 - 1,
// with a base drawn for each process: a server cannot aim a collision at it, and the match it
// finds is confirmed byte for byte all the same.
constexpr quint64 Prime = (quint64(1) << 61) - 1;

quint64 reduce(quint64 x)
{
    x = (x & Prime) + (x >> 61);
    return x >= Prime ? x - Prime : x;
}

quint64 mulMod(quint64 a, quint64 b)
{
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return reduce(quint64(product & Prime) + quint64(product >> 61));
}

quint64 addMod(quint64 a, quint64 b)
{
    return reduce(a + b);
}

// Never 0, so an empty line weighs like any other. The length goes into the seed: Qt's hash of
// bytes gives lines that differ only by NUL bytes at their end the same value.
quint64 lineHash(QByteArrayView line)
{
    static const size_t seed = QHashSeed::globalSeed();
    const size_t mixed = seed ^ (size_t(line.size()) * 0x9E3779B97F4A7C15u);
    return quint64(qHashBits(line.data(), size_t(line.size()), mixed)) % (Prime - 1) + 1;
}

quint64 hashBase()
{
    constexpr quint64 Least = quint64(1) << 32;
    static const quint64 base =
        Least + QRandomGenerator::system()->generate64() % (Prime - 2 * Least);
    return base;
}

} // namespace

std::optional<BoardChange> grownOnTop(const BoardText &before, const BoardText &now)
{
    if (before.lines == 0 || now.lines == 0)
        return std::nullopt;
    const QByteArrayView old(before.text), fresh(now.text);
    const quint64 base = hashBase();
    // Step k weighs the old board's first k lines against the new board's last k, each side
    // reading one more line: the old board from its top down, the new one from its bottom up.
    quint64 oldHash = 0, newHash = 0, power = 1;
    qsizetype oldEnd = -1;                 // where old line k - 1 ends
    qsizetype newStart = fresh.size() + 1; // where the new board's k-th line from the bottom begins
    // Each k whose hashes agree, the old board's part kept and where it begins in the new one.
    struct Match
    {
        int kept;
        qsizetype keptBytes;
        qsizetype from;
    };
    std::vector<Match> matches;
    for (int k = 1; k <= std::min(before.lines, now.lines); ++k) {
        const qsizetype oldStart = oldEnd + 1;
        oldEnd = old.indexOf('\n', oldStart);
        if (oldEnd < 0)
            oldEnd = old.size();
        const qsizetype newEnd = newStart - 1;
        newStart = newEnd == 0 ? 0 : fresh.lastIndexOf('\n', newEnd - 1) + 1;
        oldHash = addMod(mulMod(oldHash, base), lineHash(old.sliced(oldStart, oldEnd - oldStart)));
        newHash =
            addMod(mulMod(lineHash(fresh.sliced(newStart, newEnd - newStart)), power), newHash);
        power = mulMod(power, base);
        if (oldHash == newHash)
            matches.push_back({k, oldEnd, newStart});
    }
    // The longest match that the bytes confirm wins: it keeps the most of the old board. A
    // hash that agrees where the bytes do not is next to impossible; a few are tried past it,
    // and beyond them the boards count as unrelated.
    constexpr int Tries = 8;
    for (auto m = matches.rbegin(); m != matches.rend() && m - matches.rbegin() < Tries; ++m) {
        if (fresh.size() - m->from == m->keptBytes &&
            fresh.sliced(m->from) == old.first(m->keptBytes))
            return BoardChange{now.lines - m->kept, m->from, before.lines - m->kept, m->keptBytes};
    }
    return std::nullopt;
}

} // namespace brevio
