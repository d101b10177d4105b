#include "server/boardtext.h"

namespace brevio {

bool isValidUtf8(const QByteArray &bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    const auto *end = p + bytes.size();
    while (p < end) {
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
        text.reserve(body.size());
        for (qsizetype i = 0; i < body.size(); ++i) {
            const char c = body[i];
            if (c == '\r') {
                text.append('\n');
                if (i + 1 < body.size() && body[i + 1] == '\n')
                    ++i;
            } else {
                text.append(c);
            }
        }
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

std::optional<QByteArray> addedOnTop(const QByteArray &before, const QByteArray &now)
{
    if (before.isEmpty() || now.size() < before.size() + 1 || !now.endsWith(before))
        return std::nullopt;
    const qsizetype cut = now.size() - before.size() - 1;
    if (now[cut] != '\n')
        return std::nullopt;
    return now.left(cut);
}

} // namespace brevio
