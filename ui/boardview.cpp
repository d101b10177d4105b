#include "ui/boardview.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace brevio {

BoardView::BoardView(QPlainTextEdit *view) : view_(view)
{
}

void BoardView::replace(const QByteArray &text)
{
    text_ = text;
    topBlock_ = -1;
    anchor_ = position_ = 0;
    if (open_)
        view_->setPlainText(QString::fromUtf8(text_));
}

void BoardView::prepend(const QByteArray &lines)
{
    // Built at its final size: a prepend in place would leave spare room at the front.
    QByteArray joined;
    joined.reserve(lines.size() + 1 + text_.size());
    joined.append(lines).append('\n').append(text_);
    text_ = std::move(joined);
    if (open_) {
        insertOnTop(lines);
        return;
    }
    // What the reader had in view and selected moved down by the lines put above it, as it
    // does in an open document.
    const int shift = int(QString::fromUtf8(lines).size()) + 1;
    anchor_ += shift;
    position_ += shift;
    if (topBlock_ >= 0)
        topBlock_ += int(lines.count('\n')) + 1;
}

void BoardView::insertOnTop(const QByteArray &lines)
{
    // Only the new entries are laid out; the rest of the board stays as it is.
    QScrollBar *bar = view_->verticalScrollBar();
    const bool atTop = bar->value() == bar->minimum();
    QTextCursor cursor(view_->document());
    cursor.movePosition(QTextCursor::Start);
    cursor.insertText(QString::fromUtf8(lines) + u'\n');
    if (atTop)
        bar->setValue(bar->minimum());
}

void BoardView::open()
{
    if (open_)
        return;
    open_ = true;
    view_->setPlainText(QString::fromUtf8(text_));
    QTextDocument *document = view_->document();
    if (anchor_ != 0 || position_ != 0) {
        const int end = document->characterCount() - 1;
        QTextCursor cursor(document);
        cursor.setPosition(qBound(0, anchor_, end));
        cursor.setPosition(qBound(0, position_, end), QTextCursor::KeepAnchor);
        view_->setTextCursor(cursor);
    }
    // After the cursor, which scrolls to itself: the entry that was on top comes back on top.
    QScrollBar *bar = view_->verticalScrollBar();
    int line = bar->minimum();
    if (topBlock_ >= 0) {
        const QTextBlock top = document->findBlockByNumber(topBlock_);
        line = top.isValid() ? top.firstLineNumber() : bar->maximum();
    }
    bar->setValue(line);
}

void BoardView::close()
{
    if (!open_)
        return;
    open_ = false;
    QScrollBar *bar = view_->verticalScrollBar();
    topBlock_ = bar->value() == bar->minimum()
                    ? -1
                    : view_->document()->findBlockByLineNumber(bar->value()).blockNumber();
    const QTextCursor cursor = view_->textCursor();
    anchor_ = cursor.anchor();
    position_ = cursor.position();
    view_->clear();
#ifdef __GLIBC__
    // The document's records are many small blocks spread over the heap; glibc would keep
    // their pages for the rest of the day without a trim.
    malloc_trim(0);
#endif
}

} // namespace brevio
