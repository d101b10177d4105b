/*
 * Watches for the active modal dialog with a short timer, which also fires inside the dialog's own
 * event loop, so a test can sit in exec() and still be answered. Answers queued with then() are
 * taken from the front by poll(), which first records the dialog in seen. Queue them before the
 * dialog opens: one that finds the queue empty is rejected. Answers left over show in
 * unanswered().
 */
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <deque>
#include <functional>

// Answers the modal dialogs a test provokes, one answer for each dialog in the order they
// appear, and remembers what each showed.
class ModalScript : public QObject
{
public:
    struct Seen
    {
        QString className;
        QString title;
        // The label of an input dialog or the text of a message box; empty for other kinds.
        QString text;
    };
    using Answer = std::function<void(QWidget *)>;

    ModalScript()
    {
        timer_.setInterval(5);
        connect(&timer_, &QTimer::timeout, this, &ModalScript::poll);
        timer_.start();
    }

    ModalScript &then(Answer answer)
    {
        answers_.push_back(std::move(answer));
        return *this;
    }

    static Answer input(const QString &text)
    {
        // Fits a QInputDialog only. The text is captured by value because the answer runs long
        // after this call returned.
        return [text](QWidget *w) {
            auto *d = qobject_cast<QInputDialog *>(w);
            d->setTextValue(text);
            d->accept();
        };
    }
    static Answer cancel()
    {
        // Clicking the button gives the caller the same result as a user's click; a message box
        // must therefore have a Cancel button.
        return [](QWidget *w) {
            if (auto *box = qobject_cast<QMessageBox *>(w))
                box->button(QMessageBox::Cancel)->click();
            else
                qobject_cast<QDialog *>(w)->reject();
        };
    }
    static Answer ok()
    {
        return [](QWidget *w) {
            if (auto *box = qobject_cast<QMessageBox *>(w))
                box->button(QMessageBox::Ok)->click();
            else
                qobject_cast<QDialog *>(w)->accept();
        };
    }

    QList<Seen> seen;
    int unanswered() const { return int(answers_.size()); }

private:
    void poll()
    {
        QWidget *w = QApplication::activeModalWidget();
        // A dialog stays active over many ticks of 5 ms; without the mark, one dialog would use up
        // several answers.
        if (!w || !w->isVisible() || w->property("scriptAnswered").toBool())
            return;
        w->setProperty("scriptAnswered", true);
        Seen s{QString::fromLatin1(w->metaObject()->className()), w->windowTitle(), {}};
        if (auto *d = qobject_cast<QInputDialog *>(w))
            s.text = d->labelText();
        else if (auto *box = qobject_cast<QMessageBox *>(w))
            s.text = box->text();
        seen.append(s);
        if (answers_.empty()) {
            // An unexpected dialog: close it so the test fails instead of hanging.
            if (auto *d = qobject_cast<QDialog *>(w))
                d->reject();
            return;
        }
        // Taken off the queue before it runs, so a dialog that this answer brings up gets the next
        // one.
        Answer answer = std::move(answers_.front());
        answers_.pop_front();
        QPointer<QWidget> guard(w);
        // Runs in a later pass of the event loop, once poll() has returned. The dialog may be
        // destroyed by then, which the guard notices.
        QTimer::singleShot(0, this, [answer, guard] {
            if (guard)
                answer(guard);
        });
    }

    QTimer timer_;
    std::deque<Answer> answers_;
};
