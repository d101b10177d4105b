#include "ui/boardview.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <cstring>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace brevio {

namespace {

// What the document takes in one turn of the event loop: some 4 000 entries, a few tens of
// milliseconds on a busy machine.
constexpr qsizetype Slice = 256 * 1024;
// Lines built past the entry the reader had on top, so the view is full when it opens.
constexpr int Screenful = 200;

} // namespace

BoardView::BoardView(QPlainTextEdit *view) : view_(view)
{
    building_.setSingleShot(true);
    building_.setInterval(0);
    QObject::connect(&building_, &QTimer::timeout, view_, [this] { buildMore(); });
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
    built_ = text_.size();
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
        built_ += lines.size() + 1;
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
    built_ = lineEnd(std::max(Slice, placeBytes()));
    view_->setPlainText(QString::fromUtf8(text_.constData(), built_));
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
    if (!isBuilt())
        building_.start();
}

void BoardView::buildMore()
{
    if (!open_ || isBuilt())
        return;
    // Each slice starts at the line end the last one stopped before, so it adds whole lines.
    const qsizetype until = lineEnd(built_ + Slice);
    QTextCursor cursor(view_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QString::fromUtf8(text_.constData() + built_, until - built_));
    built_ = until;
    if (!isBuilt())
        building_.start();
}

void BoardView::close()
{
    if (!open_)
        return;
    open_ = false;
    building_.stop();
    built_ = 0;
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
