// The real program with a StatusNotifierItem tray (what KDE, GNOME's AppIndicator, XFCE and
// waybar offer), played by tests/support/snipanel.py on the desktop's own session bus: the
// program's item as a panel reads it, and the panel's clicks.
#include "desktoprun.h"
#include "server/httpget.h"
#include "server/posturl.h"
#include "testdir.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

namespace {

const QString Python = QStringLiteral("/usr/bin/python3");

// Decodes the item's IconPixmap image: ARGB32 in network byte order.
QImage readArgb(const QString &path, int size)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = f.readAll();
    if (data.size() != size * size * 4)
        return {};
    QImage image(size, size, QImage::Format_ARGB32);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const auto *p = reinterpret_cast<const uchar *>(data.constData()) + 4 * (y * size + x);
            image.setPixel(x, y, qRgba(p[1], p[2], p[3], p[0]));
        }
    return image;
}

enum class State
{
    Plain,
    Unseen,
    Down
};

// What a user must be able to tell from the icon at any size: it fills its square, the red
// marker is there only while lines are unseen, and a dead server turns it grey.
QString judge(const QImage &image, State state)
{
    const int size = image.width();
    int left = size, right = -1, top = size, bottom = -1, red = 0, coloured = 0;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() > 64) {
                left = qMin(left, x), right = qMax(right, x);
                top = qMin(top, y), bottom = qMax(bottom, y);
            }
            if (c.alpha() > 200 && c.red() > 180 && c.green() < 90 && c.blue() < 90 &&
                x >= size / 2 && y < size / 2)
                ++red;
            if (c.alpha() > 40 && c.hslSaturation() > 60)
                ++coloured;
        }
    if (right - left + 1 < size * 7 / 8 || bottom - top + 1 < size * 3 / 4)
        return QStringLiteral("bubble does not fill %1 px").arg(size);
    if ((state == State::Unseen) != (red >= size * size / 16))
        return QStringLiteral("marker wrong at %1 px (%2 red pixels)").arg(size).arg(red);
    if ((state == State::Down) != (coloured == 0))
        return QStringLiteral("dimming wrong at %1 px (%2 coloured pixels)")
            .arg(size)
            .arg(coloured);
    return {};
}

} // namespace

class TestDesktopSni : public QObject, private DesktopRun
{
    Q_OBJECT

private:
    QProcess panel;

    void startPanel()
    {
        panel.setProcessEnvironment(desktop->env());
        panel.setProcessChannelMode(QProcess::SeparateChannels);
        panel.setReadChannel(QProcess::StandardOutput);
        panel.start(Python, {QStringLiteral(BREVIO_SOURCE_DIR "/tests/support/snipanel.py")});
        QVERIFY(panel.waitForStarted(10000));
        QCOMPARE(reply(10000), QByteArray("ready"));
    }
    // The panel's next line, within `patience` ms.
    QByteArray reply(int patience = 10000)
    {
        for (QDeadlineTimer d(patience); !panel.canReadLine() && !d.hasExpired();)
            if (!panel.waitForReadyRead(int(qMax<qint64>(1, d.remainingTime()))) &&
                panel.state() != QProcess::Running)
                break;
        return panel.readLine().trimmed();
    }
    QByteArray ask(const QByteArray &command)
    {
        panel.write(command + '\n');
        return reply();
    }
    void checkIcons(State state)
    {
        QTemporaryDir dir;
        const QByteArray answer = ask("icons " + dir.path().toUtf8());
        QVERIFY2(answer.startsWith("icons "), answer.constData());
        const QList<QByteArray> sizes = answer.mid(6).split(' ');
        QVERIFY(sizes.contains("22x22"));
        for (const QByteArray &s : sizes) {
            const int size = s.split('x').value(0).toInt();
            const QImage image =
                readArgb(dir.filePath(QStringLiteral("icon-%1.argb").arg(size)), size);
            QVERIFY2(!image.isNull(), s.constData());
            const QString fault = judge(image, state);
            QVERIFY2(fault.isEmpty(), qPrintable(fault));
        }
    }

private slots:
    void initTestCase()
    {
        for (const char *tool : {"Xvfb", "dbus-daemon", "xdotool", "php"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(
                    QStringLiteral("%1 is not installed (scripts/test installs it)").arg(tool)));
        QProcess probe;
        probe.start(Python, {"-c", "import dbus, gi"});
        if (!probe.waitForFinished(10000) || probe.exitCode() != 0)
            QSKIP("python3-dbus or python3-gi is not installed (scripts/test installs them)");
        // No XEmbed tray at all: only the StatusNotifierItem panel can take the icon.
        desktop = std::make_unique<Desktop>(false);
        QVERIFY2(desktop->ready(), qPrintable(desktop->problem()));
    }
    void init() { QVERIFY(beginRun()); }
    void cleanup() { endRun({&panel}); }
    void cleanupTestCase() { desktop.reset(); }

    // Autostarted before the panel, the program runs without a tray, its window shown; the
    // panel that comes later gets its item within a few seconds, and what the user had typed
    // is still there. Then the panel drives it as a user's clicks would.
    void panelThatComesLaterGetsTheItem()
    {
        board->setBoard("older: entry\r\n");
        writeFile(cfg(), "ann\r\n" + board->baseUrl() + "\r\n1\r\n");
        QVERIFY(startBrevio());
        QString main;
        QTRY_VERIFY_WITH_TIMEOUT(!(main = desktop->visibleWindow(" Brevio by Tamrik")).isEmpty(),
                                 10000);
        desktop->xdotool({"windowfocus", "--sync", main});
        desktop->xdotool({"type", "--delay", "10", "typed before"});
        QTest::qWait(300);

        QElapsedTimer took;
        took.start();
        startPanel();
        const QByteArray item = reply(15000);
        QVERIFY2(item.startsWith("item "), item.constData());
        qInfo("item registered %lld ms after the panel started", took.elapsed());
        QVERIFY(took.elapsed() < 10000);
        QCOMPARE(brevio.state(), QProcess::Running);

        // The same window, typed text and all: Enter sends it.
        QTRY_VERIFY_WITH_TIMEOUT(!(main = desktop->visibleWindow(" Brevio by Tamrik")).isEmpty(),
                                 10000);
        desktop->xdotool({"windowfocus", "--sync", main});
        desktop->xdotool({"key", "Return"});
        QTRY_VERIFY_WITH_TIMEOUT(board->board().contains(") ann: typed before\r\n"), 10000);
        QCOMPARE(ask("tooltip"), QByteArray("tooltip Brevio"));
        checkIcons(State::Plain);

        // Hidden, with a line arriving: the marker.
        desktop->closeBox(main);
        QTRY_VERIFY_WITH_TIMEOUT(desktop->visibleWindow(" Brevio by Tamrik").isEmpty(), 5000);
        brevio::HttpRequest post;
        post.url = brevio::buildPostUrl(board->baseUrl(), "10:00:00", "bob", "are you there?");
        QVERIFY(brevio::httpGet(post).complete);
        QTRY_VERIFY_WITH_TIMEOUT(!desktop->visibleWindow("Brevio Notify").isEmpty(), 40000);
        checkIcons(State::Unseen);

        // Activate, as a left click on the icon: the window, and the marker goes.
        QCOMPARE(ask("activate"), QByteArray("activated"));
        QTRY_VERIFY_WITH_TIMEOUT(!(main = desktop->visibleWindow(" Brevio by Tamrik")).isEmpty(),
                                 10000);
        QTest::qWait(500);
        checkIcons(State::Plain);

        // The server gone, "refresh" clicked: grey, and the tooltip says why.
        board.reset();
        const QRect client = desktop->clientGeometry(main);
        desktop->xdotool({"mousemove", "--window", main, QString::number(client.width() - 30), "30",
                          "click", "1"});
        QTRY_COMPARE_WITH_TIMEOUT(ask("tooltip"),
                                  QByteArray("tooltip Brevio: server not reachable"), 10000);
        checkIcons(State::Down);

        // The menu through com.canonical.dbusmenu: "show", then "close".
        desktop->closeBox(main);
        QTRY_VERIFY_WITH_TIMEOUT(desktop->visibleWindow(" Brevio by Tamrik").isEmpty(), 5000);
        QVERIFY(ask("menu show").startsWith("clicked "));
        QTRY_VERIFY_WITH_TIMEOUT(!desktop->visibleWindow(" Brevio by Tamrik").isEmpty(), 5000);
        QVERIFY(ask("menu close").startsWith("clicked "));
        QVERIFY(brevio.waitForFinished(10000));
        QCOMPARE(brevio.exitCode(), 0);
        QVERIFY(fileBytes(cfg()).startsWith("ann\r\n"));
    }
};

QTEST_GUILESS_MAIN(TestDesktopSni)
#include "tst_desktop_sni.moc"
