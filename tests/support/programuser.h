#pragma once

#include "desktop.h"

#include <QImage>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

// The real program as a user sees it and types into it, from outside: a window's look, the text
// a user gets by selecting all of a window's and copying it, and a line typed into the main
// window's input line. The soak and the cluster's schedule drive the program through these.
class ProgramUser
{
public:
    explicit ProgramUser(const Desktop &desktop) : desktop_(desktop) {}

    QImage shot(const QString &window) const;
    // The input line, the main window's top row: its tint, and whether it holds any text.
    static bool notSentTint(const QImage &main);
    static bool inputHasText(const QImage &main);
    QString copyText(const QString &window) const;
    // What the main window's input line holds, as a user reads it.
    QString inputText(const QString &main) const
    {
        return inputHasText(shot(main)) ? copyText(main) : QString();
    }
    // Types `text` over what the input line holds, as a user does: type, look, and type again
    // over what came out wrong (the first keys can come before the window has the keyboard).
    // What the line holds then.
    QString type(const QString &main, const QString &text) const;

private:
    const Desktop &desktop_;
    QTemporaryDir shots_;
    mutable int copies_ = 0;
};

// `env` with the program's clock running `speed` times faster (Debian's faketime): its 30 s poll
// and every wait of its own shortened alike.
QProcessEnvironment withFasterClock(QProcessEnvironment env, int speed);
