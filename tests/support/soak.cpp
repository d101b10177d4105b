// The soak's engine; see soak.h.
#include "soak.h"

#include "httpprobe.h"
#include "scriptedserver.h"
#include "testdir.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTest>

#include <csignal>

#include <algorithm>
#include <climits>
#include <optional>

namespace soak {

namespace {

// One simulated hour of the schedule, drawn from `rng`: busy, quiet or a burst, and now and then
// everything else.
QList<Event> hourOfEvents(std::mt19937_64 &rng, double start, bool trayRestart, bool night)
{
    auto chance = [&rng](double p) { return std::uniform_real_distribution<>(0, 1)(rng) < p; };
    auto within = [&rng](double from, double to) {
        return std::uniform_real_distribution<>(from, to)(rng);
    };
    QList<Event> events;
    auto add = [&](double at, Event::Kind kind, int n = 0, Fault fault = Fault::None) {
        events.append(Event{start + at, kind, n, fault});
    };
    const double kindOfHour = within(0, 1);
    if (kindOfHour < 0.25) { // quiet
        for (int i = int(within(0, 3)); i > 0; --i)
            add(within(0, Hour), Event::OthersPost);
    } else if (kindOfHour < 0.85) {
        for (int i = std::poisson_distribution<>(30)(rng); i > 0; --i)
            add(within(0, Hour), Event::OthersPost);
    } else { // a burst: a conversation in a few minutes
        const double at = within(0, Hour - 300);
        for (int i = int(within(40, 100)); i > 0; --i)
            add(at + within(0, 300), Event::OthersPost);
    }
    if (chance(0.25)) {
        const double open = within(0, Hour - 700);
        add(open, Event::Open, chance(0.6) ? 1 : 0);
        add(open + within(60, 600), Event::Close, chance(0.3) ? 1 : 0);
    }
    if (chance(0.35))
        add(within(0, Hour), Event::Dismiss);
    if (chance(1.0 / 20))
        add(within(0, Hour), Event::Replace, chance(0.5) ? 1 : 0);
    if (chance(1.0 / 30)) {
        const double stop = within(0, Hour - 2400);
        const double back = stop + within(300, 2400);
        add(stop, Event::Stop);
        add(back, Event::Start);
        // The user tries to post while it is away.
        if (chance(0.6)) {
            add(within(stop + 10, back - 120), Event::Open, 1);
            add(back - 60, Event::Close);
        }
    }
    // And one hour in twenty the user is on the road: a hotel's or a train's network answers
    // with its captive portal's page, or a redirect to it.
    const std::pair<double, Fault> pollFaults[] = {{0.15, Fault::ServerError},
                                                   {0.15, Fault::CutShort},
                                                   {0.025, Fault::Portal},
                                                   {0.025, Fault::PortalRedirect}};
    for (const auto &[p, fault] : pollFaults)
        if (chance(p))
            add(within(0, Hour), Event::PollFault, 0, fault);
    const std::pair<double, Fault> postFaults[] = {{0.05, Fault::ServerError},
                                                   {0.05, Fault::CutShort}};
    for (const auto &[p, fault] : postFaults)
        if (chance(p))
            add(within(0, Hour), Event::PostFault, 0, fault);
    if (trayRestart)
        add(within(0, Hour), Event::TrayRestart);
    if (night)
        add(within(0, Hour), Event::Replace, 2);
    std::stable_sort(events.begin(), events.end(),
                     [](const Event &a, const Event &b) { return a.at < b.at; });
    return events;
}

} // namespace

// The Windows build under Wine: one simulated day at 30 times unless told otherwise. Past a
// speed-up that depends on the machine (40 times on two cores here, 70 on eight), explorer.exe,
// which holds the tray icons, takes no clicks on them: they reach its X11 driver, never its
// window.
Config wineConfig()
{
    Config c;
    c.installer = qEnvironmentVariable("BREVIO_INSTALLER");
    c.days = envNumber("BREVIO_SOAK_DAYS", 1);
    c.speed = envNumber("BREVIO_SOAK_SPEED", 30);
    return c;
}

void check(bool ok, const QString &what)
{
    if (!ok)
        throw Failure(what.toStdString());
}

qint64 statusField(qint64 pid, const QByteArray &field)
{
    for (const QByteArray &line : fileBytes(QStringLiteral("/proc/%1/status").arg(pid)).split('\n'))
        if (line.startsWith(field + ":"))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Least squares: the change of y per unit of x.
double slope(const QList<QPointF> &points)
{
    if (points.size() < 2)
        return 0;
    double mx = 0, my = 0;
    for (const QPointF &p : points)
        mx += p.x(), my += p.y();
    mx /= double(points.size()), my /= double(points.size());
    double sxy = 0, sxx = 0;
    for (const QPointF &p : points)
        sxy += (p.x() - mx) * (p.y() - my), sxx += (p.x() - mx) * (p.x() - mx);
    return sxx > 0 ? sxy / sxx : 0;
}

Growth growthBesideTheStack(const QList<std::array<double, 3>> &points)
{
    // The normal equations of memory = a + b * time + c * stacked, solved by Cramer's rule.
    double n = 0, t = 0, l = 0, m = 0, tt = 0, ll = 0, tl = 0, tm = 0, lm = 0;
    for (const auto &[time, memory, lines] : points) {
        n += 1, t += time, l += lines, m += memory;
        tt += time * time, ll += lines * lines, tl += time * lines;
        tm += time * memory, lm += lines * memory;
    }
    const auto det3 = [](double a, double b, double c, double d, double e, double f, double g,
                         double h, double i) {
        return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    };
    const double d = det3(n, t, l, t, tt, tl, l, tl, ll);
    Growth g;
    // A stack that never changed, or changed only in step with time, says nothing of its own
    // cost: then (as when a line seems to cost less than nothing) the stack is left out.
    if (std::abs(d) > 1e-9 * std::max(1.0, n * tt * ll)) {
        g.perTime = det3(n, m, l, t, tm, tl, l, lm, ll) / d;
        g.perLine = det3(n, t, m, t, tt, tm, l, tl, lm) / d;
    }
    if (g.perLine <= 0 || std::abs(d) <= 1e-9 * std::max(1.0, n * tt * ll)) {
        QList<QPointF> line;
        for (const auto &[time, memory, lines] : points)
            line << QPointF(time, memory);
        g = {slope(line), 0};
    }
    return g;
}

double median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QByteArray Soak::boardBytes() const
{
    const Probe p = probe("http://127.0.0.1:" + QByteArray::number(boardPort_) + "/pager.txt");
    check(p.complete && p.status == 200, "the board did not answer a direct read" + where());
    return p.body;
}

// Milliseconds until `shown` holds, or -1 after `ms`.
qint64 Soak::waitForWindow(const std::function<bool()> &shown, int ms) const
{
    QElapsedTimer took;
    took.start();
    while (took.elapsed() < ms) {
        if (shown())
            return took.elapsed();
        QTest::qWait(5);
    }
    return -1;
}

bool Soak::visible(const QString &window) const
{
    return visibleWindows().contains(window);
}

// The installer run silently into a prefix of the soak's own, made and filled without faketime:
// libfaketime fakes files' times too, and Wine, finding its prefix older than itself, would
// update it at every start.
void Soak::installUnderWine()
{
    wine_ = std::make_unique<WinePrefix>(desktop_.env());
    check(wine_->ready(), "wineboot made no prefix");
    // Wine hands a window the keyboard when the window manager offers it (WM_TAKE_FOCUS), and
    // there is none here; told not to wait for one, it takes the X server's focus as Windows'
    // own, so the test's select-all-and-copy reaches the notification window, which never
    // takes the focus by itself.
    wine_->run(
        {"reg", "add", R"(HKCU\Software\Wine\X11 Driver)", "/v", "UseTakeFocus", "/d", "N", "/f"});
    wine_->run({QDir::toNativeSeparators(config_.installer), "/S"});
    wine_->waitIdle();
    exe_ = wine_->user() + "/AppData/Local/Programs/Brevio/brevio.exe";
    check(QFile::exists(exe_), "the installer put no brevio.exe in " + exe_);
}

// Under Wine, explorer.exe started under sped-up time now and then takes no clicks on the tray
// icons from its start, for as long as it runs (docs/reliability.md): before the schedule
// begins, a right click must open the menu, or Wine is ended and started afresh. Once it has
// taken a click it went on taking them.
void Soak::startProgram()
{
    for (int attempt = 1;; ++attempt) {
        launch();
        if (!wine_ || trayAnswers())
            return;
        note("Wine's tray took no click from its start: Wine is started afresh");
        ++result_.wineRestarts;
        check(attempt < 3, "Wine's tray took no click in three starts");
        brevio_.kill();
        brevio_.waitForFinished(5000);
        wine_->end();
        icon_.clear();
    }
}

bool Soak::trayAnswers()
{
    for (int click = 0; click < 2; ++click) {
        const Click c = clickTray("3", isTrayMenu);
        if (c.answered) {
            desktop_.xdotool({"key", "Escape"});
            check(waitForWindow([&] { return !visible(c.window); }, 5000) >= 0,
                  "the tray menu did not go");
            return true;
        }
    }
    return false;
}

Soak::Click Soak::clickTray(const char *button,
                            const std::function<bool(const QString &, bool)> &wanted)
{
    ClickWatch watch(desktop_.display(), icon_, windowClass());
    check(watch.ready(), "no record of the X server's events: " + watch.problem() + where());
    desktop_.xdotool({"mousemove", "--window", icon_, "8", "8", "click", button});
    Click c;
    c.answered = watch.wait(wanted, 5000);
    c.ms = watch.answerMs();
    c.window = watch.window();
    c.place = watch.place();
    c.trace = watch.trace();
    return c;
}

void Soak::launch()
{
    QProcessEnvironment env = wine_ ? wine_->env() : desktop_.env();
    env.insert("LD_PRELOAD", config_.preload);
    env = withFasterClock(env, config_.speed);
    brevio_.setProcessEnvironment(env);
    brevio_.setWorkingDirectory(work_.path());
    brevio_.setProcessChannelMode(QProcess::ForwardedChannels);
    if (wine_) {
        // Wine's server, its services and explorer.exe (the desktop and the tray) start from
        // this process and share its clock, as they must: the program's waits are timed by
        // the server. The prefix's files keep their own times (see installUnderWine).
        // explorer.exe comes first, and the program once it is up: a program that starts it
        // itself under sped-up time found it gone now and then (at 100 times, two starts in
        // five here) and never got a desktop. The shell becomes brevio.exe itself.
        env.insert("NO_FAKE_STAT", "1");
        brevio_.setProcessEnvironment(env);
        const QString up = work_.filePath("explorer-is-up");
        brevio_.start(QStringLiteral("/bin/sh"),
                      {"-c",
                       R"(wine explorer.exe /desktop & while [ ! -e "$2" ]; do sleep 1; done; )"
                       R"(exec wine "$1")",
                       "sh", exe_, up});
        check(brevio_.waitForStarted(5000), "the program did not start");
        for (QDeadlineTimer d(60000);
             desktop_.windows({"--classname", "^explorer\\.exe$"}).isEmpty() && !d.hasExpired();
             QTest::qWait(50)) {
        }
        check(!desktop_.windows({"--classname", "^explorer\\.exe$"}).isEmpty(),
              "Wine's explorer.exe did not come up");
        QTest::qWait(1000);
        writeFile(up, {});
    } else {
        brevio_.start(QStringLiteral(BREVIO_BINARY), {});
    }
    check(brevio_.waitForStarted(5000), "the program did not start");
    clock_.start();
    // Under Wine the program loads its DLLs through Wine's, which takes a while on two busy
    // cores.
    for (QDeadlineTimer d(wine_ ? 90000 : 20000); icon_.isEmpty() && !d.hasExpired();
         QTest::qWait(20))
        icon_ = trayIcon();
    check(!icon_.isEmpty(), "the program's icon did not come into the tray");
}

void Soak::begin()
{
    check(data_.isValid() && work_.isValid(), "no temporary folders");
    board_ = std::make_unique<Deployment>("builtin", boardOptions());
    check(board_->started(), "scripts/board did not start:\n" + QString::fromUtf8(board_->log()));
    QByteArray first;
    for (int i = config_.firstLines; i > 0; --i)
        first += "old: entry " + QByteArray::number(i) + "\r\n";
    check(board_->setBoard(first), "the first board could not be set");
    proxy_ = std::make_unique<FaultProxy>(boardPort_);
    if (!config_.installer.isEmpty())
        installUnderWine();
    writeFile(work_.filePath("brevio.cfg"), "ann\r\n" + proxy_->baseUrl() + "\r\n" +
                                                QByteArray::number(config_.firstLines) + "\r\n");
    startProgram();
    changedAt_ = proxy_->now();
    settle();
}

Result Soak::run()
{
    begin();
    const int hours = config_.days * 24;
    const int trayRestartHour = std::uniform_int_distribution<>(3, 20)(rng_);
    for (int hour = 0; hour < hours; ++hour) {
        waitUntil(hour * Hour);
        sample(hour);
        for (const Event &e :
             hourOfEvents(rng_, hour * Hour, hour == trayRestartHour, hour % 24 == 23)) {
            waitUntil(e.at);
            perform(e);
            check(brevio_.state() == QProcess::Running,
                  QStringLiteral("the program ended (%1 %2)")
                          .arg(brevio_.exitStatus() == QProcess::CrashExit ? "signal" : "status")
                          .arg(brevio_.exitCode()) +
                      where());
        }
    }
    waitUntil(hours * Hour);
    if (down_)
        startServer();
    sample(hours);
    if (!main_.isEmpty())
        close(false);
    dismiss();
    quit();
    figures();
    return result_;
}

void Soak::perform(const Event &e)
{
    static const char *const names[] = {
        "others post",  "open",          "close",      "dismiss",    "replace",
        "server stops", "server starts", "poll fault", "post fault", "tray restarts"};
    if (e.kind != Event::OthersPost)
        note(QStringLiteral("%1 (%2, fault %3)%4%5%6")
                 .arg(names[e.kind])
                 .arg(e.n)
                 .arg(int(e.fault))
                 .arg(down_ ? ", server away" : "", main_.isEmpty() ? "" : ", window open",
                      unsent_.isEmpty() ? "" : ", a line not sent"));
    switch (e.kind) {
    case Event::OthersPost:
        // The other clients cannot reach a server that is away either.
        if (!down_)
            othersPost();
        break;
    case Event::Open:
        if (main_.isEmpty())
            open(e.n);
        break;
    case Event::Close:
        if (!main_.isEmpty())
            close(e.n);
        break;
    case Event::Dismiss:
        // Without a window manager nothing keeps the notification above the main window,
        // which is centred where it is: the click would land on the board.
        if (main_.isEmpty())
            dismiss();
        break;
    case Event::Replace:
        if (!down_)
            replaceBoard(e.n);
        break;
    case Event::Stop:
        if (!down_)
            stopServer();
        break;
    case Event::Start:
        if (down_)
            startServer();
        break;
    case Event::PollFault:
        proxy_->failNext("/pager.txt", e.fault);
        ++result_.faults;
        break;
    case Event::PostFault:
        proxy_->failNext("/pager.php", e.fault);
        ++result_.faults;
        break;
    case Event::TrayRestart:
        restartTray();
        break;
    }
}

// The program gives up on an answer after its wait for data, which the speed-up shortens as
// it shortens every wait (90 s become 90 ms at 1 000 times): a board the server was slow to
// give may reach a program that has stopped listening, and its next request then follows an
// answer it never read. Only an answer that came well within that wait, to a program still
// waiting, counts as read.
bool Soak::surelyReceived(const FaultProxy::Exchange &e) const
{
    const double waitMs = 90000.0 / config_.speed;
    return e.delivered && double(e.answered - e.at) < waitMs / 2;
}

// Until the program has fetched the board as it is now and handled the answer: its next request
// comes only once it has. Nothing changes on the board meanwhile, so what the program was shown
// and what it announced can be told apart from what happens next.
void Soak::settle()
{
    if (down_)
        return; // nothing changed since the server went away: it was settled then
    QDeadlineTimer deadline(30000);
    for (; !deadline.hasExpired(); QTest::qWait(2)) {
        // Exchanges come in order: those begun before the change never count again.
        QList<FaultProxy::Exchange> all = proxy_->exchanges(settledFrom_);
        while (!all.isEmpty() && all.first().at < changedAt_) {
            all.removeFirst();
            ++settledFrom_;
        }
        for (qsizetype i = 0; i < all.size(); ++i) {
            const FaultProxy::Exchange &e = all[i];
            if (e.at < changedAt_ || !e.target.startsWith("/pager.txt") || e.fault != Fault::None ||
                (e.status != 200 && e.status != 304) || !surelyReceived(e))
                continue;
            for (qsizetype j = i + 1; j < all.size(); ++j)
                if (all[j].at >= e.done)
                    return;
        }
    }
    throw Failure(("the program fetched no board for 30 s" + where()).toStdString());
}

void Soak::othersPost()
{
    static const char *const names[] = {"bob", "carol", "dave"};
    const QByteArray name = names[std::uniform_int_distribution<>(0, 2)(rng_)];
    // Now and then a line beyond ASCII, which must come through byte for byte.
    ++lineNumber_;
    const QByteArray text = "note " + QByteArray::number(lineNumber_) +
                            (lineNumber_ % 7 == 0 ? " caf\xC3\xA9 \xE2\x82\xAC" : "");
    const Probe p = probe("http://127.0.0.1:" + QByteArray::number(boardPort_) +
                          "/pager.php?name=" + name + "&text=" + text.toPercentEncoding());
    check(p.complete && p.status == 200, "another client's post failed" + where());
    changedAt_ = proxy_->now();
    ++result_.othersPosts;
    const QString line = QString::fromUtf8(name + ": " + text);
    postedWhen_[line] =
        QStringLiteral("posted at %1 h, %2, notifications %3, %4 dismissals before")
            .arg(simNow() / Hour, 0, 'f', 3)
            .arg(main_.isEmpty() ? "hidden" : "window open", notificationsOn_ ? "on" : "off")
            .arg(result_.dismissals);
    if (main_.isEmpty() && notificationsOn_)
        pending_.append(line);
}

void Soak::open(int posts)
{
    settle();
    const QString before = desktop_.visibleWindow(MainTitle);
    check(before.isEmpty(), "the main window was open before the tray click" + where());
    const Click c = clickTray("1", [](const QString &t, bool) { return t == MainTitle; });
    check(c.answered, "a tray click showed no main window: " + ClickWatch::describe(c.place) +
                          "; " + c.trace.join("; ") + where());
    check(c.ms >= 0 && c.ms <= TrayAnswerMs,
          QStringLiteral("a tray click showed the main window after %1 ms; ").arg(c.ms) +
              c.trace.join("; ") + where());
    main_ = desktop_.visibleWindow(MainTitle);
    check(!main_.isEmpty(), "the main window mapped but is not to be seen" + where());
    result_.slowestTrayMs = std::max(result_.slowestTrayMs, c.ms);
    if (!unsent_.isEmpty())
        post(unsent_, true);
    for (int i = 0; i < posts && unsent_.isEmpty(); ++i)
        post("own line " + QByteArray::number(result_.ownPosts + 1) + " of seed " +
                 QByteArray::number(config_.seed),
             false);
}

// Types `text` into the input line (or, to retry, presses Enter on what it holds) and checks
// that it reached the board exactly once, or stayed there marked as not sent.
// `text` is a copy: a retry passes unsent_, which this clears.
void Soak::post(QByteArray text, bool retry)
{
    const QString wanted = QString::fromUtf8(text);
    QString typed = retry ? user_.inputText(main_) : QString();
    if (typed != wanted)
        typed = user_.type(main_, wanted);
    check(typed == wanted,
          "typed \"" + wanted + "\", the input line holds \"" + typed + "\"" + where());
    if (!retry)
        ++result_.ownPosts;
    const qsizetype exchangesBefore = proxy_->exchangeCount();
    desktop_.xdotool({"key", "Return"});
    const QByteArray entry = ") ann: " + text + "\r\n";
    // The outcome: the program has had the post's answer and fetched the board after it, or,
    // with the server away, the input line turns red.
    std::optional<FaultProxy::Exchange> answer;
    bool again = false;
    for (QDeadlineTimer d(10000); !d.hasExpired() && !answer; QTest::qWait(10)) {
        if (!again && d.remainingTime() < 7000) {
            // Nothing went out: the key was lost, as a first key can be. Enter again.
            desktop_.xdotool({"key", "Return"});
            again = true;
            note("Enter again");
        }
        for (const FaultProxy::Exchange &e : proxy_->exchanges(exchangesBefore))
            if (!answer && e.target.startsWith("/pager.php"))
                answer = e;
        if (down_ && user_.notSentTint(user_.shot(main_)))
            break;
    }
    if (answer) {
        changedAt_ = answer->done;
        settle();
        note(QStringLiteral("post answered %1 (fault %2)")
                 .arg(answer->status)
                 .arg(int(answer->fault)));
    }
    QTest::qWait(50);
    // With the server away nothing can have reached the board.
    const int onBoard = down_ ? 0 : int(boardBytes().count(entry));
    const QImage s = user_.shot(main_);
    const bool marked = user_.notSentTint(s);
    const QString inInput = user_.inputHasText(s) ? user_.copyText(main_) : QString();
    check(onBoard <= 1,
          QStringLiteral("\"%1\" is on the board %2 times").arg(text).arg(onBoard) + where());
    if (onBoard == 0) {
        const QByteArray top = down_ ? QByteArray("(away)") : boardBytes().left(200);
        if (!marked || inInput != QString::fromUtf8(text))
            s.save(QStringLiteral(BREVIO_BINARY_DIR "/screenshots/soak-post.png"));
        check(marked && inInput == QString::fromUtf8(text),
              QStringLiteral("\"%1\" did not reach the board, yet the input line is %2 and "
                             "holds \"%3\"; the board begins \"%4\"")
                      .arg(text, marked ? "marked as not sent" : "not marked", inInput,
                           QString::fromUtf8(top)) +
                  where());
        if (!retry)
            ++result_.notSent;
        unsent_ = text;
        return;
    }
    unsent_.clear();
    if (!marked) {
        check(inInput.isEmpty(), "the input line still holds \"" + inInput +
                                     "\" after it was "
                                     "sent" +
                                     where());
        return;
    }
    // The answer was lost on the way back: the line is on the board, and the user, seeing it
    // there, empties the input line rather than send it twice.
    check(inInput == QString::fromUtf8(text),
          "a post marked as not sent lost its text: \"" + inInput + "\"" + where());
    desktop_.xdotool({"key", "ctrl+a", "BackSpace"});
}

void Soak::close(bool switchNotifications)
{
    if (switchNotifications) {
        const QRect g = desktop_.clientGeometry(main_);
        const QRect box(g.width() - 97, g.height() - 20, 97, 20);
        const QImage before = user_.shot(main_).copy(box);
        desktop_.xdotool({"mousemove", "--window", main_, QString::number(box.x() + 8),
                          QString::number(box.y() + 10), "click", "1"});
        bool changed = false;
        for (QDeadlineTimer d(3000); !changed && !d.hasExpired(); QTest::qWait(20))
            changed = user_.shot(main_).copy(box) != before;
        check(changed, "the click on \"show notification\" changed nothing on screen" + where());
        notificationsOn_ = !notificationsOn_;
    }
    settle();
    desktop_.closeBox(main_);
    check(waitForWindow([this] { return desktop_.visibleWindow(MainTitle).isEmpty(); }, 5000) >= 0,
          "the main window did not close" + where());
    main_.clear();
}

// Reads the notification window's text as a user sees it and clicks into it.
void Soak::dismiss()
{
    settle();
    const QString notify = desktop_.visibleWindow(QStringLiteral("Brevio Notify"));
    if (pending_.isEmpty()) {
        check(notify.isEmpty(), "a notification shows with nothing new: \"" +
                                    (notify.isEmpty() ? QString() : user_.copyText(notify)) + "\"" +
                                    where());
        return;
    }
    check(!notify.isEmpty(),
          QStringLiteral("%1 new lines, the newest \"%2\", but no notification window")
                  .arg(pending_.size())
                  .arg(pending_.last()) +
              where());
    QStringList expected = pending_;
    std::reverse(expected.begin(), expected.end());
    const QStringList shown = user_.copyText(notify).split('\n');
    if (shown != expected) {
        QStringList missing, extra;
        for (const QString &l : expected)
            if (shown.count(l) < expected.count(l))
                missing << l;
        for (const QString &l : shown)
            if (shown.count(l) > expected.count(l))
                extra << l;
        for (const QString &l : extra.mid(0, 5))
            note(l + ": " + postedWhen_.value(l, "not a line of the other clients'"));
        throw Failure(QStringLiteral("the notification shows %1 lines, %2 expected; missing: "
                                     "[%3]; twice or not new: [%4]")
                          .arg(shown.size())
                          .arg(expected.size())
                          .arg(missing.mid(0, 5).join(" | "), extra.mid(0, 5).join(" | "))
                          .toStdString() +
                      where().toStdString());
    }
    desktop_.xdotool({"mousemove", "--window", notify, "100", "40", "click", "1"});
    check(waitForWindow([this] { return desktop_.visibleWindow("Brevio Notify").isEmpty(); },
                        5000) >= 0,
          "the notification window stayed after a click into it" + where());
    result_.announced += int(pending_.size());
    ++result_.dismissals;
    pending_.clear();
}

void Soak::replaceBoard(int how)
{
    settle();
    QList<QByteArray> lines = boardBytes().split('\n');
    lines.removeLast(); // after the last line end
    if (how == 2 && lines.size() <= StartLines)
        return;
    const double keep = std::uniform_real_distribution<>(0.2, 0.7)(rng_);
    const qsizetype count =
        how == 2 ? StartLines : std::max<qsizetype>(1, qsizetype(double(lines.size()) * keep));
    QByteArray board;
    if (how == 1) {
        for (qsizetype i = count; i > 0; --i)
            board += "archive: kept " + QByteArray::number(i) + "\r\n";
    } else {
        for (qsizetype i = 0; i < count; ++i)
            board += lines[i] + "\n";
    }
    check(board_->setBoard(board), "the board could not be replaced" + where());
    changedAt_ = proxy_->now();
    ++result_.replacements;
    settle();
}

void Soak::stopServer()
{
    settle();
    proxy_->setOpen(false);
    check(board_->stop(), "scripts/board did not stop" + where());
    board_.reset();
    down_ = true;
    ++result_.outages;
}

void Soak::startServer()
{
    board_ = std::make_unique<Deployment>("builtin", boardOptions());
    check(board_->started(), "scripts/board did not start again" + where());
    proxy_->setOpen(true);
    down_ = false;
    changedAt_ = proxy_->now();
}

void Soak::restartTray()
{
    check(desktop_.restartTray(), "trayer did not come back" + where());
    icon_.clear();
    for (QDeadlineTimer d(10000); icon_.isEmpty() && !d.hasExpired(); QTest::qWait(20))
        icon_ = trayIcon();
    check(!icon_.isEmpty(), "the icon did not come back into the new tray" + where());
}

// Memory, descriptors and threads, and how long a click on the tray icon takes to be answered:
// a right click, whose menu changes nothing that the schedule keeps track of.
void Soak::sample(double hour)
{
    const qint64 pid = brevio_.processId();
    Sample s;
    s.hour = hour;
    read();
    s.rssKiB = lowestRss_;
    lowestRss_ = LLONG_MAX;
    s.threads = int(statusField(pid, "Threads"));
    s.fds = int(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                    .entryList(QDir::NoDotAndDotDot | QDir::System)
                    .size());
    Click c;
    // Under Wine a click is lost more often (docs/reliability.md): the user clicks a third time.
    const int clicks = wine_ ? 3 : 2;
    for (int click = 0; click < clicks && !c.answered; ++click) {
        c = clickTray("3", isTrayMenu);
        if (c.answered)
            break;
        // Where it was lost, as the X server tells: a click the program never had is counted
        // and clicked again, as a user would. On Linux the icon's window is the program's
        // own, and one it had and did not answer is the program's fault; under Wine the
        // icon is explorer.exe's, which is known to drop clicks (docs/reliability.md).
        note(QStringLiteral("a right click on the tray icon opened no menu: %1; visible: %2; %3")
                 .arg(ClickWatch::describe(c.place), visibleWindows().join(' '),
                      c.trace.join("; ")));
        ++result_.unansweredClicks;
        ++result_.clicksLost[c.place];
        const bool programs =
            c.place == ClickWatch::Place::Unanswered || c.place == ClickWatch::Place::ClosedAtOnce;
        check(wine_ || !programs,
              "a right click on the tray icon opened no menu: " + ClickWatch::describe(c.place) +
                  "; " + c.trace.join("; ") + where());
    }
    check(c.answered, QStringLiteral("no tray menu for %4 clicks; the icon %1 is now %2, the "
                                     "program's visible windows: %3")
                              .arg(icon_, trayIcon(), visibleWindows().join(' '))
                              .arg(clicks) +
                          where());
    s.trayMs = c.ms;
    check(s.trayMs >= 0 && s.trayMs <= TrayAnswerMs,
          QStringLiteral("the tray menu came after %1 ms; ").arg(s.trayMs) + c.trace.join("; ") +
              where());
    const QString menu = c.window;
    desktop_.xdotool({"key", "Escape"});
    check(waitForWindow([&] { return !visible(menu); }, 5000) >= 0,
          "the tray menu did not go" + where());
    result_.slowestTrayMs = std::max(result_.slowestTrayMs, s.trayMs);
    result_.samples.append(s);
    if (!down_ && boardBytes().count('\n') >= config_.cap)
        ++result_.samplesAtCap;
}

// "close" from the tray menu: the program ends and keeps the count of the board it last saw.
void Soak::quit()
{
    settle();
    const int lines = int(boardBytes().count('\n'));
    const Click c = clickTray("3", isTrayMenu);
    check(c.answered, "no tray menu to close the program with: " + ClickWatch::describe(c.place) +
                          "; " + c.trace.join("; "));
    desktop_.xdotool({"key", "Down", "Down", "Return"});
    check(brevio_.waitForFinished(20000), "\"close\" did not end the program");
    // Under Wine, after a simulated day, the program that "close" ends is killed (SIGKILL)
    // while it exits; after a few seconds' run, or at the real pace, it ends with 0. Wine's
    // server kills a process that is still ending a while after it began to, and that while
    // runs on the sped-up clock (docs/reliability.md). What it saved is checked all the same.
    const bool crashed = brevio_.exitStatus() == QProcess::CrashExit;
    result_.killedOnClose = wine_ && crashed && brevio_.exitCode() == SIGKILL;
    check(result_.killedOnClose || (!crashed && brevio_.exitCode() == 0),
          QStringLiteral("the program ended with %1 %2")
              .arg(crashed ? "signal" : "status")
              .arg(brevio_.exitCode()));
    const QByteArray saved = fileBytes(work_.filePath("brevio.cfg"));
    check(saved == "ann\r\n" + proxy_->baseUrl() + "\r\n" + QByteArray::number(lines) + "\r\n",
          QStringLiteral("\"close\" saved \"%1\"; the board has %2 lines")
              .arg(QString::fromUtf8(saved))
              .arg(lines));
}

void Soak::figures()
{
    QList<double> intervals;
    qint64 last = -1;
    for (const FaultProxy::Exchange &e : proxy_->exchanges()) {
        if (!e.target.startsWith("/pager.txt"))
            continue;
        ++result_.polls;
        if (e.status == 200 && !surelyReceived(e))
            ++result_.slowAnswers;
        if (last >= 0)
            intervals << double(e.at - last) / 1000 * config_.speed;
        last = e.at;
    }
    result_.pollInterval = median(intervals);
    // Lines left stacked in the notification window are the user's to keep (a weekend's, say)
    // and hold memory until they are dismissed: two days with two dismissals grew by more than
    // the bound on them alone. So memory is fitted to both time and the stack, each hour by its
    // lowest reading and the lines stacked at it, and the growth is the part that goes with
    // time. A line's cost taken from what a dismissal gave back misjudged it both ways (the
    // drop right after one is not all the stack held), and a big stack at the start of the
    // two days then made a slope twice what memory did.
    QList<std::array<double, 3>> points;
    for (Sample &s : result_.samples) {
        const Reading *lowest = nullptr;
        for (const Reading &r : std::as_const(readings_))
            if (r.at > (s.hour - 1) * Hour && r.at <= s.hour * Hour + 1 &&
                (!lowest || r.rssKiB < lowest->rssKiB))
                lowest = &r;
        s.stacked = lowest ? lowest->stacked : 0;
        if (s.hour == 24)
            result_.rssDayOne = s.rssKiB;
        if (s.hour >= 24)
            points.push_back({s.hour, double(lowest ? lowest->rssKiB : s.rssKiB), double(s.stacked)});
    }
    const Growth growth = growthBesideTheStack(points);
    result_.stackedLineKiB = growth.perLine;
    for (Sample &s : result_.samples)
        s.ownKiB = qint64(double(s.rssKiB) - growth.perLine * double(s.stacked));
    result_.rssEnd = result_.samples.last().rssKiB;
    // Every sample, for a look at a run afterwards.
    QFile file(QStringLiteral(BREVIO_BINARY_DIR "/soak-samples.txt"));
    if (file.open(QIODevice::WriteOnly | QIODevice::Text))
        for (const Sample &s : result_.samples)
            file.write(QStringLiteral("%1 %2 %3 %4 %5 %6 %7\n")
                           .arg(s.hour)
                           .arg(s.rssKiB)
                           .arg(s.fds)
                           .arg(s.threads)
                           .arg(s.trayMs)
                           .arg(s.ownKiB)
                           .arg(s.stacked)
                           .toUtf8());
    result_.growthKiBPerWeek = growth.perTime * 24 * 7;
}

} // namespace soak
