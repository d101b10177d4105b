/*
 * Moves the running copy's state into a new copy of the program. On the old side captureRunState
 * reads the live windows and restartInPlace encodes the result for the platform's channel; on the
 * new side takeHandedOverState fetches and decodes the bytes and applyRunState puts them into
 * fresh windows. The stream carries no field names, so encodeRunState and decodeRunState must keep
 * the same fields in the same order and with the same types.
 */
#include "app/handover.h"

#include "app/program.h"
#include "platform/handoverchannel.h"

#include <QDataStream>
#include <QIODevice>

namespace brevio {

namespace {

// Written first and compared first, so bytes of another layout are refused before a field is read.
// Changing the field list calls for a new value here.
constexpr char Magic[] = "brevio run state 2";
// A board past this size is left out: the new copy then counts its first board as a fresh
// start does, and what the user typed and sees is handed over all the same.
constexpr qsizetype MaxBoard = qsizetype(32) * 1024 * 1024;

} // namespace

QByteArray encodeRunState(const RunState &s)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // Pinned on both sides, so the encoding does not depend on the Qt each copy runs with.
    out.setVersion(QDataStream::Qt_6_0);
    out << QByteArray(Magic) << s.userName << s.message << s.messageNotSent << s.serverUrl
        << s.lastLineCount << s.notificationsOn << s.mainWindowShown << s.notification
        << s.notificationShown << s.unseen << s.restartedFor << s.board.has_value();
    if (s.board)
        out << s.board->text << qint32(s.board->lines);
    return bytes;
}

std::optional<RunState> decodeRunState(const QByteArray &bytes)
{
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_6_0);
    QByteArray magic;
    in >> magic;
    if (magic != Magic)
        return std::nullopt;
    RunState s;
    bool board = false;
    in >> s.userName >> s.message >> s.messageNotSent >> s.serverUrl >> s.lastLineCount >>
        s.notificationsOn >> s.mainWindowShown >> s.notification >> s.notificationShown >>
        s.unseen >> s.restartedFor >> board;
    if (board) {
        BoardText text;
        qint32 lines = 0;
        in >> text.text >> lines;
        text.lines = lines;
        s.board = std::move(text);
    }
    // Bytes cut short leave a bad status and bytes left over fail atEnd, so a half-read state is
    // never returned.
    if (in.status() != QDataStream::Ok || !in.atEnd())
        return std::nullopt;
    return s;
}

// Leaves restartedFor empty: the caller knows the host and fills it in.
RunState captureRunState(const Program &program)
{
    const TForm1 &f = *program.Form1;
    RunState s;
    s.userName = f.userName();
    s.message = f.message();
    s.messageNotSent = f.messageNotSent();
    s.serverUrl = f.serverUrl();
    s.lastLineCount = program.tracking.LastLineCount;
    s.notificationsOn = f.notificationsOn();
    s.mainWindowShown = f.isVisible();
    s.notification = program.Form2->text();
    s.notificationShown = program.Form2->isShownOrDue();
    s.unseen = program.announcer.unseen();
    // A size of exactly 33554432 (32 * 1024 * 1024) is still handed over; one more and s.board
    // stays empty.
    if (const auto &board = program.tracking.lastBoard(); board && board->text.size() <= MaxBoard)
        s.board = board;
    return s;
}

// The fields go in before startWithoutTray, which may show the main window. The unseen mark comes
// last, since Program clears it whenever Form1 emits opened.
void applyRunState(Program &program, const RunState &s)
{
    TForm1 &f = *program.Form1;
    f.setUserName(s.userName);
    f.setServerUrl(s.serverUrl);
    program.tracking.LastLineCount = s.lastLineCount;
    if (s.board)
        program.tracking.resumeFrom(*s.board);
    f.setNotificationsOn(s.notificationsOn);
    f.setMessage(s.message);
    f.setMessageNotSent(s.messageNotSent);
    TForm2 &form2 = *program.Form2;
    form2.setText(s.notification);
    program.startWithoutTray();
    if (s.mainWindowShown)
        f.MenuItem2Click();
    if (s.notificationShown)
        form2.showOnTop();
    // Showing the main window has seen them already.
    program.announcer.setUnseen(s.unseen && !s.mainWindowShown);
}

void restartInPlace(const std::vector<std::string> &arguments, const RunState &state)
{
    restartInPlaceWith(arguments, encodeRunState(state));
}

// Empty both when nothing was handed over and when the bytes do not decode; main then goes through
// StartUp as usual.
std::optional<RunState> takeHandedOverState()
{
    const std::optional<QByteArray> bytes = takeHandedOverBytes();
    if (!bytes)
        return std::nullopt;
    return decodeRunState(*bytes);
}

} // namespace brevio
