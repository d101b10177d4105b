#pragma once

#include "server/boardtext.h"

#include <QByteArray>
#include <QString>

namespace brevio {

class BoardTextView;

// The board as the main window shows it: the UTF-8 bytes fetched, shared with whoever else
// holds them, which the view reads in place (ui/boardtextview.h). The view keeps the reader's
// place and selection whether the window is open or not: the entry at the top of the view and
// the selection move along with the lines added on top. A board replaced as a whole shows from
// the top, with nothing selected.
class BoardView
{
public:
    explicit BoardView(BoardTextView *view = nullptr);
    // The view comes with the main window's controls, made on its first show; until then only
    // the bytes are kept, and the view shows them from the top (nobody has read it yet).
    void setView(BoardTextView *view);

    // Replaces the board; `text` is its lines joined by "\n".
    void replace(const QByteArray &text);
    // The board became `board`, which is the one shown with the lines `change` says added on
    // top and taken from the bottom.
    void grow(const QByteArray &board, const BoardChange &change);

    // The window is being shown: the view draws the board at once, whatever its size.
    void open();
    // The window was hidden: the lines laid out for the screen are dropped.
    void close();
    bool isOpen() const { return open_; }

    // What the view shows, or will show once opened.
    QString text() const { return QString::fromUtf8(bytes()); }
    const QByteArray &bytes() const { return bytes_; }

private:
    BoardTextView *view_ = nullptr;
    // The view's own bytes once there is one (the same shared data, no copy).
    QByteArray bytes_;
    bool open_ = false;
};

} // namespace brevio
