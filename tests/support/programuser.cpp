// The program as a user sees it; see programuser.h.
#include "programuser.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTest>

QImage ProgramUser::shot(const QString &window) const
{
    const QString path = shots_.filePath("shot.png");
    QFile::remove(path);
    desktop_.screenshot(window, path);
    return QImage(path);
}

bool ProgramUser::notSentTint(const QImage &main)
{
    const QRgb c = main.pixel(main.width() - 6, 10);
    return qRed(c) - qGreen(c) > 20;
}

bool ProgramUser::inputHasText(const QImage &main)
{
    // Anything but the line's own background, from x 8 on: the text cursor blinks at the left
    // edge of an empty line, and selected text is light on the selection's colour.
    const QRgb background = main.pixel(main.width() - 6, 10);
    for (int y = 4; y < 16; ++y)
        for (int x = 8; x < main.width() - 10; ++x) {
            const QRgb c = main.pixel(x, y);
            if (qAbs(qRed(c) - qRed(background)) + qAbs(qGreen(c) - qGreen(background)) +
                    qAbs(qBlue(c) - qBlue(background)) >
                90)
                return true;
        }
    return false;
}

// The clipboard holds a marker of the test's first, so that the copy is told from what was
// there before: the program takes its keys in its own time.
QString ProgramUser::copyText(const QString &window) const
{
    const QString marker = QStringLiteral("(nothing copied %1)").arg(++copies_);
    auto clipboard = [this] { return desktop_.run("xclip", {"-o", "-selection", "clipboard"}); };
    QProcess holder;
    holder.setProcessEnvironment(desktop_.env());
    // In the foreground, it serves the marker until someone else takes the clipboard.
    holder.start("xclip", {"-i", "-selection", "clipboard", "-quiet"});
    holder.write(marker.toUtf8());
    holder.closeWriteChannel();
    for (QDeadlineTimer d(5000); clipboard() != marker && !d.hasExpired(); QTest::qWait(5)) {
    }
    desktop_.xdotool({"windowfocus", "--sync", window});
    desktop_.xdotool({"key", "ctrl+a", "ctrl+c"});
    QString text = marker;
    for (QDeadlineTimer d(5000); text == marker && !d.hasExpired(); QTest::qWait(5))
        text = clipboard();
    if (!holder.waitForFinished(1000)) {
        holder.kill();
        holder.waitForFinished(1000);
    }
    return text;
}

QString ProgramUser::type(const QString &main, const QString &text) const
{
    QString typed;
    for (int attempt = 0; attempt < 3 && typed != text; ++attempt) {
        desktop_.xdotool({"windowfocus", "--sync", main});
        desktop_.xdotool({"key", "ctrl+a"});
        desktop_.xdotool({"type", "--delay", "5", text});
        typed = inputText(main);
    }
    return typed;
}

QProcessEnvironment withFasterClock(QProcessEnvironment env, int speed)
{
    const QString faketime = QStringLiteral("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1");
    const QString preload = env.value("LD_PRELOAD");
    env.insert("LD_PRELOAD", preload.isEmpty() ? faketime : preload + ' ' + faketime);
    env.insert("FAKETIME", QStringLiteral("+0 x%1").arg(speed));
    // A sanitized build's runtime wants to come first; preloading faketime is on purpose.
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
    return env;
}
