#pragma once

#include <array>

// The soak's engine (tst_soak): the real program through a seeded schedule of weeks of a
// desktop's life, under faketime, against the real board behind a proxy that fails now and
// then; see tests/tst_soak.cpp for what it is for and how it is run.

#include "clickwatch.h"
#include "deployment.h"
#include "desktop.h"
#include "faultproxy.h"
#include "programuser.h"
#include "scriptedserver.h"
#include "wineprefix.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QProcess>
#include <QRandomGenerator>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>

namespace soak {

using Fault = FaultProxy::Fault;

constexpr double Hour = 3600;
// Growth of resident memory per simulated week after the first day that the soak accepts;
// docs/reliability.md gives the measurements it is set from.
constexpr double BoundKiBPerWeek = 4096;
const QString MainTitle = QStringLiteral(" Brevio by Tamrik");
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

inline int envNumber(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

struct Config
{
    // Three: what the program's memory does in a day depends on the day's schedule (how often
    // the window opened, what stacked), by a megabyte a week and more when stretched from one
    // day; over two it settles within the bound, and a leak stands out all the same.
    int days = envNumber("BREVIO_SOAK_DAYS", 3);
    int speed = envNumber("BREVIO_SOAK_SPEED", 1000);
    quint64 seed = qEnvironmentVariableIsSet("BREVIO_SOAK_SEED")
                       ? qEnvironmentVariable("BREVIO_SOAK_SEED").toULongLong()
                       : QRandomGenerator::system()->generate() % 1000000;
    QString preload;   // a library to run the program with besides faketime
    QString installer; // the Windows build's: the program runs under Wine
    int cap = SoakCap; // the board's
    int firstLines = StartLines;
};

// The Windows build under Wine: one simulated day at 30 times unless told otherwise. Past a
// speed-up that depends on the machine (40 times on two cores here, 70 on eight), explorer.exe,
// which holds the tray icons, takes no clicks on them: they reach its X11 driver, never its
// window.
Config wineConfig();

// What went wrong, with what it takes to see it again.
struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

void check(bool ok, const QString &what);

// The program as the system sees it, once a simulated hour.
struct Sample
{
    double hour = 0;
    qint64 rssKiB = 0;
    // The same less what the notification lines left stacked hold (Soak::figures), and how
    // many were stacked at the hour's lowest reading.
    qint64 ownKiB = 0;
    qsizetype stacked = 0;
    int fds = 0;
    int threads = 0;
    qint64 trayMs = -1;
};

qint64 statusField(qint64 pid, const QByteArray &field);

// Least squares: the change of y per unit of x.
double slope(const QList<QPointF> &points);
// Least squares over points (time, resident memory, lines stacked): how memory changes per
// unit of time with the stack held still, and what a stacked line holds.
struct Growth
{
    double perTime = 0;
    double perLine = 0;
};
Growth growthBesideTheStack(const QList<std::array<double, 3>> &points);
double median(QList<double> values);

struct Event
{
    enum Kind
    {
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
    int slowAnswers = 0;        // boards given too slowly to count as read (Soak::surelyReceived)
    bool killedOnClose = false; // under Wine: see Soak::quit
    int wineRestarts = 0;       // see Soak::startProgram
    int samplesAtCap = 0;       // hourly samples that found the board at its cap
    double stackedLineKiB = 0;  // what a line left in the notification window holds (fitted)
};

// One run of the program through the schedule.
class Soak
{
public:
    Soak(Desktop &desktop, const Config &config)
        : desktop_(desktop), user_(desktop), config_(config)
    {
        rng_.seed(config.seed);
        // The board's server runs as its own user when the soak runs as root, and must reach
        // the data folder inside this one.
        QFile::setPermissions(data_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                QFileDevice::ExeOther);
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
    ProgramUser user_;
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
    QString main_; // the main window while it is open
    bool notificationsOn_ = true;
    bool down_ = false;
    qint64 changedAt_ = 0; // the board's last change, on the proxy's clock
    QStringList pending_;  // lines to be announced since the last dismissal, oldest first
    QByteArray unsent_;    // the line left in the input line, marked as not sent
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
    // request has just taken and given back, and the lowest is what stays. Each reading keeps
    // the number of lines then stacked in the notification window, which hold memory of their
    // own until they are dismissed (Soak::figures).
    struct Reading
    {
        double at;
        qint64 rssKiB;
        qsizetype stacked;
    };
    QList<Reading> readings_;
    double nextReading_ = 0;
    qint64 lowestRss_ = LLONG_MAX;
    void read()
    {
        const qint64 rss = statusField(brevio_.processId(), "VmRSS");
        lowestRss_ = std::min(lowestRss_, rss);
        readings_.append({simNow(), rss, pending_.size()});
    }

    double simNow() const { return double(clock_.nsecsElapsed()) / 1e9 * config_.speed; }
    void waitUntil(double sim)
    {
        while (simNow() < sim) {
            if (simNow() >= nextReading_) {
                read();
                nextReading_ = simNow() + 600;
            }
            QTest::qWait(qBound(1, int((sim - simNow()) * 1000 / config_.speed), 20));
        }
    }
    QString where() const
    {
        return QStringLiteral(" (simulated %1 h)").arg(simNow() / Hour, 0, 'f', 2);
    }

    // The X class of the program's windows, and of its tray icon's: Wine names each window
    // after the process, and explorer.exe holds every program's tray icon.
    QByteArray windowClass() const { return wine_ ? "brevio.exe" : "brevio"; }
    QString trayIcon() const { return desktop_.trayIcon(wine_ ? "explorer.exe" : "brevio"); }
    QStringList visibleWindows() const
    {
        return desktop_.windows(
            {"--onlyvisible", "--classname", QString::fromLatin1(windowClass())});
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
    qint64 waitForWindow(const std::function<bool()> &shown, int ms) const;
    bool visible(const QString &window) const;
};

} // namespace soak
