// A response body as the refresh sees it: Qt's UTF-8 validation, which decides whether a body
// is shown, agrees with Qt's UTF-8 decoder (separate code), the lines come out whole and
// countable, and lines added on top are found again.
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

    // The body split in two is an older board with lines added on top of it.
    if (!text.isEmpty()) {
        const qsizetype cut = size > 0 ? qsizetype(data[0]) % (text.size() + 1) : 0;
        const QByteArray top = text.left(cut), older = text.mid(cut);
        const auto added = addedOnTop(older, top + '\n' + older);
        if (older.isEmpty() ? added.has_value() : added != top)
            std::abort();
        if (addedOnTop(text, text).has_value())
            std::abort();
    }
    return 0;
}
