// A response body as the refresh sees it: Qt's UTF-8 validation, which decides whether a body
// is shown, agrees with Qt's UTF-8 decoder (separate code), the lines come out whole and
// countable, and lines added on top (and a bottom cut off) are found again.
#include "server/boardtext.h"

#include <cstdint>
#include <cstdlib>

using namespace brevio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    const bool valid = QByteArrayView(body).isValidUtf8();
    // Qt turns anything it cannot decode into U+FFFD, so only valid UTF-8 comes back the same.
    if (valid != (QString::fromUtf8(body).toUtf8() == body))
        std::abort();

    const auto board = decodeBoard(body);
    if (board.has_value() != valid)
        std::abort();
    if (!board)
        return 0;
    const QByteArray &text = board->text;
    if (text.contains('\r'))
        std::abort();
    if (board->lines != (body.isEmpty() ? 0 : int(text.count('\n')) + 1))
        std::abort();
    // Only line ends change: the other bytes are the body's, in order.
    QByteArray rest = body;
    rest.replace('\r', "").replace('\n', "");
    QByteArray textRest = text;
    textRest.replace('\n', "");
    if (rest != textRest)
        std::abort();
    // Every line is there to announce, and they join back into the text.
    if (board->lines > 0 && firstLines(text, board->lines).join(u'\n').toUtf8() != text)
        std::abort();

    // The body split in two is an older board with lines added on top of it, found as such;
    // with the older board's bottom cut as well, whatever is found joins back into the board.
    if (!text.isEmpty()) {
        const qsizetype cut = size > 0 ? qsizetype(data[0]) % (text.size() + 1) : 0;
        const QByteArray top = text.left(cut), older = text.mid(cut);
        const auto before = decodeBoard(older + '\n');
        const auto now = decodeBoard(top + '\n' + older + '\n');
        if (!before || !now)
            return 0; // cut inside a character
        const auto change = grownOnTop(*before, *now);
        if (!change || change->addedBytes != top.size() + 1 || change->droppedLines != 0 ||
            change->keptBytes != older.size())
            std::abort();
        const qsizetype keep = size > 1 ? qsizetype(data[1]) % (older.size() + 1) : 0;
        const qsizetype end = older.indexOf('\n', keep);
        const auto trimmed =
            decodeBoard(top + '\n' + older.left(end < 0 ? older.size() : end) + '\n');
        if (const auto c = grownOnTop(*before, *trimmed)) {
            const QByteArray &t = trimmed->text;
            if (t.mid(c->addedBytes) != older.left(c->keptBytes) ||
                (c->keptBytes < older.size() && older[c->keptBytes] != '\n') ||
                c->addedLines + before->lines - c->droppedLines != trimmed->lines)
                std::abort();
        } else {
            std::abort(); // the top line of `older` is always kept
        }
    }
    return 0;
}
