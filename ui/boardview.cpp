#include "ui/boardview.h"

#include "platform/memory.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <cstring>
#include <utility>

namespace brevio {

namespace {

// What the document takes in one turn of the event loop: some 4 000 entries, a few tens of
// milliseconds on a busy machine.
constexpr qsizetype Slice = qsizetype(256) * 1024;
// Lines built past the entry the reader had on top, so the view is full when it opens.
constexpr int Screenful = 200;

} // namespace

BoardView::BoardView(QPlainTextEdit *view) : view_(view)
{
    building_.setSingleShot(true);
    building_.setInterval(0);
    QObject::connect(&building_, &QTimer::timeout, &building_, [this] { buildMore(); });
}

void BoardView::replace(const QByteArray &text)
{
    text_ = text;
    topBlock_ = -1;
    anchor_ = position_ = 0;
    if (!open_)
        return;
    // With the window open a new board is laid out in one go, as it always was.
    building_.stop();
    view_->setPlainText(QString::fromUtf8(text_));
    unbuilt_ = 0;
}

void BoardView::grow(const QByteArray &board, const BoardChange &change)
{
    const QByteArray before = std::exchange(text_, board);
    if (open_) {
        growOpen(before, change);
        return;
    }
    // What the reader had in view and selected moved down by the lines put above it, as it
    // does in an open document; what went from the bottom is clamped to the end on opening.
    const int shift = int(QString::fromUtf8(text_.constData(), change.addedBytes).size());
    anchor_ += shift;
    position_ += shift;
    if (topBlock_ >= 0)
        topBlock_ += change.addedLines;
}

void BoardView::growOpen(const QByteArray &before, const BoardChange &change)
{
    QScrollBar *bar = view_->verticalScrollBar();
    const bool atTop = bar->value() == bar->minimum();
    // The document holds the old board's first `built` bytes, whole lines; of them only the
    // part still on the board stays, and what is not built yet shrinks by what went.
    const qsizetype built = before.size() - unbuilt_;
    if (built > change.keptBytes) {
        const int keptLines = int(QByteArrayView(before).first(change.keptBytes).count('\n')) + 1;
        const QTextBlock firstGone = view_->document()->findBlockByNumber(keptLines);
        if (firstGone.isValid()) {
            QTextCursor cursor(view_->document());
            cursor.setPosition(firstGone.position() - 1);
            cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
            cursor.removeSelectedText();
        }
        unbuilt_ = 0;
    } else {
        unbuilt_ = change.keptBytes - built;
    }
    if (change.addedBytes > 0) {
        // Only the new entries are laid out; the rest of the board stays as it is.
        QTextCursor cursor(view_->document());
        cursor.movePosition(QTextCursor::Start);
        cursor.insertText(QString::fromUtf8(text_.constData(), change.addedBytes));
    }
    if (atTop)
        bar->setValue(bar->minimum());
}

qsizetype BoardView::lineEnd(qsizetype offset) const
{
    if (offset >= text_.size())
        return text_.size();
    const qsizetype end = text_.indexOf('\n', offset);
    return end < 0 ? text_.size() : end;
}

qsizetype BoardView::placeBytes() const
{
    qsizetype bytes = 0;
    if (topBlock_ >= 0) {
        // The start of the line a screenful below the one that was on top.
        for (int line = 0; line < topBlock_ + Screenful && bytes < text_.size(); ++line) {
            const auto *end = static_cast<const char *>(
                std::memchr(text_.constData() + bytes, '\n', size_t(text_.size() - bytes)));
            bytes = end ? end - text_.constData() + 1 : text_.size();
        }
    }
    // Document positions count UTF-16 units; a four-byte sequence is two of them.
    const qsizetype units = std::max(anchor_, position_);
    qsizetype at = 0;
    for (qsizetype counted = 0; at < text_.size() && counted < units; ++at) {
        const auto b = static_cast<unsigned char>(text_[at]);
        if ((b & 0xC0) != 0x80)
            counted += b >= 0xF0 ? 2 : 1;
    }
    return std::max(bytes, at);
}

void BoardView::open()
{
    if (open_)
        return;
    open_ = true;
    const qsizetype first = lineEnd(std::max(Slice, placeBytes()));
    unbuilt_ = text_.size() - first;
    view_->setPlainText(QString::fromUtf8(text_.constData(), first));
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
    if (unbuilt_ > 0)
        building_.start();
}

void BoardView::buildMore()
{
    if (!open_ || unbuilt_ == 0)
        return;
    // Each slice starts at the line end the last one stopped before, so it adds whole lines.
    // Lines put on top meanwhile are above what is built: what is left is text_'s tail.
    const qsizetype from = text_.size() - unbuilt_;
    const qsizetype until = lineEnd(from + Slice);
    QTextCursor cursor(view_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QString::fromUtf8(text_.constData() + from, until - from));
    unbuilt_ = text_.size() - until;
    if (unbuilt_ > 0)
        building_.start();
}

void BoardView::close()
{
    if (!open_)
        return;
    open_ = false;
    building_.stop();
    unbuilt_ = 0;
    QScrollBar *bar = view_->verticalScrollBar();
    topBlock_ = bar->value() == bar->minimum()
                    ? -1
                    : view_->document()->findBlockByLineNumber(bar->value()).blockNumber();
    const QTextCursor cursor = view_->textCursor();
    anchor_ = cursor.anchor();
    position_ = cursor.position();
    view_->clear();
    // The document's records are many small blocks spread over the heap.
    giveFreedMemoryBack();
}

} // namespace brevio
