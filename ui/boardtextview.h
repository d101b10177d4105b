#pragma once

#include "server/boardtext.h"

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QByteArray>
#include <QList>
#include <QPoint>
#include <QString>

#include <map>
#include <memory>

class QTextLayout;

namespace brevio {

// A read-only view of a long text kept as UTF-8 lines joined by "\n", the way a log viewer
// shows a file of any size: the bytes are shared with whoever fetched them, the view keeps one
// 4-byte start per line, and only the lines on screen (and a few around them) are decoded and
// laid out, at the current width. The scroll position is a line and a row within it, so the
// height of the whole text is never needed; the scroll bar counts lines.
//
// Positions are a line and a UTF-16 offset within that line as decoded; offsets over the whole
// text (for accessibility tools) count UTF-16 units with one for each "\n".
class BoardTextView : public QAbstractScrollArea
{
    Q_OBJECT
public:
    struct Position
    {
        int line = 0;
        int column = 0;
        friend auto operator<=>(const Position &, const Position &) = default;
    };

    explicit BoardTextView(QWidget *parent = nullptr);
    ~BoardTextView() override;

    // Shows `text` from its top, nothing selected.
    void setText(const QByteArray &text);
    // The view now shows `text`, which is what it showed with the lines `change` says put on
    // top and taken from the bottom. The reader's place and the selection stay on the lines
    // they were on; a view scrolled to its top stays there, so the new lines show.
    void addOnTop(const QByteArray &text, const BoardChange &change);
    const QByteArray &bytes() const { return text_; }
    // The whole text decoded; what the view holds costs nothing like it.
    QString toPlainText() const { return QString::fromUtf8(text_); }
    bool isReadOnly() const { return true; }

    int lineCount() const { return int(starts_.size()); }
    QString lineText(int line) const;
    // How many rows `line` takes at the current width.
    int rowCount(int line);

    // The line and row at the top of the view.
    Position topPosition() const { return {top_.line, top_.column}; }
    bool atTop() const { return top_.line == 0 && top_.column == 0; }
    // Puts the row `row` of `line` at the top, or as near as the end of the text allows.
    void scrollTo(int line, int row = 0);
    // The position under `point`, in the viewport's coordinates.
    Position positionAt(QPoint point);

    Position selectionStart() const { return std::min(anchor_, caret_); }
    Position selectionEnd() const { return std::max(anchor_, caret_); }
    Position caret() const { return caret_; }
    bool hasSelection() const { return anchor_ != caret_; }
    // Selects from `anchor` to `caret`, clamped to the text; the caret is scrolled into view.
    void select(Position anchor, Position caret);
    // The selection with its lines joined by "\n".
    QString selectedText() const;
    void selectAll();
    void copy() const;

    // Offsets over the whole text, in UTF-16 units.
    int characterCount() const;
    int offsetOf(Position p) const;
    Position positionOf(int offset) const;
    QString textBetween(int start, int end) const;
    // Where the character at `p` is drawn, in the viewport's coordinates; empty when it is
    // not on screen.
    QRect characterRect(Position p);
    // The caret's place at `p`, a pixel wide, in the viewport's coordinates; empty when it is
    // not on screen.
    QRect cursorRect(Position p);
    void scrollToPosition(Position p);
    // Word bounds around `p` in its line, as a reader's double click takes them.
    std::pair<int, int> wordAt(Position p) const;

    // Drops the laid-out lines: the view is not on screen.
    void releaseLayouts();

signals:
    void selectionChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void changeEvent(QEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    QTextLayout *layout(int line);
    int lineHeight(int line);
    int textWidth() const;
    void rebuildIndex();
    qsizetype lineStart(int line) const { return starts_[line]; }
    qsizetype lineEnd(int line) const;
    int unitsOf(int line) const;
    void dropFarLayouts();

    // Scrolling by rows, the top kept within the text.
    void scrollRows(int rows);
    Position lastTop();
    void clampTop();
    void syncScrollBar();
    void ensureVisible(Position p);
    // The top that puts the bottom of row `row` of `line` at the bottom of the view.
    Position topEndingAt(int line, int row);
    static void installAccessibleFactory();
    template <typename F> QRect onScreen(Position p, F &&f);

    Position moved(Position from, int key, bool word);
    Position rowMove(Position from, int rows);
    void setCaret(Position p, bool extend);
    void selectionMayHaveChanged(Position oldAnchor, Position oldCaret);
    void offerPrimarySelection() const;
    Position clamp(Position p) const;

    QByteArray text_;
    QList<quint32> starts_;
    // Units before every 1024th line, built on demand for offsets over the whole text.
    mutable QList<int> unitCheckpoints_;
    mutable bool unitsValid_ = false;

    struct Cached;
    std::map<int, std::unique_ptr<Cached>> layouts_;
    int layoutWidth_ = -1;

    Position top_; // a line, and a row within it (in column)
    Position anchor_;
    Position caret_;
    int caretX_ = -1; // the x kept through up and down moves
    bool syncingBar_ = false;
    // The top when scrolled to the end, for the height it was found at.
    Position lastTop_;
    int lastTopHeight_ = -1;
    bool lastTopValid_ = false;
    int wheelRemainder_ = 0;

    enum class Dragging { No, Chars, Words, Lines } dragging_ = Dragging::No;
    Position dragOrigin_;
    Position dragOriginEnd_;
    QPoint lastMouse_;
    QBasicTimer autoScroll_;
    QBasicTimer tripleClick_;
    QPoint tripleClickPoint_;
};

} // namespace brevio
