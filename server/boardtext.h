#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <optional>

namespace brevio {

// A response body as board text: line ends (CR LF, LF, CR) become "\n", and a final line end
// adds no empty line.
struct BoardText
{
    QByteArray text; // UTF-8, lines joined by "\n", no trailing line end
    int lines = 0;   // board entries: an empty body counts 0

    friend bool operator==(const BoardText &, const BoardText &) = default;
};

// Nothing when the body is not valid UTF-8 (strict: overlong forms, surrogates and code points
// past U+10FFFF are not).
std::optional<BoardText> decodeBoard(const QByteArray &body);

// Whether an answer carries the board at all: only a 200 does, and only when its body is not
// declared a web page (a captive portal's login, a proxy's or the server's own page), whatever
// the page says.
bool isBoardAnswer(long status, QByteArrayView contentType);

// The first `count` lines of board text, in order.
QStringList firstLines(const QByteArray &text, int count);

// How a board relates to the board before it, when it is that board with whole lines added on
// top and any number of its oldest lines gone from the bottom (a board at its cap, a server
// trimming its board), or that board itself.
struct BoardChange
{
    int addedLines = 0;
    qsizetype addedBytes = 0; // of the new board, above the old part (its "\n" included)
    int droppedLines = 0;     // of the old board, gone from its bottom
    qsizetype keptBytes = 0;  // of the old board, still there from its top

    friend bool operator==(const BoardChange &, const BoardChange &) = default;
};

// How `now` came from `before`, or nothing when it did not come from it that way: a board
// replaced by another, or one whose older part changed. The old part must hold at least the old
// top line. Where `now` can be read both ways (lines that repeat), the reading that keeps the
// most of `before` counts, so nothing the reader has seen is taken as new. One pass over the
// lines the two share, whatever is added on top.
std::optional<BoardChange> grownOnTop(const BoardText &before, const BoardText &now);

} // namespace brevio
