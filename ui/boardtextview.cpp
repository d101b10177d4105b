/*
 * Lays out, paints and scrolls a read-only UTF-8 text line by line, so a long text needs layouts
 * just for the lines looked at. The bytes stay in text_, and starts_ holds the byte offset where
 * each line begins. Mouse, keyboard and screen reader requests become a line and a UTF-16 column,
 * move anchor_ and caret_, and end in selectionMayHaveChanged. The scroll position top_ has the
 * same type, but its column is a row number within the wrapped line. After a change that can
 * shorten the scroll range, top_ must be clamped or reset before syncScrollBar runs.
 */
#include "ui/boardtextview.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QtMath>

#include <algorithm>
#include <cstring>

namespace brevio {

namespace {

// Space around the text, as a text document leaves it.
constexpr int Margin = 4;
// Lines kept laid out beyond those on screen, so scrolling back a little lays nothing out.
constexpr size_t SpareLayouts = 200;
// Lines between two checkpoints of the UTF-16 count; the count up to any line is then at most
// this many lines' bytes away.
constexpr int CheckpointLines = 1024;

// UTF-16 units in `n` bytes of UTF-8: one for every byte that starts a sequence, two for those
// that start a four-byte one. Malformed bytes decode to one replacement character each, which
// the lead-byte count gets right for the usual case of a lone byte.
qsizetype unitsIn(const char *bytes, qsizetype n)
{
    // A continuation byte has the form 10xxxxxx and adds nothing. A two-byte "é", a three-byte "€"
    // and a four-byte emoji give 1 + 1 + 2 = 4 units, which is the size a QString has for the same
    // text.
    qsizetype units = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        units += (b & 0xC0) != 0x80;
        units += b >= 0xF0;
    }
    return units;
}

QString accelerated(const char *text, QKeySequence::StandardKey key)
{
    // The standard menu's own words, so Qt's translations of them apply.
    QString label = QCoreApplication::translate("QWidgetTextControl", text);
    // QMenu puts what follows a tab in its shortcut column. The text is display only and binds no
    // key; the keys themselves are handled in keyPressEvent.
    if (QGuiApplication::styleHints()->showShortcutsInContextMenus())
        label += QLatin1Char('\t') + QKeySequence(key).toString(QKeySequence::NativeText);
    return label;
}

} // namespace

// One laid-out line. The height is the sum of its rows' heights, each rounded up to a whole pixel,
// so the lines below start on whole pixels and painting and hit testing add up the same numbers.
struct BoardTextView::Cached
{
    QTextLayout layout;
    int height = 0;
};

BoardTextView::BoardTextView(QWidget *parent) : QAbstractScrollArea(parent)
{
    // Done in the constructor so that the factory is in place before a screen reader can ask for
    // this view's interface.
    installAccessibleFactory();
    // With the bar always present, the width left for text does not change as the text grows, so
    // new lines alone never force the others to be wrapped again.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setCursor(Qt::IBeamCursor);
    // Even with no text this puts the one start 0 into the index. syncScrollBar and the clamps
    // work with lineCount() - 1 and need at least one line, so the index has to come first.
    rebuildIndex();
    syncScrollBar();
}

// Defaulted here and not in the class, because destroying the map's unique_ptr values needs the
// complete Cached type, which is known in this file alone.
BoardTextView::~BoardTextView() = default;

// --- the text and its index ---------------------------------------------------------------

void BoardTextView::rebuildIndex()
{
    const char *data = text_.constData();
    const qsizetype size = text_.size();
    // Lines are the newlines plus one, so a final "\n" leaves an empty last line: "a\nb\n" has
    // three lines, starting at 0, 2 and 4. Counting them first lets the list be allocated once at
    // its final size.
    qsizetype lines = 1;
    for (const char *p = data; (p = static_cast<const char *>(
                                    std::memchr(p, '\n', size_t(data + size - p))));
         ++p)
        ++lines;
    starts_.clear();
    // Gives back the memory of an earlier, longer text before the new size is reserved.
    starts_.squeeze();
    starts_.reserve(lines);
    starts_.append(0);
    for (const char *p = data; (p = static_cast<const char *>(
                                    std::memchr(p, '\n', size_t(data + size - p))));) {
        ++p;
        starts_.append(quint32(p - data));
    }
    // Both caches are derived from the starts: the UTF-16 checkpoints and the lowest scroll
    // position. Any change to starts_ has to drop them, as addOnTop does too.
    unitsValid_ = false;
    lastTopValid_ = false;
}

qsizetype BoardTextView::lineEnd(int line) const
{
    // The byte before the next line's start is the "\n", which is not part of the line. The last
    // line has no such byte and runs to the end of the text.
    return line + 1 < starts_.size() ? qsizetype(starts_[line + 1]) - 1 : text_.size();
}

QString BoardTextView::lineText(int line) const
{
    if (line < 0 || line >= lineCount())
        return {};
    return QString::fromUtf8(text_.constData() + lineStart(line), lineEnd(line) - lineStart(line));
}

int BoardTextView::unitsOf(int line) const
{
    // Counts from the bytes without building a QString, since clamping and offset searches ask for
    // this often and for lines that have no layout.
    return int(unitsIn(text_.constData() + lineStart(line), lineEnd(line) - lineStart(line)));
}

void BoardTextView::setText(const QByteArray &text)
{
    // Decoding the whole text twice is expensive, so it happens only while an assistive tool is
    // listening. The old text must be taken before text_ is replaced.
    const bool tell = QAccessible::isActive();
    const QString before = tell ? toPlainText() : QString();
    text_ = text;
    rebuildIndex();
    // Layouts are keyed by line number alone, so any left over would show the old text under the
    // new line's number. They must go before syncScrollBar, which lays out the last lines again.
    releaseLayouts();
    top_ = anchor_ = caret_ = {};
    // A negative caretX_ means that no horizontal position is remembered for moves between rows;
    // rowMove then takes it from the caret.
    caretX_ = -1;
    syncScrollBar();
    viewport()->update();
    if (tell) {
        QAccessibleTextUpdateEvent event(this, 0, before, toPlainText());
        QAccessible::updateAccessibility(&event);
    }
    emit selectionChanged();
}

void BoardTextView::addOnTop(const QByteArray &text, const BoardChange &change)
{
    // Nothing here compares the two texts. The index and the kept layouts come out right only if
    // `change` describes exactly how the text held now turns into `text`, with the kept lines
    // unchanged byte for byte.
    const qsizetype addedBytes = change.addedBytes, keptBytes = change.keptBytes;
    const bool tell = QAccessible::isActive();
    QString removed;
    int removedAt = 0;
    // The removed piece and its offset are read from the old text, so this has to happen before
    // text_ is replaced.
    if (tell && keptBytes < text_.size()) {
        // What went from the bottom, with the "\n" before it.
        const qsizetype from = keptBytes;
        removed = QString::fromUtf8(text_.constData() + from, text_.size() - from);
        removedAt = int(unitsIn(text_.constData(), from));
    }
    const bool wasAtTop = atTop();
    const int keptLines = std::max(lineCount() - change.droppedLines, 0);
    text_ = text;

    // The index: the old lines' starts move down by the bytes put above them, the new lines'
    // starts go in front.
    starts_.resize(std::min<qsizetype>(keptLines, starts_.size()));
    for (quint32 &start : starts_)
        start += quint32(addedBytes);
    QList<quint32> added;
    added.reserve(change.addedLines);
    added.append(0);
    // The last added byte is left out: the line after that "\n" is the first kept one, whose start
    // is already in the index. When "c\nd" grows into "a\nb\nc\nd", addedBytes is 4, the added
    // starts are 0 and 2, the old starts 0 and 2 become 4 and 6, and the index reads 0, 2, 4, 6.
    for (qsizetype i = 0; i < addedBytes - 1; ++i)
        if (text_.constData()[i] == '\n')
            added.append(quint32(i + 1));
    if (addedBytes == 0)
        added.clear();
    starts_.insert(0, added.size(), 0);
    std::copy(added.cbegin(), added.cend(), starts_.begin());
    // If every old line went and none came, the index would be empty; it must still name one line.
    if (starts_.isEmpty())
        starts_.append(0);
    unitsValid_ = false;
    lastTopValid_ = false;

    // Laid-out lines keep their layouts under their new numbers.
    std::map<int, std::unique_ptr<Cached>> moved;
    // The pointers move and the layouts stay where they are in memory. Layouts of dropped lines
    // are left behind in the old map and freed when it is overwritten.
    for (auto &[line, cached] : layouts_)
        if (line < keptLines)
            moved.emplace(line + int(added.size()), std::move(cached));
    layouts_ = std::move(moved);

    const int shift = int(added.size());
    auto follow = [&](Position &p) {
        p.line += shift;
        if (p.line >= lineCount()) {
            p.line = lineCount() - 1;
            p.column = unitsOf(p.line);
        }
    };
    follow(anchor_);
    follow(caret_);
    // A view at the top stays there and so shows the new lines; a view scrolled down keeps the
    // lines it was showing. For top_ the column set by follow may be far too large for a row
    // number, which clampTop then corrects.
    if (!wasAtTop)
        follow(top_);
    clampTop();
    syncScrollBar();
    viewport()->update();
    if (tell) {
        // The removal is told first because removedAt counts in the old text. After the insertion
        // at 0, the same piece would lie further down by the length of the added text.
        if (!removed.isEmpty()) {
            QAccessibleTextRemoveEvent event(this, removedAt, removed);
            QAccessible::updateAccessibility(&event);
        }
        if (addedBytes > 0) {
            QAccessibleTextInsertEvent event(this, 0,
                                             QString::fromUtf8(text_.constData(), addedBytes));
            QAccessible::updateAccessibility(&event);
        }
    }
}

// --- layouts --------------------------------------------------------------------------------

int BoardTextView::textWidth() const
{
    // The margin is taken off both sides, so a viewport of 200 pixels leaves 192. The lower limit
    // of 1 keeps the wrapping width positive in a very narrow window.
    return std::max(viewport()->width() - 2 * Margin, 1);
}

void BoardTextView::releaseLayouts()
{
    layouts_.clear();
    lastTopValid_ = false;
}

QTextLayout *BoardTextView::layout(int line)
{
    // The width is checked on each request, so a resize needs no separate step to drop the
    // layouts. It also means that a call for one line can free the layouts of all others: a
    // pointer from an earlier call is good only while the width is unchanged and nothing releases
    // or drops the layouts.
    if (layoutWidth_ != textWidth()) {
        releaseLayouts();
        layoutWidth_ = textWidth();
    }
    if (auto it = layouts_.find(line); it != layouts_.end())
        return &it->second->layout;
    auto cached = std::make_unique<Cached>();
    const QString text = lineText(line);
    QTextLayout &l = cached->layout;
    l.setText(text);
    l.setFont(font());
    l.setCacheEnabled(true);
    // A layout takes its alignment as it is, not mirrored for its direction: a right-to-left
    // line is set against the right edge here, as a text document does.
    const bool rtl = text.isRightToLeft();
    QTextOption option(rtl ? Qt::AlignRight : Qt::AlignLeft);
    // There is no horizontal scrolling, so a word longer than a row, such as a long link, has to
    // break inside the word to stay readable.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
    l.setTextOption(option);
    int y = 0;
    l.beginLayout();
    for (QTextLine row = l.createLine(); row.isValid(); row = l.createLine()) {
        row.setLineWidth(layoutWidth_);
        row.setPosition(QPointF(0, y));
        y += qCeil(row.height());
    }
    l.endLayout();
    cached->height = y;
    QTextLayout *result = &cached->layout;
    layouts_.emplace(line, std::move(cached));
    return result;
}

int BoardTextView::lineHeight(int line)
{
    // Called for its effect: it puts the line into layouts_, without which at() would throw.
    layout(line);
    return layouts_.at(line)->height;
}

int BoardTextView::rowCount(int line)
{
    return std::max(layout(line)->lineCount(), 1);
}

void BoardTextView::dropFarLayouts()
{
    // The limit follows the window: 600 pixels with a 15 pixel font give 40 + 2 + 200 = 242 lines.
    // Lines that wrap need fewer layouts than that, so those on screen stay within it.
    const size_t keep = size_t(viewport()->height() / std::max(fontMetrics().height(), 1) + 2) +
                        SpareLayouts;
    while (layouts_.size() > keep) {
        // The laid-out line farthest from the top goes first.
        auto first = layouts_.begin();
        auto last = std::prev(layouts_.end());
        // The map is ordered by line, so the farthest line is either its first or its last entry,
        // and comparing these two is enough.
        if (top_.line - first->first > last->first - top_.line)
            layouts_.erase(first);
        else
            layouts_.erase(last);
    }
}

// --- scrolling ------------------------------------------------------------------------------

BoardTextView::Position BoardTextView::topEndingAt(int line, int row)
{
    const int room = viewport()->height() - Margin;
    int below = 0;
    for (int l = line; l >= 0; --l) {
        QTextLayout *t = layout(l);
        const int lastRow = l == line ? row : t->lineCount() - 1;
        const QTextLine end = t->lineAt(lastRow);
        const int bottom = int(end.y()) + qCeil(end.height());
        if (below + bottom > room) {
            // The line does not fit whole, but its lower rows may. The first row from which
            // everything down to the target fits becomes the top.
            for (int r = 0; r <= lastRow; ++r)
                if (below + bottom - int(t->lineAt(r).y()) <= room)
                    return {l, r};
            // Not even this line's last row fits above what is below it.
            return l == line ? Position{l, lastRow} : Position{l + 1, 0};
        }
        below += bottom;
    }
    // Everything from the first line down to the target fits, so the view can stay at the very
    // top.
    return {};
}

BoardTextView::Position BoardTextView::lastTop()
{
    // Finding the last top lays out a screenful of lines at the end of the text, so it is kept
    // until the text, the layouts, the height or the width change.
    if (!lastTopValid_ || lastTopHeight_ != viewport()->height() ||
        layoutWidth_ != textWidth()) {
        const int last = lineCount() - 1;
        lastTop_ = topEndingAt(last, rowCount(last) - 1);
        lastTopHeight_ = viewport()->height();
        lastTopValid_ = true;
    }
    return lastTop_;
}

void BoardTextView::clampTop()
{
    // The line is put in range first because rowCount lays it out. The column is limited by rows
    // here, not by characters as in clamp, and the result may not lie below the last top, which
    // would leave empty space under the text.
    top_.line = std::clamp(top_.line, 0, lineCount() - 1);
    top_.column = std::clamp(top_.column, 0, rowCount(top_.line) - 1);
    top_ = std::min(top_, lastTop());
}

void BoardTextView::syncScrollBar()
{
    const Position last = lastTop();
    const int max = last.line + (last.column > 0 ? 1 : 0);
    QScrollBar *bar = verticalScrollBar();
    // Changing the range or value calls scrollContentsBy, which would set top_ from the bar and
    // lose the row within the line. The flag limits that function to movements made by the user.
    syncingBar_ = true;
    bar->setRange(0, max);
    bar->setPageStep(std::max(viewport()->height() / std::max(fontMetrics().height(), 1), 1));
    bar->setSingleStep(1);
    bar->setValue(top_ == last ? max : top_.line);
    syncingBar_ = false;
}

void BoardTextView::scrollContentsBy(int, int)
{
    if (syncingBar_)
        return;
    const int value = verticalScrollBar()->value();
    const Position last = lastTop();
    // The maximum stands for the end of the text, whichever row that is; other values show a line
    // from its first row.
    top_ = value >= verticalScrollBar()->maximum() ? last : Position{value, 0};
    clampTop();
    viewport()->update();
}

void BoardTextView::scrollTo(int line, int row)
{
    top_ = {line, row};
    clampTop();
    syncScrollBar();
    viewport()->update();
}

void BoardTextView::scrollRows(int rows)
{
    // Walks line by line and uses up the rows each one has left. From row 1 of a three-row line, 4
    // rows down use 2 to reach the next line and then go 2 further from its first row. Lines
    // passed on the way are laid out, since their row counts are not known otherwise.
    while (rows > 0) {
        const int count = rowCount(top_.line);
        if (top_.column + rows < count) {
            top_.column += rows;
            break;
        }
        if (top_.line + 1 >= lineCount()) {
            top_.column = count - 1;
            break;
        }
        rows -= count - top_.column;
        ++top_.line;
        top_.column = 0;
    }
    while (rows < 0) {
        if (top_.column + rows >= 0) {
            top_.column += rows;
            break;
        }
        if (top_.line == 0) {
            top_.column = 0;
            break;
        }
        // Going to the last row of the line above costs the rows over the current one plus one:
        // from row 0 that is one step.
        rows += top_.column + 1;
        --top_.line;
        top_.column = rowCount(top_.line) - 1;
    }
    clampTop();
    syncScrollBar();
    viewport()->update();
}

void BoardTextView::ensureVisible(Position p)
{
    QTextLayout *l = layout(p.line);
    // The caret's column counts characters while top_ counts rows, so the position is turned into
    // its row before the two are compared.
    const int row = std::max(l->lineForTextPosition(p.column).lineNumber(), 0);
    const Position at{p.line, row};
    if (at < top_) {
        scrollTo(at.line, at.column);
        return;
    }
    // Scrolls no further than needed: a row above the window becomes its first row, a row below
    // becomes its last, and a visible one moves nothing.
    const Position lowest = topEndingAt(at.line, at.column);
    if (top_ < lowest)
        scrollTo(lowest.line, lowest.column);
}

void BoardTextView::scrollToPosition(Position p)
{
    ensureVisible(clamp(p));
}

// --- painting and hit testing ---------------------------------------------------------------

void BoardTextView::paintEvent(QPaintEvent *)
{
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::Text));
    const Position from = selectionStart(), to = selectionEnd();
    QTextCharFormat selected;
    selected.setBackground(palette().brush(QPalette::Highlight));
    selected.setForeground(palette().brush(QPalette::HighlightedText));
    const bool caretShown = hasFocus();
    const int height = viewport()->height();
    const QRect clip = viewport()->rect();
    int origin = 0;
    for (int line = top_.line; line < lineCount() && origin < height; ++line) {
        QTextLayout *l = layout(line);
        // The origin is where the line's first row would be drawn. If the top row lies 40 pixels
        // down in its line, the origin is 4 - 40 = -36, which puts that row at the margin and the
        // rows before it above the window.
        origin = line == top_.line ? Margin - int(l->lineAt(top_.column).y()) : origin;
        QList<QTextLayout::FormatRange> ranges;
        if (from != to && line >= from.line && line <= to.line) {
            const int start = line == from.line ? from.column : 0;
            const int end = line == to.line ? to.column : int(l->text().size());
            if (end > start)
                ranges.append({start, end - start, selected});
        }
        const QPointF at(Margin, origin);
        l->draw(&painter, at, ranges, clip);
        if (from != to && line >= from.line && line < to.line) {
            // The line's end is selected too: a space's width after its last row, as a text
            // editor shows it.
            const QTextLine last = l->lineAt(l->lineCount() - 1);
            const bool rtl = l->textOption().textDirection() == Qt::RightToLeft;
            const qreal x = rtl ? last.x() + Margin + (last.width() - last.naturalTextWidth()) -
                                      fontMetrics().horizontalAdvance(QLatin1Char(' '))
                                : last.x() + Margin + last.naturalTextWidth();
            painter.fillRect(QRectF(x, origin + last.y(),
                                    fontMetrics().horizontalAdvance(QLatin1Char(' ')),
                                    last.height()),
                             palette().brush(QPalette::Highlight));
        }
        if (caretShown && line == caret_.line)
            l->drawCursor(&painter, at, caret_.column, 1);
        origin += layouts_.at(line)->height;
    }
    // Dropping waits until painting is over, because the loop reads the layouts and heights of the
    // lines it draws.
    dropFarLayouts();
}

BoardTextView::Position BoardTextView::positionAt(QPoint point)
{
    int origin = 0;
    for (int line = top_.line; line < lineCount(); ++line) {
        QTextLayout *l = layout(line);
        if (line == top_.line)
            origin = Margin - int(l->lineAt(top_.column).y());
        const int firstRow = line == top_.line ? top_.column : 0;
        // A point above the text falls on the top row and one below it on the last row of the last
        // line, so a drag that leaves the window still gets a usable position.
        if (point.y() < origin + layouts_.at(line)->height || line + 1 == lineCount()) {
            for (int r = firstRow; r < l->lineCount(); ++r) {
                const QTextLine row = l->lineAt(r);
                if (point.y() < origin + row.y() + row.height() || r + 1 == l->lineCount())
                    return {line, row.xToCursor(point.x() - Margin)};
            }
        }
        origin += layouts_.at(line)->height;
    }
    return {lineCount() - 1, unitsOf(lineCount() - 1)};
}

// Calls `f(row, origin)` with the row `p` is on and the y its line's rows are counted from,
// when that row is on screen.
template <typename F> QRect BoardTextView::onScreen(Position p, F &&f)
{
    // A position in a line above the top one never enters the loop, and one in a line past the
    // bottom ends it early; both give an empty rectangle.
    p = clamp(p);
    int origin = 0;
    const int height = viewport()->height();
    for (int line = top_.line; line <= p.line && origin < height; ++line) {
        QTextLayout *l = layout(line);
        if (line == top_.line)
            origin = Margin - int(l->lineAt(top_.column).y());
        if (line == p.line) {
            const QTextLine row = l->lineForTextPosition(p.column);
            if (!row.isValid() || origin + row.y() >= height)
                return {};
            return f(l, row, p.column, origin);
        }
        origin += layouts_.at(line)->height;
    }
    return {};
}

QRect BoardTextView::characterRect(Position p)
{
    return onScreen(p, [](QTextLayout *l, const QTextLine &row, int column, int origin) {
        const qreal x = row.cursorToX(column);
        const qsizetype next = l->nextCursorPosition(column, QTextLayout::SkipCharacters);
        // At the end of a line there is no next character, and the rectangle is one pixel wide. In
        // right-to-left text the next position lies to the left, hence the minimum: from 50 to 42
        // gives x 42 and width 8, before the margin.
        const qreal x2 = next > column ? row.cursorToX(int(next)) : x + 1;
        return QRectF(std::min(x, x2) + Margin, origin + row.y(), std::max(std::abs(x2 - x), 1.0),
                      row.height())
            .toAlignedRect();
    });
}

QRect BoardTextView::cursorRect(Position p)
{
    return onScreen(p, [](QTextLayout *, const QTextLine &row, int column, int origin) {
        return QRect(int(row.cursorToX(column)) + Margin, origin + int(row.y()), 1,
                     qCeil(row.height()));
    });
}

// --- selection ------------------------------------------------------------------------------

BoardTextView::Position BoardTextView::clamp(Position p) const
{
    // The line must be in range before the column, since the column's limit is read from that
    // line.
    p.line = std::clamp(p.line, 0, lineCount() - 1);
    p.column = std::clamp(p.column, 0, unitsOf(p.line));
    return p;
}

void BoardTextView::select(Position anchor, Position caret)
{
    const Position oldAnchor = anchor_, oldCaret = caret_;
    anchor_ = clamp(anchor);
    caret_ = clamp(caret);
    caretX_ = -1;
    ensureVisible(caret_);
    selectionMayHaveChanged(oldAnchor, oldCaret);
}

void BoardTextView::selectAll()
{
    select({0, 0}, {lineCount() - 1, unitsOf(lineCount() - 1)});
    offerPrimarySelection();
}

QString BoardTextView::selectedText() const
{
    if (!hasSelection())
        return {};
    const Position from = selectionStart(), to = selectionEnd();
    const QString lines = QString::fromUtf8(text_.constData() + lineStart(from.line),
                                            lineEnd(to.line) - lineStart(from.line));
    const qsizetype end = lines.size() - (unitsOf(to.line) - to.column);
    return lines.mid(from.column, end - from.column);
}

void BoardTextView::copy() const
{
    if (hasSelection())
        QGuiApplication::clipboard()->setText(selectedText());
}

void BoardTextView::offerPrimarySelection() const
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    // The selection clipboard, pasted with the middle button under X11, exists only on some
    // platforms. It is set once a selection is finished, not at every step of a drag.
    if (hasSelection() && clipboard->supportsSelection())
        clipboard->setText(selectedText(), QClipboard::Selection);
}

void BoardTextView::selectionMayHaveChanged(Position oldAnchor, Position oldCaret)
{
    viewport()->update();
    // Ordering both pairs means that swapping anchor and caret is no change, as the same text
    // stays selected. The second condition leaves out a bare caret that moves: the selection is
    // empty before and after.
    const bool selectionMoved =
        std::minmax(oldAnchor, oldCaret) != std::minmax(anchor_, caret_) &&
        (oldAnchor != oldCaret || anchor_ != caret_);
    if (QAccessible::isActive()) {
        if (oldCaret != caret_) {
            QAccessibleTextCursorEvent event(this, offsetOf(caret_));
            QAccessible::updateAccessibility(&event);
        }
        if (selectionMoved) {
            QAccessibleTextSelectionEvent event(this, offsetOf(selectionStart()),
                                                offsetOf(selectionEnd()));
            QAccessible::updateAccessibility(&event);
        }
    }
    if (selectionMoved)
        emit selectionChanged();
}

void BoardTextView::setCaret(Position p, bool extend)
{
    const Position oldAnchor = anchor_, oldCaret = caret_;
    // Leaves caretX_ alone, unlike select, so that keyPressEvent can keep the remembered
    // horizontal position over several moves up or down.
    caret_ = clamp(p);
    if (!extend)
        anchor_ = caret_;
    ensureVisible(caret_);
    selectionMayHaveChanged(oldAnchor, oldCaret);
}

std::pair<int, int> BoardTextView::wordAt(Position p) const
{
    p = clamp(p);
    const QString text = lineText(p.line);
    if (text.isEmpty())
        return {0, 0};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text);
    finder.setPosition(p.column);
    int start = p.column;
    // Inside a word the start goes back to its beginning; at the end of the line it goes back too,
    // as nothing follows there. In "hello world", columns 7 and 11 both give 6 to 11, while column
    // 5, already a boundary, gives the space, 5 to 6.
    if (!finder.isAtBoundary() || p.column == text.size())
        start = int(std::max<qsizetype>(finder.toPreviousBoundary(), 0));
    finder.setPosition(start);
    qsizetype end = finder.toNextBoundary();
    if (end < 0)
        end = text.size();
    return {start, int(end)};
}

// --- offsets over the whole text ------------------------------------------------------------

int BoardTextView::characterCount() const
{
    return int(unitsIn(text_.constData(), text_.size()));
}

int BoardTextView::offsetOf(Position p) const
{
    p = clamp(p);
    // Built on first use after a change of text, so plain viewing never counts the whole text.
    // Entry i holds the units before line i * 1024, and each step counts only the bytes since the
    // one before.
    if (!unitsValid_) {
        unitCheckpoints_.clear();
        qsizetype units = 0, at = 0;
        for (int line = 0; line < lineCount(); line += CheckpointLines) {
            units += unitsIn(text_.constData() + at, lineStart(line) - at);
            at = lineStart(line);
            unitCheckpoints_.append(int(units));
        }
        unitsValid_ = true;
    }
    const int base = p.line / CheckpointLines * CheckpointLines;
    const qsizetype from = lineStart(base);
    return unitCheckpoints_[p.line / CheckpointLines] +
           int(unitsIn(text_.constData() + from, lineStart(p.line) - from)) + p.column;
}

BoardTextView::Position BoardTextView::positionOf(int offset) const
{
    // Called for its side effect. The search below reads the checkpoints, which may be missing or
    // out of date until offsetOf has run.
    offsetOf({}); // the checkpoints
    const auto after = std::upper_bound(unitCheckpoints_.cbegin(), unitCheckpoints_.cend(),
                                        std::max(offset, 0));
    const int checkpoint = int(std::max<qsizetype>(after - unitCheckpoints_.cbegin() - 1, 0));
    int units = unitCheckpoints_[checkpoint];
    for (int line = checkpoint * CheckpointLines; line < lineCount(); ++line) {
        const int length = unitsOf(line);
        if (offset <= units + length)
            return {line, std::max(offset - units, 0)};
        units += length + 1;
    }
    return {lineCount() - 1, unitsOf(lineCount() - 1)};
}

QString BoardTextView::textBetween(int start, int end) const
{
    if (end <= start)
        return {};
    const Position from = positionOf(start), to = positionOf(end);
    const QString lines = QString::fromUtf8(text_.constData() + lineStart(from.line),
                                            lineEnd(to.line) - lineStart(from.line));
    return lines.mid(from.column, end - start);
}

// --- keyboard -------------------------------------------------------------------------------

BoardTextView::Position BoardTextView::rowMove(Position from, int rows)
{
    QTextLayout *l = layout(from.line);
    QTextLine row = l->lineForTextPosition(from.column);
    // The horizontal position is taken at the first move and kept for those that follow, so a
    // caret that passes a short row returns to its old place on the next long one.
    if (caretX_ < 0)
        caretX_ = int(row.cursorToX(from.column));
    int line = from.line;
    int r = row.lineNumber() + rows;
    // The row number is carried across lines: one row up from row 0 gives -1, and adding the row
    // count of the line above turns that into its last row. What is still out of range at either
    // end of the text goes to the very start or end.
    while (r < 0 && line > 0) {
        --line;
        r += rowCount(line);
    }
    while (r >= rowCount(line) && line + 1 < lineCount()) {
        r -= rowCount(line);
        ++line;
    }
    if (r < 0)
        return {0, 0};
    if (r >= rowCount(line))
        return {line, unitsOf(line)};
    return {line, layout(line)->lineAt(r).xToCursor(caretX_)};
}

BoardTextView::Position BoardTextView::moved(Position from, int key, bool word)
{
    QTextLayout *l = layout(from.line);
    const bool rtl = l->textOption().textDirection() == Qt::RightToLeft;
    const int length = int(l->text().size());
    const QTextLayout::CursorMode mode = word ? QTextLayout::SkipWords : QTextLayout::SkipCharacters;
    auto forward = [&] {
        if (from.column >= length)
            return from.line + 1 < lineCount() ? Position{from.line + 1, 0} : from;
        return Position{from.line, l->nextCursorPosition(from.column, mode)};
    };
    // At a line's edge both helpers step over the "\n" to the neighbouring line; at the edges of
    // the text they return the position unchanged.
    auto back = [&] {
        if (from.column <= 0)
            return from.line > 0 ? Position{from.line - 1, unitsOf(from.line - 1)} : from;
        return Position{from.line, l->previousCursorPosition(from.column, mode)};
    };
    // One row fewer than fits, so a page keeps a row of overlap: 300 pixels with a 15 pixel font
    // move 19 rows.
    const int visibleRows = std::max(viewport()->height() / std::max(fontMetrics().height(), 1) - 1, 1);
    const QTextLine row = l->lineForTextPosition(from.column);
    switch (key) {
    case Qt::Key_Left:
        // Left and Right follow what is seen, so in a right-to-left line Left goes forward in the
        // text.
        return rtl ? forward() : back();
    case Qt::Key_Right:
        return rtl ? back() : forward();
    case Qt::Key_Up:
        return rowMove(from, -1);
    case Qt::Key_Down:
        return rowMove(from, 1);
    case Qt::Key_PageUp:
        // The view moves by the same number of rows as the caret, which keeps the caret at about
        // the same height in the window.
        scrollRows(-visibleRows);
        return rowMove(from, -visibleRows);
    case Qt::Key_PageDown:
        scrollRows(visibleRows);
        return rowMove(from, visibleRows);
    case Qt::Key_Home:
        return word ? Position{} : Position{from.line, row.textStart()};
    case Qt::Key_End: {
        if (word)
            return {lineCount() - 1, unitsOf(lineCount() - 1)};
        int end = row.textStart() + row.textLength();
        // A wrapped row ends where the next begins: the caret stays on this one.
        if (row.lineNumber() + 1 < l->lineCount() && end > row.textStart())
            end = l->previousCursorPosition(end);
        return {from.line, end};
    }
    }
    return from;
}

void BoardTextView::keyPressEvent(QKeyEvent *event)
{
    if (event == QKeySequence::Copy) {
        copy();
        return;
    }
    if (event == QKeySequence::SelectAll) {
        selectAll();
        return;
    }
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    const bool ctrl = event->modifiers() & Qt::ControlModifier;
    // The keypad flag does not count as a modifier, so arrows sent with it work. With Alt or
    // another modifier the switch gets 0 and the event is ignored, which lets a parent handle it.
    const Qt::KeyboardModifiers other =
        event->modifiers() & ~(Qt::ShiftModifier | Qt::ControlModifier | Qt::KeypadModifier);
    const int key = event->key();
    if (other == Qt::NoModifier && key == Qt::Key_Space && !ctrl) {
        // As in any read-only text: a page down, and with Shift up.
        scrollRows((shift ? -1 : 1) *
                   std::max(viewport()->height() / std::max(fontMetrics().height(), 1) - 1, 1));
        return;
    }
    switch (other == Qt::NoModifier ? key : 0) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End: {
        const int keptX = caretX_;
        const Position to = moved(caret_, key, ctrl);
        setCaret(to, shift);
        // Moves between rows keep the position remembered before this key, or the one just
        // recorded if there was none. Any other move forgets it, so the next one starts from the
        // new caret.
        if (key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_PageUp ||
            key == Qt::Key_PageDown)
            caretX_ = keptX < 0 ? caretX_ : keptX;
        else
            caretX_ = -1;
        if (shift)
            offerPrimarySelection();
        return;
    }
    default:
        event->ignore();
    }
}

// --- mouse ----------------------------------------------------------------------------------

void BoardTextView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    const Position at = positionAt(event->position().toPoint());
    // A third click counts when it comes before the timer started by the double click runs out,
    // and close to where that happened. It selects up to the start of the next line so that the
    // "\n" is included; the last line has none and ends at its own end.
    if (tripleClick_.isActive() &&
        (event->position().toPoint() - tripleClickPoint_).manhattanLength() <
            QApplication::startDragDistance()) {
        tripleClick_.stop();
        dragging_ = Dragging::Lines;
        dragOrigin_ = {at.line, 0};
        dragOriginEnd_ = {at.line, unitsOf(at.line)};
        const Position next =
            at.line + 1 < lineCount() ? Position{at.line + 1, 0} : dragOriginEnd_;
        select(dragOrigin_, next);
        return;
    }
    dragging_ = Dragging::Chars;
    setCaret(at, event->modifiers() & Qt::ShiftModifier);
    caretX_ = -1;
    // With Shift held setCaret leaves the anchor in place, so the drag goes on from the old anchor
    // and not from the point clicked.
    dragOrigin_ = dragOriginEnd_ = anchor_;
    lastMouse_ = event->position().toPoint();
}

void BoardTextView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    const Position at = positionAt(event->position().toPoint());
    const auto [start, end] = wordAt(at);
    dragging_ = Dragging::Words;
    dragOrigin_ = {at.line, start};
    dragOriginEnd_ = {at.line, end};
    select(dragOrigin_, dragOriginEnd_);
    tripleClickPoint_ = event->position().toPoint();
    // Starts the time in which another press counts as a triple click.
    tripleClick_.start(QGuiApplication::styleHints()->mouseDoubleClickInterval(), this);
}

void BoardTextView::mouseMoveEvent(QMouseEvent *event)
{
    if (dragging_ == Dragging::No || !(event->buttons() & Qt::LeftButton))
        return;
    lastMouse_ = event->position().toPoint();
    const bool outside = lastMouse_.y() < 0 || lastMouse_.y() >= viewport()->height();
    // While the pointer is above or below the text, the timer scrolls a row every 50 ms, about 20
    // rows a second, even if the mouse is still.
    if (outside && !autoScroll_.isActive())
        autoScroll_.start(50, this);
    else if (!outside)
        autoScroll_.stop();
    Position at = positionAt(lastMouse_);
    // By words or lines after a double or triple click, the first one kept whole.
    Position anchor = dragOrigin_;
    if (dragging_ == Dragging::Words) {
        const auto [start, end] = wordAt(at);
        // Dragging backwards puts the anchor at the far end of the first word, so that word stays
        // selected. In "one two three", starting on "two" (4 to 7), a drag to column 1 selects 0
        // to 7 and a drag to column 9 selects 4 to 13.
        if (at < dragOrigin_) {
            at.column = start;
            anchor = dragOriginEnd_;
        } else {
            at.column = std::max(at.line == dragOriginEnd_.line ? dragOriginEnd_.column : 0, end);
        }
    } else if (dragging_ == Dragging::Lines) {
        if (at < dragOrigin_) {
            at.column = 0;
            // Backwards by lines, the anchor moves behind the first line's "\n", so that line
            // stays selected whole.
            anchor = dragOrigin_.line + 1 < lineCount() ? Position{dragOrigin_.line + 1, 0}
                                                        : dragOriginEnd_;
        } else {
            at = at.line + 1 < lineCount() ? Position{at.line + 1, 0}
                                           : Position{at.line, unitsOf(at.line)};
        }
    }
    const Position oldAnchor = anchor_, oldCaret = caret_;
    anchor_ = clamp(anchor);
    caret_ = clamp(at);
    // Inside the window nothing scrolls, even if the caret's row is cut off at the bottom; select
    // would bring it fully into view and move the text under the pointer.
    if (!outside)
        viewport()->update();
    else
        ensureVisible(caret_);
    selectionMayHaveChanged(oldAnchor, oldCaret);
}

void BoardTextView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    autoScroll_.stop();
    if (dragging_ != Dragging::No)
        offerPrimarySelection();
    dragging_ = Dragging::No;
}

void BoardTextView::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == autoScroll_.timerId()) {
        // Scrolling comes first, so the simulated move finds the row that has just appeared and
        // extends the selection to it. The event has to carry the left button, or mouseMoveEvent
        // would return at once.
        scrollRows(lastMouse_.y() < 0 ? -1 : 1);
        QMouseEvent move(QEvent::MouseMove, lastMouse_, viewport()->mapToGlobal(lastMouse_),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        mouseMoveEvent(&move);
    } else if (event->timerId() == tripleClick_.timerId()) {
        // A QBasicTimer keeps firing until stopped; this makes it run out once.
        tripleClick_.stop();
    } else {
        QAbstractScrollArea::timerEvent(event);
    }
}

void BoardTextView::wheelEvent(QWheelEvent *event)
{
    // A wheel notch is 120 units. Small steps from a touchpad are collected: with 3 lines per
    // notch, a delta of 30 gives 90 and no row, a second one gives 180, so one row, and 60 are
    // kept. Division rounds towards zero, so the remainder works in both directions.
    wheelRemainder_ += event->angleDelta().y() * QApplication::wheelScrollLines();
    const int rows = wheelRemainder_ / 120;
    wheelRemainder_ -= rows * 120;
    if (rows != 0)
        scrollRows(-rows);
    // Accepted even at the ends of the text, so the parent does not start to scroll instead.
    event->accept();
}

void BoardTextView::contextMenuEvent(QContextMenuEvent *event)
{
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction *copyAction =
        menu->addAction(accelerated("&Copy", QKeySequence::Copy), this, &BoardTextView::copy);
    copyAction->setObjectName(QStringLiteral("edit-copy"));
    copyAction->setEnabled(hasSelection());
    menu->addSeparator();
    QAction *all = menu->addAction(accelerated("Select All", QKeySequence::SelectAll), this,
                                   &BoardTextView::selectAll);
    all->setObjectName(QStringLiteral("select-all"));
    all->setEnabled(!text_.isEmpty());
    // popup returns at once, so the menu must outlive this function; it is on the heap and deletes
    // itself when closed.
    menu->popup(event->globalPos());
}

// --- state ----------------------------------------------------------------------------------

void BoardTextView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    // The line at the top stays the same when the width changes, but its row may no longer exist
    // after wrapping again, so top_ is clamped before the bar is set from it.
    lastTopValid_ = false;
    clampTop();
    syncScrollBar();
}

void BoardTextView::focusInEvent(QFocusEvent *event)
{
    // The caret is painted only while the view has focus, so gaining focus needs a repaint.
    viewport()->update();
    QAbstractScrollArea::focusInEvent(event);
}

void BoardTextView::focusOutEvent(QFocusEvent *event)
{
    viewport()->update();
    QAbstractScrollArea::focusOutEvent(event);
}

void BoardTextView::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange || event->type() == QEvent::LayoutDirectionChange) {
        // The width may be unchanged, in which case layout() would not notice that the font is
        // different, so the layouts are dropped here.
        releaseLayouts();
        clampTop();
        syncScrollBar();
        viewport()->update();
    }
    QAbstractScrollArea::changeEvent(event);
}

// --- accessibility --------------------------------------------------------------------------

namespace {

// What a screen reader reads: the text by offsets over the whole board, each answer decoded
// from the lines it covers only.
class BoardTextAccessible : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    explicit BoardTextAccessible(BoardTextView *view)
        : QAccessibleWidget(view, QAccessible::EditableText)
    {
    }

    BoardTextView *view() const { return static_cast<BoardTextView *>(widget()); }

    void *interface_cast(QAccessible::InterfaceType t) override
    {
        if (t == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        s.editable = false;
        s.multiLine = true;
        s.selectableText = true;
        return s;
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return view()->toPlainText();
        return QAccessibleWidget::text(t);
    }

    void selection(int index, int *start, int *end) const override
    {
        *start = *end = 0;
        // The view has one selection at most, so 0 is the only valid index; others report an empty
        // range.
        if (index == 0 && view()->hasSelection()) {
            *start = view()->offsetOf(view()->selectionStart());
            *end = view()->offsetOf(view()->selectionEnd());
        }
    }
    int selectionCount() const override { return view()->hasSelection() ? 1 : 0; }
    // With room for a single selection, adding one replaces the one there is.
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int index) override
    {
        // Collapses the selection onto the caret, which stays where it is.
        if (index == 0)
            view()->select(view()->caret(), view()->caret());
    }
    void setSelection(int, int start, int end) override
    {
        view()->select(view()->positionOf(start), view()->positionOf(end));
    }
    int cursorPosition() const override { return view()->offsetOf(view()->caret()); }
    void setCursorPosition(int position) override
    {
        const BoardTextView::Position p = view()->positionOf(position);
        view()->select(p, p);
    }
    QString text(int start, int end) const override { return view()->textBetween(start, end); }
    int characterCount() const override { return view()->characterCount(); }

    QRect characterRect(int offset) const override
    {
        const QRect r = view()->characterRect(view()->positionOf(offset));
        if (r.isNull())
            return {};
        // Screen readers work in screen coordinates, the view in those of its viewport. A position
        // that is not on screen gives an empty rectangle, which is passed on without conversion.
        return QRect(view()->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    int offsetAtPoint(const QPoint &point) const override
    {
        const QPoint local = view()->viewport()->mapFromGlobal(point);
        // positionAt moves points outside to the nearest text, so they have to be turned away
        // before it is asked.
        if (!view()->viewport()->rect().contains(local))
            return -1;
        return view()->offsetOf(view()->positionAt(local));
    }
    void scrollToSubstring(int start, int) override
    {
        view()->scrollToPosition(view()->positionOf(start));
    }
    QString attributes(int offset, int *start, int *end) const override
    {
        *start = offset;
        *end = offset;
        return {};
    }

    // The piece of text of `type` around `offset`: [start, end).
    void bounds(int offset, QAccessible::TextBoundaryType type, int *start, int *end) const
    {
        const int count = characterCount();
        offset = std::clamp(offset, 0, count);
        const BoardTextView::Position p = view()->positionOf(offset);
        // The offset is clamped before this, so taking off the column gives exactly the offset of
        // the line's first character.
        const int lineStart = offset - p.column;
        switch (type) {
        case QAccessible::CharBoundary: {
            *start = offset;
            // Two units are fetched to see whether a surrogate pair starts here: for "a" followed
            // by an emoji, offset 1 gives 1 to 3, so the pair is not split.
            const QString c = view()->textBetween(offset, std::min(offset + 2, count));
            *end = std::min(offset + (!c.isEmpty() && c.at(0).isHighSurrogate() ? 2 : 1), count);
            return;
        }
        case QAccessible::WordBoundary: {
            const auto [from, to] = view()->wordAt(p);
            *start = lineStart + from;
            *end = lineStart + std::max(to, from);
            if (*end == *start && offset < count) // at a line's end: its "\n"
                *end = *start + 1;
            return;
        }
        case QAccessible::NoBoundary:
            *start = 0;
            *end = count;
            return;
        default: { // lines, sentences, paragraphs: a board's line is all three
            *start = lineStart;
            // The "\n" is counted in, so that line pieces follow each other without a gap: in
            // "ab\ncd", offset 1 gives 0 to 3 and offset 4 gives 3 to 5. The limit is for the last
            // line, which has no "\n".
            const int length = int(view()->lineText(p.line).size());
            *end = std::min(lineStart + length + 1, count);
            return;
        }
        }
    }

    QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int *start,
                         int *end) const override
    {
        bounds(offset, type, start, end);
        return text(*start, *end);
    }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int *start,
                             int *end) const override
    {
        int s = 0, e = 0;
        bounds(offset, type, &s, &e);
        if (s <= 0) {
            *start = *end = 0;
            return {};
        }
        // The unit just before this piece lies in the one before it, so its bounds are the answer.
        // A piece that starts at 0 has none before it.
        bounds(s - 1, type, start, end);
        return text(*start, *end);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType type, int *start,
                            int *end) const override
    {
        int s = 0, e = 0;
        bounds(offset, type, &s, &e);
        const int count = characterCount();
        if (e >= count) {
            *start = *end = count;
            return {};
        }
        bounds(e, type, start, end);
        return text(*start, *end);
    }
};

QAccessibleInterface *accessibleBoard(const QString &className, QObject *object)
{
    // Qt asks the factories by class name, so any other class gets a null pointer and is left to
    // the other factories. The object returned belongs to Qt's accessibility cache.
    if (className == QLatin1String(BoardTextView::staticMetaObject.className()) &&
        object->isWidgetType())
        return new BoardTextAccessible(static_cast<BoardTextView *>(object));
    return nullptr;
}

} // namespace

void BoardTextView::installAccessibleFactory()
{
    // The static local runs the installation once for the whole program, however many views are
    // made.
    static const bool installed = [] {
        QAccessible::installFactory(accessibleBoard);
        return true;
    }();
    (void)installed;
}

} // namespace brevio
