#include "ui/boardview.h"

#include "ui/boardtextview.h"

namespace brevio {

BoardView::BoardView(BoardTextView *view) : view_(view) {}

void BoardView::replace(const QByteArray &text)
{
    view_->setText(text);
}

void BoardView::grow(const QByteArray &board, const BoardChange &change)
{
    view_->addOnTop(board, change);
}

const QByteArray &BoardView::bytes() const
{
    return view_->bytes();
}

void BoardView::open()
{
    open_ = true;
}

void BoardView::close()
{
    open_ = false;
    view_->releaseLayouts();
}

} // namespace brevio
