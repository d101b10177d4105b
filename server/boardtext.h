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

// The first `count` lines of board text, in order.
QStringList firstLines(const QByteArray &text, int count);

// What is kept of the board on view instead of a second copy of it: enough to tell whether a
// new board is the same, or the same with lines added on top. The hash is seeded per process,
// so a server cannot aim a collision at it.
struct BoardDigest
{
    qsizetype size = 0;
    size_t hash = 0;

    static BoardDigest of(QByteArrayView text);
    friend bool operator==(const BoardDigest &, const BoardDigest &) = default;
};

// When `now` is the board of `before` with whole lines added on top, the added part (without
// its final "\n"); nothing otherwise. Lets the view insert the new entries instead of laying out
// the whole board again.
std::optional<QByteArray> addedOnTop(const BoardDigest &before, const QByteArray &now);
std::optional<QByteArray> addedOnTop(const QByteArray &before, const QByteArray &now);

} // namespace brevio
