// Measures the program against baselines taken in the same run and prints one table of ratios.
//   brevio_bench BREVIO_BINARY MINIMALTRAY_BINARY [--quick]
// The poll figures drive the program's own windows and refresh in this process (offscreen);
// memory and start-up run the real binaries on an X display of their own with a real tray.
#include "app/startup.h"
#include "desktop.h"
#include "phpboard.h"
#include "server/httpget.h"
#include "server/posturl.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace brevio;

namespace {

struct Row
{
    QString what;
    double value;    // in `unit`
    double baseline; // in `unit`
    QString unit;
    QString baselineName;
    QString target; // empty when the figure has none
    bool met = true;
};

std::vector<Row> rows;

void addRow(Row row)
{
    std::fprintf(stderr, "  %s: %.3f %s (baseline %.3f)\n", qPrintable(row.what), row.value,
                 qPrintable(row.unit), row.baseline);
    rows.push_back(std::move(row));
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// `count` entries of 60 bytes each (58 and CR LF), newest first like a real board.
QByteArray makeBoard(int count)
{
    QByteArray board;
    board.reserve(qsizetype(count) * 60);
    for (int i = count; i > 0; --i) {
        QByteArray line = "(12:34:56) user" + QByteArray::number(i % 100).rightJustified(2, '0') +
                          ": entry " + QByteArray::number(i).rightJustified(7, '0') + " ";
        line = line.leftJustified(58, 'x', true);
        board += line + "\r\n";
    }
    return board;
}

QByteArray entry(int n)
{
    return ("(12:35:00) newcomer: fresh entry " + QByteArray::number(n) + " ")
               .leftJustified(58, 'y', true) +
           "\r\n";
}

double floorMs(const QByteArray &url)
{
    QElapsedTimer t;
    t.start();
    QProcess p;
    p.start("sh", {"-c", "curl -s '" + QString::fromLatin1(url) + "' | wc -l"});
    p.waitForFinished(120000);
    return t.nsecsElapsed() / 1e6;
}

double rssKiB(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble();
    return 0;
}

void writeSettings(const QString &dir, const QByteArray &url, int count)
{
    QFile f(dir + "/brevio.cfg");
    if (f.open(QIODevice::WriteOnly))
        f.write("bench\r\n" + url + "\r\n" + QByteArray::number(count) + "\r\n");
}

// The program's main window and refresh, shown, against the real board server.
void pollCost(bool quick)
{
    std::fprintf(stderr, "poll cost\n");
    PhpBoard board(4, 0);
    if (!board.started())
        qFatal("the board server did not start");
    QTemporaryDir work;
    writeSettings(work.path(), board.baseUrl(), 0);
    const QString before = QDir::currentPath();
    QDir::setCurrent(work.path());
    Program program;
    if (!StartUp(program))
        qFatal("start-up failed");
    QDir::setCurrent(before);
    TForm1 &form = *program.Form1;
    form.Timer1->stop();
    form.resize(800, 600);
    form.show();
    Tracking &tracking = form.tracking;

    auto refresh = [&] {
        QElapsedTimer t;
        t.start();
        QEventLoop loop;
        QObject::connect(&tracking, &Tracking::requestHandled, &loop, &QEventLoop::quit);
        tracking.RefreshMessages();
        loop.exec();
        // What the window does with the new text is part of the poll.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        return t.nsecsElapsed() / 1e6;
    };

    const QByteArray url = boardUrl(board.baseUrl());
    const std::vector<int> sizes =
        quick ? std::vector<int>{1000, 100000} : std::vector<int>{1000, 10000, 100000, 1000000};
    int fresh = 0;
    for (const int size : sizes) {
        const int runs = size >= 1000000 ? 5 : 21;
        QByteArray bytes = makeBoard(size);
        board.setBoard(bytes);
        refresh(); // the first load of a board this size is not what is measured
        refresh();
        std::vector<double> floor, unchanged, added;
        // Taken in turns, so a busy moment of the machine weighs on both alike.
        for (int i = 0; i < runs; ++i) {
            floor.push_back(floorMs(url));
            unchanged.push_back(refresh());
        }
        for (int i = 0; i < runs; ++i) {
            bytes.prepend(entry(++fresh));
            board.setBoard(bytes);
            added.push_back(refresh());
        }
        if (tracking.LastLineCount != size + runs)
            qFatal("the view lost count: %d lines counted, %d on the board", tracking.LastLineCount,
                   size + runs);
        const double f = median(floor);
        const QString n = QLocale::c().toString(size);
        const double u = median(unchanged), a = median(added);
        addRow({"poll, unchanged, " + n + " entries", u, f, "ms", "curl \\| wc -l",
                size == 100000 ? "<= 0.05" : "", size != 100000 || u / f <= 0.05});
        addRow({"poll, 1 new entry, " + n + " entries", a, f, "ms", "curl \\| wc -l",
                size == 100000 ? "<= 2" : "", size != 100000 || a / f <= 2});
    }
}

// Starts `binary` in `dir` on the desktop and waits for its tray icon; the time it took, or -1.
double startToTray(const Desktop &desktop, QProcess &process, const QString &binary,
                   const QString &dir, const QByteArray &windowClass, const QStringList &args = {})
{
    process.setProcessEnvironment(desktop.env());
    process.setWorkingDirectory(dir);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer t;
    t.start();
    process.start(binary, args);
    if (!process.waitForStarted(5000))
        return -1;
    for (QDeadlineTimer d(20000); !d.hasExpired(); QThread::usleep(500))
        if (!desktop.trayIcon(windowClass).isEmpty())
            return t.nsecsElapsed() / 1e6;
    return -1;
}

void stop(QProcess &process)
{
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

void waitFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void desktopFigures(const QString &brevio, const QString &minimal, bool quick)
{
    std::fprintf(stderr, "start-up and memory\n");
    Desktop desktop(true);
    if (!desktop.ready())
        qFatal("no X display with a tray");
    PhpBoard board(2, 0);
    if (!board.started())
        qFatal("the board server did not start");
    board.setBoard(makeBoard(1));
    QTemporaryDir work;
    writeSettings(work.path(), board.baseUrl(), 1);

    const QStringList withLineEdit{"--line-edit"};
    std::vector<double> ours, theirs, edit;
    const int runs = quick ? 3 : 9;
    for (int i = 0; i < runs; ++i) {
        QProcess a, b, c;
        theirs.push_back(startToTray(desktop, b, minimal, work.path(), "minimaltray"));
        stop(b);
        edit.push_back(startToTray(desktop, c, minimal, work.path(), "minimaltray", withLineEdit));
        stop(c);
        ours.push_back(startToTray(desktop, a, brevio, work.path(), "brevio"));
        stop(a);
    }
    const double m = median(theirs), o = median(ours), e = median(edit);
    addRow({"start-up to tray icon", o, m, "ms", "minimal tray program", "<= 1.2", o / m <= 1.2});
    addRow({"  the same", o, e, "ms", "minimal tray program with a line edit", "", true});

    // Resident memory once the first poll has come and gone: the state the program idles in.
    auto settledRss = [&](QProcess &p, const QString &binary, const QByteArray &cls, bool polls,
                          const QStringList &args = {}) {
        const qsizetype before = board.log().count("GET /pager.txt");
        if (startToTray(desktop, p, binary, work.path(), cls, args) < 0)
            qFatal("no tray icon from %s", qPrintable(binary));
        for (QDeadlineTimer d(45000); polls && !d.hasExpired(); waitFor(200))
            if (board.log().count("GET /pager.txt") > before)
                break;
        waitFor(3000);
        return rssKiB(p.processId()) / 1024;
    };
    QProcess minimalProcess, editProcess, idleProcess;
    const double baseRss = settledRss(minimalProcess, minimal, "minimaltray", false);
    stop(minimalProcess);
    const double editRss = settledRss(editProcess, minimal, "minimaltray", false, withLineEdit);
    stop(editProcess);
    const double idle = settledRss(idleProcess, brevio, "brevio", true);
    stop(idleProcess);
    addRow({"memory, idle in the tray after its first poll", idle, baseRss, "MiB",
            "minimal tray program", "<= 1.2", idle / baseRss <= 1.2});
    addRow({"  the same", idle, editRss, "MiB", "minimal tray program with a line edit", "", true});

    const int size = 100000;
    const QByteArray big = makeBoard(size);
    board.setBoard(big);
    writeSettings(work.path(), board.baseUrl(), size);
    QProcess loaded;
    const double full = settledRss(loaded, brevio, "brevio", true);
    // The same board once the user opens the window from the tray and it is laid out.
    desktop.xdotool({"mousemove", "--window", desktop.trayIcon("brevio"), "8", "8", "click", "1"});
    waitFor(3000);
    const double opened = rssKiB(loaded.processId()) / 1024;
    stop(loaded);
    const double boardMiB = big.size() / 1048576.0;
    addRow({"memory, 100,000-entry board loaded", full, baseRss, "MiB", "minimal tray program",
            QStringLiteral("<= 1.2 + 4 x board (%1)").arg(1.2 + 4 * boardMiB / baseRss, 0, 'f', 2),
            full <= 1.2 * baseRss + 4 * boardMiB});
    addRow({"  growth over idle", full - idle, boardMiB, "MiB", "board size", "", true});
    addRow({"  the same with the main window open", opened - idle, boardMiB, "MiB", "board size",
            "", true});
}

// Posts through the program's own URL builder and client, against fetching the same board.
void boardServer(bool quick)
{
    std::fprintf(stderr, "board server\n");
    PhpBoard board(4, 0);
    if (!board.started())
        qFatal("the board server did not start");
    const QTime when(12, 0, 0);
    for (const int size : {1000, 100000}) {
        board.setBoard(makeBoard(size));
        const int runs = quick ? 20 : 200;
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < runs; ++i) {
            HttpRequest r;
            r.url = buildPostUrl(board.baseUrl(), timeStamp(when, TimeFormat()), "bench",
                                 "post number " + QByteArray::number(i));
            if (!httpGet(r).complete)
                qFatal("a post failed");
        }
        const double posts = runs / (t.nsecsElapsed() / 1e9);
        t.restart();
        for (int i = 0; i < runs; ++i) {
            HttpRequest r;
            r.url = boardUrl(board.baseUrl());
            if (!httpGet(r).complete)
                qFatal("a fetch failed");
        }
        const double gets = runs / (t.nsecsElapsed() / 1e9);
        if (!board.board().startsWith("(12:00:00) bench: post number " +
                                      QByteArray::number(runs - 1) + "\r\n"))
            qFatal("the last post is not on top of the board");
        addRow({"board server, posts/s, " + QLocale::c().toString(size) + " entries", posts, gets,
                "1/s", "GET pager.txt/s", "", true});
    }
}

void printTable()
{
    std::printf("| figure | value | baseline | ratio | target | |\n");
    std::printf("|---|---:|---:|---:|---|---|\n");
    for (const Row &r : rows) {
        const QString mark = r.target.isEmpty() ? QString() : r.met ? "met" : "NOT MET";
        std::printf("| %s | %.2f %s | %.2f %s (%s) | %.3f | %s | %s |\n", qPrintable(r.what),
                    r.value, qPrintable(r.unit), r.baseline, qPrintable(r.unit),
                    qPrintable(r.baselineName), r.value / r.baseline, qPrintable(r.target),
                    qPrintable(mark));
    }
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: brevio_bench BREVIO_BINARY MINIMALTRAY_BINARY [--quick]\n");
        return 2;
    }
    const bool quick = argc > 3 && QByteArray(argv[3]) == "--quick";
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    pollCost(quick);
    desktopFigures(QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath(),
                   QFileInfo(QString::fromLocal8Bit(argv[2])).absoluteFilePath(), quick);
    boardServer(quick);
    printTable();
    return 0;
}
