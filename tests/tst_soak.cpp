// Weeks of the real program's life in minutes. The real binary runs under Xvfb with trayer, its
// clock sped up by Debian's faketime, against the real board (scripts/board) reached through a
// proxy that fails now and then, and a seeded schedule does to it what weeks on a desktop do:
// other people post in bursts and quiet hours, the user opens the window, posts, switches the
// notifications, dismisses them or lets them stack, the board is replaced by a smaller one, the
// server goes away and comes back, answers come cut short or as error pages, and the tray host
// restarts once. Black box: the test knows the program only as a user and the system see it
// (windows, the tray, the clipboard, /proc, the requests on the wire), so it holds whatever
// classes the program is made of.
//
//   BREVIO_SOAK_DAYS   simulated days (2: the first is the warm-up, growth is measured after it)
//   BREVIO_SOAK_SPEED  how many times faster the program's clock runs (1000: 30 s in 30 ms)
//   BREVIO_SOAK_SEED   the schedule's seed; a new one each run, printed with every failure
//   BREVIO_SOAK_TRACE  set: every event is logged as it is carried out
//   BREVIO_INSTALLER   the Windows build's installer: soakUnderWine runs the schedule against
//                      the program it installs, under Wine (scripts/reliability --wine)
#include "clickwatch.h"
#include "deployment.h"
#include "desktop.h"
#include "faultproxy.h"
#include "httpprobe.h"
#include "scriptedserver.h"
#include "testdir.h"
#include "wineprefix.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPointF>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>

namespace {

using Fault = FaultProxy::Fault;

constexpr double Hour = 3600;
// Growth of resident memory per simulated week after the first day that the soak accepts;
// docs/reliability.md gives the measurements it is set from.
constexpr double BoundKiBPerWeek = 4096;
const QString MainTitle = QStringLiteral(" Brevio by Tamrik");
// The tray menu: a popup of the program's (a window no window manager handles) that is neither
// of its two titled windows (ClickWatch never takes a tooltip for it).
bool isMenu(const QString &title, bool popup)
{
    return popup && title != MainTitle && title != QLatin1String("Brevio Notify");
}
// A tray click must be answered within this, in real time, at every sample: from the button's
// release as the X server delivered it to the icon to the answer's MapNotify.
constexpr qint64 TrayAnswerMs = 1000;

// The board's length at the start and after each night's trim: the board the program holds
// stays about the same size from day to day, so what its memory does after the first day is
// the program's, not the board's.
constexpr int StartLines = 1000;
// The board's cap: the board starts at it and grows back to it after each replacement, and
// there each new line pushes the oldest out and the count stays the same, as on a board of a
// year's lines.
constexpr int SoakCap = StartLines;

int envNumber(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

struct Config
{
    int days = envNumber("BREVIO_SOAK_DAYS", 2);
    int speed = envNumber("BREVIO_SOAK_SPEED", 1000);
    quint64 seed = qEnvironmentVariableIsSet("BREVIO_SOAK_SEED")
                       ? qEnvironmentVariable("BREVIO_SOAK_SEED").toULongLong()
                       : QRandomGenerator::system()->generate() % 1000000;
    QString preload; // a library to run the program with besides faketime
    QString installer; // the Windows build's: the program runs under Wine
    int cap = SoakCap; // the board's
    int firstLines = StartLines;
};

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

// What went wrong, with what it takes to see it again.
struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

void check(bool ok, const QString &what)
{
    if (!ok)
        throw Failure(what.toStdString());
}

// The program as the system sees it, once a simulated hour.
struct Sample
{
    double hour = 0;
    qint64 rssKiB = 0;
    int fds = 0;
    int threads = 0;
    qint64 trayMs = -1;
};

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

double median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Event
{
    enum Kind {
        OthersPost, // another client posts a line
        Open,       // the user opens the main window from the tray, posts `n` lines
        Close,      // ... switches the notifications when `n`, closes it with its close box
        Dismiss,    // the user clicks into the notification window, if there is one
        Replace,    // the board is replaced by a smaller one: `n` 0 its newest part, 1 a
                    // different one, 2 its newest StartLines lines (each night)
        Stop,       // the server goes away
        Start,      // and comes back
        PollFault,  // the next poll gets `fault`
        PostFault,  // the program's next post gets `fault`
        TrayRestart,
    };
    double at = 0;
    Kind kind = OthersPost;
    int n = 0;
    Fault fault = Fault::None;
};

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

// The figures of one run.
struct Result
{
    int polls = 0;
    double pollInterval = 0; // median, simulated seconds
    int announced = 0;
    int dismissals = 0;
    int othersPosts = 0;
    int ownPosts = 0;
    int notSent = 0; // own posts that stayed in the input line and went out later
    int outages = 0;
    int replacements = 0;
    int faults = 0;
    QList<Sample> samples;
    double growthKiBPerWeek = 0;
    qint64 rssDayOne = 0;
    qint64 rssEnd = 0;
    qint64 slowestTrayMs = 0;
    int unansweredClicks = 0; // right clicks on the icon that opened no menu
    // ... by where they were lost
    std::map<ClickWatch::Place, int> clicksLost;
    int slowAnswers = 0; // boards given too slowly to count as read (Soak::surelyReceived)
    bool killedOnClose = false; // under Wine: see Soak::quit
    int wineRestarts = 0;       // see Soak::startProgram
    int samplesAtCap = 0;       // hourly samples that found the board at its cap
};

// One run of the program through the schedule.
class Soak
{
public:
    Soak(Desktop &desktop, const Config &config) : desktop_(desktop), config_(config)
    {
        rng_.seed(config.seed);
        // The board's server runs as its own user when the soak runs as root, and must reach
        // the data folder inside this one.
        QFile::setPermissions(data_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                                | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                                | QFileDevice::ExeOther);
    }
    ~Soak()
    {
        if (brevio_.state() != QProcess::NotRunning) {
            brevio_.kill();
            brevio_.waitForFinished(5000);
        }
        wine_.reset(); // and with it what Wine still runs
    }

    Result run();
    // What happened last, for a failure's report.
    QStringList history() const { return history_; }
    // The figures up to a failure.
    Result sofar()
    {
        if (!result_.samples.isEmpty() && proxy_)
            figures();
        return result_;
    }

private:
    Desktop &desktop_;
    Config config_;
    std::mt19937_64 rng_;
    QTemporaryDir work_;
    QTemporaryDir data_;
    quint16 boardPort_ = freeLoopbackPort();
    // The board as the soak runs it: its cap, its folder kept when the server stops, the port
    // the proxy forwards to; no limit on posts, since the other clients all come from here.
    DeploymentOptions boardOptions() const
    {
        DeploymentOptions options;
        options.cap = config_.cap;
        options.data = data_.filePath("board");
        options.port = boardPort_;
        return options;
    }
    std::unique_ptr<Deployment> board_;
    std::unique_ptr<FaultProxy> proxy_;
    // Under Wine: the prefix the Windows build is installed in, and its brevio.exe.
    std::unique_ptr<WinePrefix> wine_;
    QString exe_;
    QProcess brevio_;
    QElapsedTimer clock_;
    Result result_;

    QString icon_;
    QString main_;              // the main window while it is open
    bool notificationsOn_ = true;
    bool down_ = false;
    qint64 changedAt_ = 0;      // the board's last change, on the proxy's clock
    QStringList pending_;       // lines to be announced since the last dismissal, oldest first
    QByteArray unsent_;         // the line left in the input line, marked as not sent
    int lineNumber_ = 0;
    qsizetype settledFrom_ = 0;
    QStringList history_;
    // When each other client's line went out and in what state, to tell on a failure what an
    // unexpected line in the notification window has in common with the others.
    QHash<QString, QString> postedWhen_;

    void note(const QString &what)
    {
        static const bool trace = qEnvironmentVariableIsSet("BREVIO_SOAK_TRACE");
        history_.append(QStringLiteral("%1 h: %2").arg(simNow() / Hour, 0, 'f', 3).arg(what));
        if (trace)
            qInfo("%s", qPrintable(history_.last()));
        if (history_.size() > 20)
            history_.removeFirst();
    }

    // Resident memory is read every simulated ten minutes and each hour keeps its lowest
    // reading: from one reading to the next it swings by a quarter of a megabyte with what a
    // request has just taken and given back, and the lowest is what stays.
    double nextReading_ = 0;
    qint64 lowestRss_ = LLONG_MAX;

    double simNow() const { return double(clock_.nsecsElapsed()) / 1e9 * config_.speed; }
    void waitUntil(double sim)
    {
        while (simNow() < sim) {
            if (simNow() >= nextReading_) {
                lowestRss_ = std::min(lowestRss_, statusField(brevio_.processId(), "VmRSS"));
                nextReading_ = simNow() + 600;
            }
            QTest::qWait(qBound(1, int((sim - simNow()) * 1000 / config_.speed), 20));
        }
    }
    QString where() const { return QStringLiteral(" (simulated %1 h)").arg(simNow() / Hour, 0, 'f', 2); }

    // The X class of the program's windows, and of its tray icon's: Wine names each window
    // after the process, and explorer.exe holds every program's tray icon.
    QByteArray windowClass() const { return wine_ ? "brevio.exe" : "brevio"; }
    QString trayIcon() const { return desktop_.trayIcon(wine_ ? "explorer.exe" : "brevio"); }
    QStringList visibleWindows() const
    {
        return desktop_.windows({"--onlyvisible", "--classname", QString::fromLatin1(windowClass())});
    }
    void installUnderWine();
    void startProgram();
    void launch();
    bool trayAnswers();
    // A click on the tray icon with `button`, as the X server handled it: answered when a
    // window of the program's that `wanted` accepts came within 5 s.
    struct Click
    {
        bool answered = false;
        qint64 ms = -1; // ClickWatch::answerMs
        QString window;
        ClickWatch::Place place = ClickWatch::Place::Answered;
        QStringList trace;
    };
    Click clickTray(const char *button, const std::function<bool(const QString &, bool)> &wanted);
    void perform(const Event &e);
public:
    // For the single cases: the parts of the schedule, one at a time.
    void begin();
    void failNextPoll(Fault fault)
    {
        const qsizetype before = proxy_->exchangeCount();
        proxy_->failNext("/pager.txt", fault);
        for (QDeadlineTimer d(10000); !d.hasExpired(); QTest::qWait(5))
            for (const FaultProxy::Exchange &e : proxy_->exchanges(before))
                if (e.fault == fault)
                    return;
        throw Failure("the fault was never served");
    }
    void failNextPost(Fault fault) { proxy_->failNext("/pager.php", fault); }
    // The board's answers to the next `count` polls come after the program has given up
    // waiting for them, as from a board too slow for it; returns once the first has.
    void slowNextPolls(int count)
    {
        const qsizetype before = proxy_->exchangeCount();
        proxy_->slowNext("/pager.txt", count);
        for (QDeadlineTimer d(10000); !d.hasExpired(); QTest::qWait(5))
            for (const FaultProxy::Exchange &e : proxy_->exchanges(before))
                if (e.target.startsWith("/pager.txt") && e.status > 0 && !surelyReceived(e))
                    return;
        throw Failure("no answer came too late");
    }
    void othersPostNow() { othersPost(); }
    void settleNow() { settle(); }
    void dismissNow() { dismiss(); }
    void openNow(int posts) { open(posts); }
    void closeNow() { close(false); }
    void stopNow() { stopServer(); }
    void startNow() { startServer(); }
private:
    bool surelyReceived(const FaultProxy::Exchange &e) const;
    void settle();
    void othersPost();
    void open(int posts);
    void close(bool switchNotifications);
    void post(QByteArray text, bool retry);
    void dismiss();
    void replaceBoard(int how);
    void stopServer();
    void startServer();
    void restartTray();
    void sample(double hour);
    void quit();
    void figures();

    QByteArray boardBytes() const;
    QImage shot(const QString &window) const;
    // The input line, the main window's top row: its tint, and whether it holds any text.
    static bool notSentTint(const QImage &main)
    {
        const QRgb c = main.pixel(main.width() - 6, 10);
        return qRed(c) - qGreen(c) > 20;
    }
    static bool inputHasText(const QImage &main)
    {
        // Anything but the line's own background, from x 8 on: the text cursor blinks at the
        // left edge of an empty line, and selected text is light on the selection's colour.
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
    QString copyText(const QString &window) const;
    qint64 waitForWindow(const std::function<bool()> &shown, int ms) const;
    bool visible(const QString &window) const;
};

QByteArray Soak::boardBytes() const
{
    const Probe p = probe("http://127.0.0.1:" + QByteArray::number(boardPort_) + "/pager.txt");
    check(p.complete && p.status == 200, "the board did not answer a direct read" + where());
    return p.body;
}

QImage Soak::shot(const QString &window) const
{
    const QString path = work_.filePath("shot.png");
    QFile::remove(path);
    desktop_.screenshot(window, path);
    return QImage(path);
}

// What a user gets by selecting all of a window's text and copying it. The clipboard holds a
// marker of the test's first, so that the copy is told from what was there before: the program
// takes its keys in its own time.
QString Soak::copyText(const QString &window) const
{
    const QString marker = QStringLiteral("(nothing copied %1)").arg(simNow());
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
    wine_->run({"reg", "add", R"(HKCU\Software\Wine\X11 Driver)", "/v", "UseTakeFocus", "/d", "N",
                "/f"});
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
        const Click c = clickTray("3", isMenu);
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
    QStringList preload{QStringLiteral("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")};
    if (!config_.preload.isEmpty())
        preload.prepend(config_.preload);
    env.insert("LD_PRELOAD", preload.join(' '));
    env.insert("FAKETIME", QStringLiteral("+0 x%1").arg(config_.speed));
    // A sanitized build's runtime wants to come first; preloading faketime is on purpose.
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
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
    static const char *const names[] = {"others post",   "open",      "close",
                                        "dismiss",       "replace",   "server stops",
                                        "server starts", "poll fault", "post fault",
                                        "tray restarts"};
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
            if (e.at < changedAt_ || !e.target.startsWith("/pager.txt") ||
                e.fault != Fault::None || (e.status != 200 && e.status != 304) ||
                !surelyReceived(e))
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
    postedWhen_[line] = QStringLiteral("posted at %1 h, %2, notifications %3, %4 dismissals before")
                            .arg(simNow() / Hour, 0, 'f', 3)
                            .arg(main_.isEmpty() ? "hidden" : "window open",
                                 notificationsOn_ ? "on" : "off")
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
    // As a user does: type, look, and type again over what came out wrong; the first keys can
    // come before the window has the keyboard.
    const QString wanted = QString::fromUtf8(text);
    QString typed;
    for (int attempt = 0; attempt < 3 && typed != wanted; ++attempt) {
        if (!retry || attempt > 0) {
            desktop_.xdotool({"windowfocus", "--sync", main_});
            desktop_.xdotool({"key", "ctrl+a"});
            desktop_.xdotool({"type", "--delay", "5", wanted});
        }
        typed = inputHasText(shot(main_)) ? copyText(main_) : QString();
    }
    check(typed == wanted, "typed \"" + wanted + "\", the input line holds \"" + typed + "\"" +
                               where());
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
        if (down_ && notSentTint(shot(main_)))
            break;
    }
    if (answer) {
        changedAt_ = answer->done;
        settle();
        note(QStringLiteral("post answered %1 (fault %2)").arg(answer->status).arg(int(answer->fault)));
    }
    QTest::qWait(50);
    // With the server away nothing can have reached the board.
    const int onBoard = down_ ? 0 : int(boardBytes().count(entry));
    const QImage s = shot(main_);
    const bool marked = notSentTint(s);
    const QString inInput = inputHasText(s) ? copyText(main_) : QString();
    check(onBoard <= 1, QStringLiteral("\"%1\" is on the board %2 times").arg(text).arg(onBoard) +
                            where());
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
        check(inInput.isEmpty(), "the input line still holds \"" + inInput + "\" after it was "
                                 "sent" + where());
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
        const QImage before = shot(main_).copy(box);
        desktop_.xdotool({"mousemove", "--window", main_, QString::number(box.x() + 8),
                          QString::number(box.y() + 10), "click", "1"});
        bool changed = false;
        for (QDeadlineTimer d(3000); !changed && !d.hasExpired(); QTest::qWait(20))
            changed = shot(main_).copy(box) != before;
        check(changed, "the click on \"show notification\" changed nothing on screen" + where());
        notificationsOn_ = !notificationsOn_;
    }
    settle();
    desktop_.closeBox(main_);
    check(waitForWindow([this] { return desktop_.visibleWindow(MainTitle).isEmpty(); },
                        5000) >= 0,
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
                                    (notify.isEmpty() ? QString() : copyText(notify)) + "\"" +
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
    const QStringList shown = copyText(notify).split('\n');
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
    s.rssKiB = std::min(lowestRss_, statusField(pid, "VmRSS"));
    lowestRss_ = LLONG_MAX;
    s.threads = int(statusField(pid, "Threads"));
    s.fds = int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot |
                                                                         QDir::System)
                    .size());
    Click c;
    // Under Wine a click is lost more often (docs/reliability.md): the user clicks a third time.
    const int clicks = wine_ ? 3 : 2;
    for (int click = 0; click < clicks && !c.answered; ++click) {
        c = clickTray("3", isMenu);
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
    const Click c = clickTray("3", isMenu);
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
    QList<QPointF> after;
    for (const Sample &s : result_.samples) {
        if (s.hour == 24)
            result_.rssDayOne = s.rssKiB;
        if (s.hour >= 24)
            after << QPointF(s.hour, double(s.rssKiB));
    }
    result_.rssEnd = result_.samples.last().rssKiB;
    // Every sample, for a look at a run afterwards.
    QFile file(QStringLiteral(BREVIO_BINARY_DIR "/soak-samples.txt"));
    if (file.open(QIODevice::WriteOnly | QIODevice::Text))
        for (const Sample &s : result_.samples)
            file.write(QStringLiteral("%1 %2 %3 %4 %5\n")
                           .arg(s.hour)
                           .arg(s.rssKiB)
                           .arg(s.fds)
                           .arg(s.threads)
                           .arg(s.trayMs)
                           .toUtf8());
    result_.growthKiBPerWeek = slope(after) * 24 * 7;
}

} // namespace

class TestSoak : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Desktop> desktop;

    static QString describe(const Config &c, const Result &r)
    {
        int fdsMin = INT_MAX, fdsMax = 0, threadsMin = INT_MAX, threadsMax = 0;
        for (const Sample &s : r.samples) {
            fdsMin = std::min(fdsMin, s.fds), fdsMax = std::max(fdsMax, s.fds);
            threadsMin = std::min(threadsMin, s.threads);
            threadsMax = std::max(threadsMax, s.threads);
        }
        return QStringLiteral(
                   "soak: %1 days (seed %2, x%3), %4 polls (every %5 s), %6 lines announced "
                   "over %7 dismissals, %8 posts of others, %9 own posts (%10 not sent at first), "
                   "%11 outages, %12 boards replaced, %13 faults, RSS %14 KiB after day 1, "
                   "%15 KiB at the end (%16 KiB per week), fds %17-%18, threads %19-%20, tray "
                   "answered within %21 ms, %22 clicks unanswered%26, %23 boards given too slowly "
                   "to count as read, the board at its cap (%27 lines) in %28 of %29 hourly "
                   "samples%24%25")
            .arg(c.days)
            .arg(c.seed)
            .arg(c.speed)
            .arg(r.polls)
            .arg(r.pollInterval, 0, 'f', 1)
            .arg(r.announced)
            .arg(r.dismissals)
            .arg(r.othersPosts)
            .arg(r.ownPosts)
            .arg(r.notSent)
            .arg(r.outages)
            .arg(r.replacements)
            .arg(r.faults)
            .arg(r.rssDayOne)
            .arg(r.rssEnd)
            .arg(r.growthKiBPerWeek, 0, 'f', 0)
            .arg(fdsMin)
            .arg(fdsMax)
            .arg(threadsMin)
            .arg(threadsMax)
            .arg(r.slowestTrayMs)
            .arg(r.unansweredClicks)
            .arg(r.slowAnswers)
            .arg(r.killedOnClose ? ", killed by Wine as it ended after \"close\"" : "")
            .arg(r.wineRestarts ? QStringLiteral(", Wine started afresh %1 times before the "
                                                 "schedule began")
                                      .arg(r.wineRestarts)
                                : QString())
            .arg(lossPlaces(r))
            .arg(c.cap)
            .arg(r.samplesAtCap)
            .arg(r.samples.size());
    }
    // Where the unanswered clicks were lost.
    static QString lossPlaces(const Result &r)
    {
        QStringList places;
        for (const auto &[place, count] : r.clicksLost)
            places << QStringLiteral("%1: %2").arg(ClickWatch::describe(place)).arg(count);
        return places.isEmpty() ? QString() : " (" + places.join(", ") + ")";
    }

    // Runs the schedule; on failure, says with which seed.
    std::optional<Result> soak(const Config &config)
    {
        Soak soak(*desktop, config);
        try {
            const Result r = soak.run();
            qInfo("%s", qPrintable(describe(config, r)));
            return r;
        } catch (const Failure &f) {
            qWarning("soak failed with seed %llu: BREVIO_SOAK_SEED=%llu BREVIO_SOAK_DAYS=%d "
                     "BREVIO_SOAK_SPEED=%d repeats the schedule; what came before:\n  %s",
                     config.seed, config.seed, config.days, config.speed,
                     qPrintable(soak.history().join("\n  ")));
            qWarning("until then: %s", qPrintable(describe(config, soak.sofar())));
            QTest::qFail(f.what(), __FILE__, __LINE__);
            return std::nullopt;
        }
    }

    // One case made of the schedule's parts, against a program of its own.
    template<typename Steps>
    void oneCase(const Config &config, Steps steps)
    {
        try {
            Soak soak(*desktop, config);
            soak.begin();
            steps(soak);
        } catch (const Failure &f) {
            // Said here as well: an expected failure shows only the reason it was expected.
            qInfo("%s", f.what());
            QFAIL(f.what());
        }
    }

    // The ways an answer goes wrong that the proxy makes.
    static void faultRows(bool portals = false)
    {
        QTest::addColumn<int>("fault");
        QTest::newRow("500 page") << int(Fault::ServerError);
        QTest::newRow("cut short") << int(Fault::CutShort);
        if (!portals)
            return;
        QTest::newRow("a captive portal's page") << int(Fault::Portal);
        QTest::newRow("a redirect to a captive portal") << int(Fault::PortalRedirect);
    }

    // What is left once every check along the way held: the polls' pace, and after the first
    // day the descriptors, the threads and, when `memory`, the growth of resident memory.
    static void checkFigures(const Config &config, const Result &r, bool memory)
    {
        QVERIFY2(r.pollInterval > 27 && r.pollInterval < 33,
                 qPrintable(QStringLiteral("polls every %1 s").arg(r.pollInterval)));
        // A request under way holds a thread and up to three descriptors (its socket and
        // libcurl's wake-up pair): a sample may catch one, but the program must not keep any.
        // Under Wine its own threads come and go besides (5 to 9 in a day): there the program
        // must hold no more than it did at its most in the first day.
        const bool wine = !config.installer.isEmpty();
        int fds = wine ? 0 : INT_MAX, threads = wine ? 0 : INT_MAX;
        const int fdSlack = wine ? 0 : 3, threadSlack = wine ? 0 : 1;
        for (const Sample &s : r.samples)
            if (s.hour < 24 && wine)
                fds = std::max(fds, s.fds), threads = std::max(threads, s.threads);
            else if (s.hour < 24)
                fds = std::min(fds, s.fds), threads = std::min(threads, s.threads);
        for (const Sample &s : r.samples)
            QVERIFY2(s.hour < 24 || (s.fds <= fds + fdSlack && s.threads <= threads + threadSlack),
                     qPrintable(QStringLiteral("%1 descriptors and %2 threads at hour %3, %4 and "
                                               "%5 in the first day; seed %6")
                                    .arg(s.fds)
                                    .arg(s.threads)
                                    .arg(s.hour)
                                    .arg(fds)
                                    .arg(threads)
                                    .arg(config.seed)));
        if (!memory)
            return;
        QVERIFY2(r.growthKiBPerWeek <= BoundKiBPerWeek,
                 qPrintable(QStringLiteral("resident memory grew by %1 KiB per week; seed %2")
                                .arg(r.growthKiBPerWeek)
                                .arg(config.seed)));
    }

private slots:
    void initTestCase()
    {
        for (const char *tool : {"Xvfb", "trayer", "xdotool", "xclip", "import", "php"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(
                    QStringLiteral("%1 is not installed (scripts/test installs it)").arg(tool)));
        if (!QFile::exists("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"))
            QSKIP("faketime is not installed (scripts/test installs it)");
        desktop = std::make_unique<Desktop>(true);
        QVERIFY2(desktop->ready(), qPrintable(desktop->problem()));
    }
    void cleanupTestCase() { desktop.reset(); }

    // Every check is made along the way; here what is left is the growth after the first day.
    void soak()
    {
        const Config config;
        const std::optional<Result> r = soak(config);
        if (!r)
            return;
#ifdef BREVIO_SANITIZED
        // The sanitizers' quarantine holds freed memory back by the hundred megabytes: the
        // growth is theirs. Every other check holds.
        checkFigures(config, *r, false);
#else
        checkFigures(config, *r, true);
#endif
    }

    // The same schedule against the Windows build, installed by its installer into a prefix
    // of its own and run under Wine. Memory is a figure here, not a check: its bound is set
    // from the Linux program's measurements, and one day has no part after the warm-up.
    void soakUnderWine()
    {
        const Config config = wineConfig();
        if (config.installer.isEmpty() || !QFile::exists(config.installer))
            QSKIP("no installer: scripts/reliability --wine builds it and runs this with it");
        for (const char *tool : {"wine", "wineserver"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(
                    QStringLiteral("%1 is not installed (scripts/windows installs it)").arg(tool)));
        const std::optional<Result> r = soak(config);
        if (r)
            checkFigures(config, *r, false);
    }

    // An answer that is no board, while the window is hidden: the lines of the next board are
    // still announced once, those that are new only.
    void faultWhileHidden_data() { faultRows(true); }
    void faultWhileHidden()
    {
        QFETCH(int, fault);
        oneCase({}, [fault](Soak &soak) {
            soak.failNextPoll(Fault(fault));
            soak.othersPostNow();
            soak.dismissNow();
        });
    }

    // A post whose answer is an error page or is cut short: the line reaches the board exactly
    // once, or stays in the input line marked as not sent, and goes out with the next Enter.
    void faultOnAPost_data() { faultRows(); }
    void faultOnAPost()
    {
        QFETCH(int, fault);
        oneCase({}, [fault](Soak &soak) {
            soak.failNextPost(Fault(fault));
            soak.openNow(1);
            soak.closeNow();
            soak.openNow(0); // sends what was left, if anything
            soak.closeNow();
        });
    }

    // Boards that come after the program has stopped waiting for them, while the window is
    // open and another client's line arrives: they must not count as seen, or the window is
    // closed before the program has shown the line, and its next poll announces it (what
    // stopped the month runs of seeds 662215 and 837671 until the soak told such answers
    // apart).
    void boardsTooLateWhileTheWindowIsOpen()
    {
        oneCase({}, [](Soak &soak) {
            soak.openNow(0);
            soak.slowNextPolls(8);
            soak.othersPostNow();
            soak.closeNow();
            // Announced alone: had the window been closed too early, the line the program
            // never showed would come with it, or nothing yet.
            soak.othersPostNow();
            soak.dismissNow();
        });
    }

    // What the user types while the server is away stays, marked, and goes out once it is back.
    void postWhileTheServerIsAway()
    {
        oneCase({}, [](Soak &soak) {
            soak.stopNow();
            soak.openNow(1);
            soak.closeNow();
            soak.startNow();
            soak.openNow(0);
            soak.closeNow();
        });
    }

    // A board at its cap stays the same length: each new line pushes the oldest out. 25 lines
    // by others on a board capped at 20 while the window is hidden, a few between two polls,
    // each announced once and in order.
    void newLinesAtTheBoardsCap()
    {
        Config config;
        config.cap = config.firstLines = 20;
        oneCase(config, [](Soak &soak) {
            for (int batch = 0; batch < 5; ++batch) {
                for (int line = 0; line < 5; ++line)
                    soak.othersPostNow();
                soak.settleNow();
            }
            soak.dismissNow();
        });
    }

    // The same schedule with one small object kept for every request, as a leaking build would:
    // the growth it shows must be past the bound.
    void leakOfOneObjectPerPollFails()
    {
#ifdef BREVIO_SANITIZED
        QSKIP("under the sanitizers resident memory grows with their quarantine, leak or not");
#endif
        Config config;
        config.preload = QStringLiteral(BREVIO_SOAK_LEAK);
        const std::optional<Result> r = soak(config);
        if (!r)
            return;
        qInfo("soak with a leak of one object per request: %.0f KiB per week, bound %.0f",
              r->growthKiBPerWeek, BoundKiBPerWeek);
        QVERIFY2(r->growthKiBPerWeek > BoundKiBPerWeek,
                 qPrintable(QStringLiteral("a leaking build grew %1 KiB per week, within the "
                                           "bound of %2")
                                .arg(r->growthKiBPerWeek)
                                .arg(BoundKiBPerWeek)));
    }
};

int main(int argc, char *argv[])
{
    // Qt Test ends a test function after five minutes; a month takes three quarters of an hour.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT")) {
        qint64 seconds = 0;
        for (const Config &c : {Config(), wineConfig()})
            seconds = std::max(seconds, qint64(c.days) * 24 * 3600 / c.speed * 3 + 600);
        qputenv("QTEST_FUNCTION_TIMEOUT", QByteArray::number(seconds * 1000));
    }
    QCoreApplication app(argc, argv);
    TestSoak test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_soak.moc"
