#pragma once

#include "server/boardtext.h"

#include <QByteArray>
#include <QString>
#include <QTimer>

class QPlainTextEdit;

namespace brevio {

// The board as the main window shows it. Most of the day the window is hidden, and a text
// document costs several times the board's size (UTF-16 text, records per line, a layout per
// line once shown), so the board is kept as the UTF-8 text fetched and the view's document
// exists only while the window is open.
//
// Opening builds the document in turns: the top of the board (and wherever the reader was) at
// once, the rest a slice at a time from the event loop, so a large board does not hold the
// window up the way laying it out in one go does. Closing remembers where the reader was: the
// entry at the top of the view and the selection, both moved along by the lines added on top
// meanwhile. A board replaced as a whole opens at the top, with nothing selected.
//
// The bytes are the board's as fetched, shared with whoever else holds them: the view makes no
// copy of its own.
class BoardView
{
public:
    // The view comes with the main window's controls, made on its first show; until then
    // only the bytes are kept.
    explicit BoardView(QPlainTextEdit *view = nullptr);
    void setView(QPlainTextEdit *view) { view_ = view; }

    // Replaces the board; `text` is its lines joined by "\n".
    void replace(const QByteArray &text);
    // The board became `board`, which is the one shown with the lines `change` says added on
    // top and taken from the bottom: only those are laid out or removed.
    void grow(const QByteArray &board, const BoardChange &change);

    // Builds the view's document: the window is being shown.
    void open();
    // Frees the document and gives its memory back: the window was hidden.
    void close();
    bool isOpen() const { return open_; }

    // What the view shows, or will show once opened.
    QString text() const { return QString::fromUtf8(bytes()); }
    const QByteArray &bytes() const { return text_; }

private:
    void growOpen(const QByteArray &before, const BoardChange &change);
    void buildMore();
    // The end of the line `offset` falls in.
    qsizetype lineEnd(qsizetype offset) const;
    // How much of the board must be there at once for the reader's place to be restored.
    qsizetype placeBytes() const;

    QPlainTextEdit *view_;
    QByteArray text_;
    bool open_ = false;
    // While open, the bytes at the end of text_ the document does not hold yet.
    qsizetype unbuilt_ = 0;
    QTimer building_;
    // The reading place while closed: the block at the top of the view (-1: the top itself,
    // so the newest entries show) and the text cursor, in the document's positions.
    int topBlock_ = -1;
    int anchor_ = 0;
    int position_ = 0;
};

} // namespace brevio
