// The installed Windows program as it looks under Wine at 100, 125, 150 and 200 % (the prefix's
// LogPixels 96, 120, 144 and 192), with fonts that stand in for Windows' own: every caption of
// the main window and every line of the notification window read off the screen with OCR
// (tesseract), the controls where the layout puts them scaled, both windows' sizes and places,
// and the window and tray icons drawn from images made for the size. At 100 % it leaves
// screenshots of both windows in the build folder (screenshots/windows-*.png), which the docs
// show. scripts/windows builds the installer and runs this suite with BREVIO_INSTALLER
// naming it.
#include "desktop.h"
#include "netns.h"
#include "phpboard.h"
#include "testdir.h"
#include "ui/trayicon.h"
#include "wineprefix.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <memory>
#include <optional>

namespace {

// The main window's controls at its design size (535 by 263), every row 20 high.
struct Control
{
    const char *name;
    QRect rect;
    QString caption;
};

const QSize MainSize(535, 263);
const QSize NotifySize(640, 95);

// Whether two colours are the same to the eye, whatever anti-aliasing did at an edge.
bool near(QRgb a, QRgb b)
{
    return qAbs(qRed(a) - qRed(b)) <= 12 && qAbs(qGreen(a) - qGreen(b)) <= 12 &&
           qAbs(qBlue(a) - qBlue(b)) <= 12;
}

// The run of pixels of the colour at `across` through it, and of the colour at `down` through
// that: the area a control fills with its background, each looked at where no text is.
QRect colourRun(const QImage &image, QPoint across, QPoint down)
{
    int left = across.x(), right = across.x(), top = down.y(), bottom = down.y();
    const QRgb a = image.pixel(across), d = image.pixel(down);
    while (left > 0 && near(image.pixel(left - 1, across.y()), a))
        --left;
    while (right + 1 < image.width() && near(image.pixel(right + 1, across.y()), a))
        ++right;
    while (top > 0 && near(image.pixel(down.x(), top - 1), d))
        --top;
    while (bottom + 1 < image.height() && near(image.pixel(down.x(), bottom + 1), d))
        ++bottom;
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

QRect scaled(const QRect &r, double f)
{
    return QRect(QPoint(qRound(r.left() * f), qRound(r.top() * f)),
                 QPoint(qRound((r.right() + 1) * f) - 1, qRound((r.bottom() + 1) * f) - 1));
}

} // namespace

class TestWineLooks : public QObject
{
    Q_OBJECT

private:
    QString installer;
    std::optional<NetworkNamespace> isolated;
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<PhpBoard> board;
    std::unique_ptr<WinePrefix> prefix;
    QTemporaryDir work;
    const QStringList lines{"bob: the board reads well", "ann: every word is whole"};

    QString user() const { return prefix->user(); }
    QString startMenu() const { return prefix->startMenu(); }
    QString cfg() const { return user() + "/AppData/Roaming/Brevio/brevio.cfg"; }
    void startFromTheStartMenu() const
    {
        prefix->run({"start", "/unix", startMenu() + "/Brevio.lnk"}, 30000);
    }
    QString waitForWindow(const QString &title, int timeoutMs = 20000) const
    {
        QString w;
        for (QDeadlineTimer d(timeoutMs); w.isEmpty() && !d.hasExpired(); QTest::qWait(100))
            w = desktop->visibleWindow(title);
        return w;
    }
    QImage grab(const QString &window, const QString &name) const
    {
        const QString path = work.filePath(name + ".png");
        desktop->screenshot(window, path);
        QImage image(path);
        return image.convertToFormat(QImage::Format_RGB32);
    }
    // What tesseract reads in `area` of `image`: one line, or a block of them. Grey, from
    // black to white, four times the size and dark on light, as it reads best (light letters
    // on the notification window's dark grey it reads as nothing); a white margin keeps the
    // control's edges from passing for letters.
    QString read(const QImage &image, const QRect &area, bool oneLine) const
    {
        QImage part = image.copy(area).convertToFormat(QImage::Format_Grayscale8);
        int darkest = 255, lightest = 0;
        qint64 sum = 0;
        for (int y = 0; y < part.height(); ++y)
            for (int x = 0; x < part.width(); ++x) {
                const int g = qGray(part.pixel(x, y));
                darkest = qMin(darkest, g), lightest = qMax(lightest, g);
                sum += g;
            }
        const bool inverted = sum < qint64(part.width()) * part.height() * (darkest + lightest) / 2;
        const int range = qMax(1, lightest - darkest);
        for (int y = 0; y < part.height(); ++y) {
            uchar *line = part.scanLine(y);
            for (int x = 0; x < part.width(); ++x) {
                const int stretched = (line[x] - darkest) * 255 / range;
                line[x] = uchar(inverted ? 255 - stretched : stretched);
            }
        }
        part = part.convertToFormat(QImage::Format_RGB32);
        part = part.scaled(part.size() * 4, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QImage page(part.size() + QSize(80, 80), QImage::Format_RGB32);
        page.fill(Qt::white);
        QPainter(&page).drawImage(40, 40, part);
        static int count = 0;
        const QString path = work.filePath(QStringLiteral("ocr%1.png").arg(++count));
        page.save(path);
        QProcess ocr;
        ocr.start("tesseract", {path, "stdout", "--psm", oneLine ? "7" : "6"});
        ocr.waitForFinished(60000);
        return QString::fromUtf8(ocr.readAllStandardOutput());
    }
    // A caption as read: what stands beside it (the check box's tick, a frame) read as marks
    // at its ends, and spaces, do not count.
    static QString words(QString text)
    {
        text = text.simplified();
        while (!text.isEmpty() && !text.front().isLetterOrNumber())
            text.remove(0, 1);
        while (!text.isEmpty() && !text.back().isLetterOrNumber())
            text.chop(1);
        return text;
    }
    // Whether OCR's reading is `caption`, whole: the same words, letter for letter in number.
    // Tesseract misreads a letter or two of Arial condensed at 12 pixels (an f as a t or an l),
    // which is no fault of the program; a cut caption lacks letters ("show notificat").
    static bool readsAs(const QString &reading, const QString &caption)
    {
        const QStringList got = reading.toLower().split(' '), want = caption.split(' ');
        if (got.size() != want.size())
            return false;
        qsizetype wrong = 0;
        for (qsizetype i = 0; i < want.size(); ++i) {
            if (got[i].size() != want[i].size())
                return false;
            for (qsizetype j = 0; j < want[i].size(); ++j)
                wrong += got[i][j] != want[i][j];
        }
        return wrong <= qMax<qsizetype>(1, caption.size() / 8);
    }
    // The rightmost column in `area` with a letter's dark pixel.
    static int inkRight(const QImage &image, const QRect &area)
    {
        for (int x = area.right(); x >= area.left(); --x)
            for (int y = area.top(); y <= area.bottom(); ++y)
                if (qGray(image.pixel(x, y)) < 80)
                    return x;
        return -1;
    }
    void saveForTheDocs(const QString &window, const QString &name) const
    {
        QDir().mkpath(QStringLiteral(BREVIO_BINARY_DIR "/screenshots"));
        desktop->screenshot(window, QStringLiteral(BREVIO_BINARY_DIR "/screenshots/") + name);
    }
    // The icon images _NET_WM_ICON holds, by size.
    QHash<int, QImage> windowIcons(const QString &window) const
    {
        QHash<int, QImage> icons;
        const QList<quint32> v = desktop->iconData(window);
        for (qsizetype i = 0; i + 1 < v.size();) {
            const int w = int(v[i]), h = int(v[i + 1]);
            if (i + 2 + qsizetype(w) * h > v.size())
                break;
            QImage image(w, h, QImage::Format_ARGB32);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    image.setPixel(x, y, v[i + 2 + y * w + x]);
            icons.insert(w, image);
            i += 2 + qsizetype(w) * h;
        }
        return icons;
    }
    // How far `drawn` is from `made` where the icon is not transparent: the mean difference of
    // a channel, 0 to 255.
    static double difference(const QImage &drawn, const QImage &made)
    {
        const QImage a = drawn.convertToFormat(QImage::Format_ARGB32);
        const QImage b = made.convertToFormat(QImage::Format_ARGB32);
        double sum = 0;
        int n = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x) {
                const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
                if (qAlpha(q) < 64 && qAlpha(p) < 64)
                    continue;
                sum += qAbs(qRed(p) - qRed(q)) + qAbs(qGreen(p) - qGreen(q)) +
                       qAbs(qBlue(p) - qBlue(q)) + qAbs(qAlpha(p) - qAlpha(q));
                n += 4;
            }
        return n ? sum / n : 255;
    }
    // The program's icon made for `size`, drawn from the large image in one step.
    static QImage madeFor(int size)
    {
        return brevio::trayStateImage(QImage(QStringLiteral(":/brevio/brevio128.png")), size, false,
                                      true);
    }
    static int nextLarger(int size)
    {
        int larger = 128;
        for (int s : brevio::IconSizes)
            if (s > size && s < larger)
                larger = s;
        return larger;
    }

    // How far the icon drawn in the tray's window is from `made` laid on the tray's background,
    // where it matches best (Wine centres it; the panel may clip what is taller than itself).
    static double trayDifference(const QImage &tray, const QImage &made)
    {
        const QRgb background = tray.pixel(0, 0);
        QImage laid(made.size(), QImage::Format_RGB32);
        laid.fill(background);
        QPainter(&laid).drawImage(0, 0, made);
        double best = 255;
        const QPoint centred((tray.width() - made.width()) / 2,
                             (tray.height() - made.height()) / 2);
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx) {
                const QPoint at = centred + QPoint(dx, dy);
                double sum = 0;
                int n = 0;
                for (int y = qMax(0, -at.y()); y < made.height() && y + at.y() < tray.height(); ++y)
                    for (int x = qMax(0, -at.x()); x < made.width() && x + at.x() < tray.width();
                         ++x) {
                        const QRgb p = tray.pixel(x + at.x(), y + at.y()), q = laid.pixel(x, y);
                        sum += qAbs(qRed(p) - qRed(q)) + qAbs(qGreen(p) - qGreen(q)) +
                               qAbs(qBlue(p) - qBlue(q));
                        n += 3;
                    }
                if (n > made.width() * 3 * 3)
                    best = qMin(best, sum / n);
            }
        return best;
    }

private slots:
    void initTestCase()
    {
        installer = qEnvironmentVariable("BREVIO_INSTALLER");
        if (installer.isEmpty() || !QFile::exists(installer))
            QSKIP("no installer: scripts/windows builds it and runs this suite with it");
        if (const QString tool = WinePrefix::missingTool({"import", "tesseract"}); !tool.isEmpty())
            QSKIP(qPrintable(tool + " is not installed (scripts/windows installs it)"));
        if (::geteuid() != 0)
            QSKIP("a network namespace of the test's own needs root");
        QVERIFY(work.isValid());
        // The board on the program's default address, which nothing else on the machine meets.
        isolated.emplace();
        QVERIFY(isolated->entered());
        desktop = std::make_unique<Desktop>(true);
        QVERIFY2(desktop->ready(), qPrintable(desktop->problem()));
        board = std::make_unique<PhpBoard>(4, -1, 8040);
        QVERIFY(board->started());
        board->setBoard(lines.join("\r\n").toUtf8() + "\r\n");
        prefix = std::make_unique<WinePrefix>(desktop->env());
        QVERIFY(prefix->ready());
        prefix->run({QDir::toNativeSeparators(installer), "/S"});
        QVERIFY(QFile::exists(startMenu() + "/Brevio.lnk"));
    }

    void cleanupTestCase()
    {
        prefix.reset();
        board.reset();
        desktop.reset();
        isolated.reset();
    }

    void looksTheSameAtEveryScale_data()
    {
        QTest::addColumn<int>("percent");
        for (int percent : {100, 125, 150, 200})
            QTest::addRow("%d %%", percent) << percent;
    }

    void looksTheSameAtEveryScale()
    {
        QFETCH(int, percent);
        const double f = percent / 100.0;
        // Windows tells a program of the scale when it starts: a new session at this one.
        prefix->end();
        prefix->setScale(percent);
        QDir().mkpath(QFileInfo(cfg()).path());
        // Every line new to the program, so its first poll shows them.
        writeFile(cfg(), "Zed\r\nhttp://127.0.0.1:8040/\r\n0\r\n");
        startFromTheStartMenu();
        const QString icon = [this] {
            QString found;
            for (QDeadlineTimer d(30000); found.isEmpty() && !d.hasExpired(); QTest::qWait(200))
                found = desktop->trayIcon("explorer.exe");
            return found;
        }();
        QVERIFY(!icon.isEmpty());

        // The notification window: its size scaled, centred across the screen and below the
        // middle by no more than its title bar, every line whole.
        const QString notify = waitForWindow("Brevio Notify", 45000);
        QVERIFY(!notify.isEmpty());
        QTest::qWait(500);
        const QStringList display =
            desktop->run("xdotool", {"getdisplaygeometry"}).split(' ', Qt::SkipEmptyParts);
        QCOMPARE(display.size(), 2);
        const QRect screen(0, 0, display[0].toInt(), display[1].toInt());
        const QRect notifyRect = desktop->clientGeometry(notify);
        const QSize notifyExpected(qRound(NotifySize.width() * f), qRound(NotifySize.height() * f));
        QVERIFY2(qAbs(notifyRect.width() - notifyExpected.width()) <= 1 &&
                     qAbs(notifyRect.height() - notifyExpected.height()) <= 1,
                 qPrintable(
                     QStringLiteral("%1 by %2").arg(notifyRect.width()).arg(notifyRect.height())));
        QVERIFY2(qAbs(notifyRect.center().x() - screen.center().x()) <= 1,
                 qPrintable(QString::number(notifyRect.x())));
        const int below = notifyRect.center().y() - screen.center().y();
        QVERIFY2(below >= 0 && below <= qRound(30 * f), qPrintable(QString::number(below)));
        const QImage notifyImage = grab(notify, QStringLiteral("notify%1").arg(percent));
        if (percent == 100)
            saveForTheDocs(notify, "windows-notify.png");
        // The text, left of the scroll bar.
        const QString shown =
            read(notifyImage,
                 QRect(0, 0, notifyImage.width() - qRound(24 * f), notifyImage.height()), false);
        for (const QString &line : lines)
            QVERIFY2(shown.contains(line), qPrintable("read: " + shown.simplified()));

        // The window and tray icons, drawn from the images made for the size: the small icon
        // 16 px at 100 %, the large one twice that.
        const int small = qRound(16 * f);
        QCOMPARE(desktop->iconSizes(notify), (QList<int>{2 * small, small}));
        const QHash<int, QImage> icons = windowIcons(notify);
        for (int size : {small, 2 * small}) {
            // A size the program lacked would be the next larger one scaled down again, which
            // is blurred and differs; from the large image itself that is the size made.
            const double made = difference(icons.value(size), madeFor(size));
            const int larger = nextLarger(size);
            const double scaledDown =
                larger == 128 ? 255
                              : difference(icons.value(size),
                                           madeFor(larger).scaled(size, size, Qt::IgnoreAspectRatio,
                                                                  Qt::SmoothTransformation));
            if (larger < 128)
                qInfo("%d px window icon: %.2f from the image made for it, %.2f from the %d px "
                      "one scaled down",
                      size, made, scaledDown, larger);
            QVERIFY2(made < 1 && made < scaledDown,
                     qPrintable(QStringLiteral("%1 px: %2 from the image made for it, %3 from "
                                               "the %4 px one scaled down")
                                    .arg(size)
                                    .arg(made)
                                    .arg(scaledDown)
                                    .arg(larger)));
        }
        // The tray's: Wine sizes its window for the small icon and draws the icon it was
        // given there, marked, as new lines were announced.
        const QImage trayImage = grab(icon, QStringLiteral("tray%1").arg(percent));
        const auto trayMade = [](int size) {
            return brevio::trayStateImage(QImage(QStringLiteral(":/brevio/brevio128.png")), size,
                                          true, true);
        };
        const double trayMadeFor = trayDifference(trayImage, trayMade(small));
        const int trayLarger = nextLarger(small);
        const double trayScaledDown = trayDifference(
            trayImage, trayMade(trayLarger)
                           .scaled(small, small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        qInfo("tray icon in a window %d by %d: %.2f from the image made for %d px, %.2f from "
              "the %d px one scaled down",
              trayImage.width(), trayImage.height(), trayMadeFor, small, trayScaledDown,
              trayLarger);
        QVERIFY2(trayMadeFor < 2 && trayMadeFor < trayScaledDown,
                 qPrintable(QStringLiteral("the tray icon is %1 from the image made for %2 px, "
                                           "%3 from the %4 px one scaled down")
                                .arg(trayMadeFor)
                                .arg(small)
                                .arg(trayScaledDown)
                                .arg(trayLarger)));

        // Dismissed with a click into its text, so it covers nothing of the main window.
        desktop->xdotool({"mousemove", "--window", notify, "40", "20", "click", "1"});
        QTRY_VERIFY_WITH_TIMEOUT(desktop->visibleWindow("Brevio Notify").isEmpty(), 10000);

        // The main window, shown by a second start: its size scaled, every caption whole, the
        // controls where the layout puts them.
        startFromTheStartMenu();
        const QString main = waitForWindow(" Brevio by Tamrik");
        QVERIFY(!main.isEmpty());
        QTest::qWait(1000);
        const QRect mainRect = desktop->clientGeometry(main);
        QVERIFY2(
            qAbs(mainRect.width() - qRound(MainSize.width() * f)) <= 1 &&
                qAbs(mainRect.height() - qRound(MainSize.height() * f)) <= 1,
            qPrintable(QStringLiteral("%1 by %2").arg(mainRect.width()).arg(mainRect.height())));
        QCOMPARE(desktop->iconSizes(main), (QList<int>{2 * small, small}));
        if (percent == 100)
            saveForTheDocs(main, "windows-main.png");
        const QImage image = grab(main, QStringLiteral("main%1").arg(percent));
        const int w = MainSize.width(), h = MainSize.height();
        const Control controls[] = {
            {"Button1", QRect(0, 20, w - 64, 20), "send text"},
            {"refresh1", QRect(w - 64, 20, 64, 20), "refresh"},
            {"CheckBox1", QRect(w - 97, h - 20, 97, 20), "show notification"},
        };
        for (const Control &c : controls) {
            QRect area = scaled(c.rect, f).adjusted(qRound(3 * f), qRound(2 * f), -qRound(3 * f),
                                                    -qRound(2 * f));
            // The caption beside the check box's tick.
            if (QLatin1String(c.name) == QLatin1String("CheckBox1"))
                area.setLeft(area.left() + qRound(15 * f));
            const QString caption = words(read(image, area, true));
            QVERIFY2(readsAs(caption, c.caption),
                     qPrintable(QStringLiteral("%1 reads \"%2\"").arg(c.name, caption)));
            // Clear of the control's right edge, where the caption would be cut.
            const QRect whole = scaled(c.rect, f);
            const int right = inkRight(image, whole.adjusted(0, qRound(3 * f), 0, -qRound(3 * f)));
            QVERIFY2(right >= 0 && right < whole.right() - 1,
                     qPrintable(QStringLiteral("%1: ink up to %2 in a control ending at %3")
                                    .arg(c.name)
                                    .arg(right)
                                    .arg(whole.right())));
        }
        // Where each field's background begins and ends, against the layout scaled: within
        // its frame, a pixel or two wide at each scale. Across a row above the letters, down a
        // column right of them.
        struct Field
        {
            const char *name;
            QRect rect;
            QPoint across, down; // at the design size, in the window
        };
        const Field fields[] = {
            {"Edit2", QRect(0, 0, w, 20), QPoint(w - 6, 2), QPoint(w - 6, 10)},
            {"Memo1", QRect(0, 40, w, h - 60), QPoint(w - 30, h - 26), QPoint(w - 30, h - 26)},
            {"Edit3", QRect(0, h - 20, 136, 20), QPoint(130, h - 17), QPoint(130, h - 10)},
            {"Edit1", QRect(136, h - 20, w - 136 - 97, 20), QPoint(w - 97 - 6, h - 17),
             QPoint(w - 97 - 6, h - 10)},
        };
        // The frame, and the text margin where Edit2's caret blinks.
        const int frame = qCeil(4 * f) + 1;
        for (const Field &field : fields) {
            const QRect expected = scaled(field.rect, f);
            const auto at = [f](QPoint p) { return QPoint(qRound(p.x() * f), qRound(p.y() * f)); };
            const QRect found = colourRun(image, at(field.across), at(field.down));
            // The board's scroll bar stands at its right.
            const bool memo = QLatin1String(field.name) == QLatin1String("Memo1");
            const bool fits = qAbs(found.left() - expected.left()) <= frame &&
                              qAbs(found.top() - expected.top()) <= frame &&
                              qAbs(found.bottom() - expected.bottom()) <= frame &&
                              (memo || qAbs(found.right() - expected.right()) <= frame);
            QVERIFY2(fits, qPrintable(QStringLiteral("%1: expected %2,%3 to %4,%5, found %6,%7 "
                                                     "to %8,%9")
                                          .arg(field.name)
                                          .arg(expected.left())
                                          .arg(expected.top())
                                          .arg(expected.right())
                                          .arg(expected.bottom())
                                          .arg(found.left())
                                          .arg(found.top())
                                          .arg(found.right())
                                          .arg(found.bottom())));
        }
    }
};

QTEST_GUILESS_MAIN(TestWineLooks)
#include "tst_winelooks.moc"
