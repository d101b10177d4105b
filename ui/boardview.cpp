#include "ui/boardview.h"

#include "ui/boardtextview.h"

namespace brevio {

BoardView::BoardView(BoardTextView *view)
{
    setView(view);
}

void BoardView::setView(BoardTextView *view)
{
    view_ = view;
    if (view_)
        view_->setText(bytes_);
}

void BoardView::replace(const QByteArray &text)
{
    bytes_ = text;
    if (view_)
        view_->setText(text);
}

void BoardView::grow(const QByteArray &board, const BoardChange &change)
{
    bytes_ = board;
    if (view_)
        view_->addOnTop(board, change);
}

void BoardView::open()
{
    open_ = true;
}

void BoardView::close()
{
    open_ = false;
    if (view_)
        view_->releaseLayouts();
}

} // namespace brevio
