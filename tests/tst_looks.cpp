// How the windows and icons look: text colours against the fixed backgrounds under light and
// dark palettes (pixels read from the drawn widgets), every caption drawn whole (also at
// QT_SCALE_FACTOR=2: ctest's tst_looks_scale2), the tray icon's states at every size, the
// first-run dialog's width.
#include "form1controls.h"
#include "ui/dialogs.h"
#include "ui/fonts.h"
#include "ui/form1.h"
#include "ui/form2.h"
#include "ui/trayicon.h"

#include <QCheckBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>

using namespace brevio;

namespace {

double luminance(QColor c)
{
    auto channel = [](double v) {
        v /= 255.0;
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

double contrast(QColor a, QColor b)
{
    const double la = luminance(a), lb = luminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

// The palette of a dark desktop theme (the colours of Fusion's dark variant, as qt6ct and
// KDE's Breeze Dark hand them out): light text on dark bases and buttons.
QPalette darkPalette()
{
    QPalette p;
    p.setColor(QPalette::Window, QColor(53, 53, 53));
    p.setColor(QPalette::WindowText, QColor(238, 238, 238));
    p.setColor(QPalette::Base, QColor(35, 35, 35));
    p.setColor(QPalette::AlternateBase, QColor(53, 53, 53));
    p.setColor(QPalette::Text, QColor(238, 238, 238));
    p.setColor(QPalette::Button, QColor(53, 53, 53));
    p.setColor(QPalette::ButtonText, QColor(238, 238, 238));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(127, 127, 127));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(127, 127, 127));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(127, 127, 127));
    p.setColor(QPalette::Highlight, QColor(42, 130, 218));
    p.setColor(QPalette::HighlightedText, Qt::white);
    return p;
}

// The background is the colour most of the widget shows; the text the pixel that stands out
// from it most. Anti-aliasing only brings pixels nearer the background, so this is the
// contrast the glyphs' cores have.
struct Drawn
{
    QColor background;
    QColor text;
};

Drawn drawnColours(QWidget *w, const QRect &area)
{
    const QImage image = w->grab().toImage();
    QHash<QRgb, int> count;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            ++count[image.pixel(x, y) | 0xff000000];
    QRgb background = 0;
    int most = -1;
    for (auto it = count.cbegin(); it != count.cend(); ++it)
        if (it.value() > most)
            most = it.value(), background = it.key();
    QColor text = QColor(background);
    for (auto it = count.cbegin(); it != count.cend(); ++it)
        if (contrast(QColor(it.key()), QColor(background)) > contrast(text, QColor(background)))
            text = QColor(it.key());
    return {QColor(background), text};
}

int opaqueWidth(const QImage &image, int *height)
{
    int left = image.width(), right = -1, top = image.height(), bottom = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 64) {
                left = qMin(left, x), right = qMax(right, x);
                top = qMin(top, y), bottom = qMax(bottom, y);
            }
    *height = bottom - top + 1;
    return right - left + 1;
}

// The columns, in device pixels, from the first to the last one whose pixels stand out from the
// background (the colour at the area's top left) by more than half the way to black.
int inkWidth(const QImage &image, const QRect &area)
{
    const int background = qGray(image.pixel(area.topLeft()));
    int left = area.right() + 1, right = area.left() - 1;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (background - qGray(image.pixel(x, y)) > background / 2)
                left = qMin(left, x), right = qMax(right, x);
    return right - left + 1;
}

// `text` in `font` drawn alone, black on white at `dpr`, with room to spare: its whole ink.
int wholeInkWidth(const QString &text, const QFont &font, qreal dpr)
{
    const QFontMetrics metrics(font);
    const QSize size(metrics.horizontalAdvance(text) + 20, metrics.height() + 4);
    QImage image(size * dpr, QImage::Format_RGB32);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(QPoint(10, 2 + metrics.ascent()), text);
    p.end();
    return inkWidth(image, image.rect());
}

} // namespace

class TestLooks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QApplication::setQuitOnLastWindowClosed(false);
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    }
    void cleanup() { QApplication::setPalette(QApplication::style()->standardPalette()); }

    void textReadsOnEveryFixedBackground_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("control");
        QTest::addColumn<bool>("enabled");
        for (bool dark : {false, true}) {
            const char *theme = dark ? "dark" : "light";
            for (const char *control : {"Edit2", "Edit2 not sent", "Edit3", "Edit1", "Memo1",
                                        "Button1", "refresh1", "CheckBox1", "Form2 Memo1"})
                QTest::addRow("%s, %s", theme, control) << dark << QString(control) << true;
            QTest::addRow("%s, Button1 disabled", theme) << dark << QString("Button1") << false;
        }
    }

    void textReadsOnEveryFixedBackground()
    {
        QFETCH(bool, dark);
        QFETCH(QString, control);
        QFETCH(bool, enabled);
        if (dark)
            QApplication::setPalette(darkPalette());
        TForm1 form1;
        TForm2 form2;
        const Form1Controls c(form1);
        // Capital letters with long strokes, so the glyphs' cores are fully covered pixels.
        const QString sample = QStringLiteral("HHHH MMMM");
        QWidget *widget = nullptr;
        if (control.startsWith("Edit2")) {
            c.Edit2->setText(sample);
            form1.setMessageNotSent(control.endsWith("not sent"));
            widget = c.Edit2;
        } else if (control == "Edit3") {
            c.Edit3->setText(sample);
            widget = c.Edit3;
        } else if (control == "Edit1") {
            form1.setServerUrl("http://HHHH.MMMM/");
            widget = c.Edit1;
        } else if (control == "Memo1") {
            form1.showBoard(sample.toUtf8());
            widget = c.Memo1->viewport();
        } else if (control == "Button1") {
            c.Edit2->setText(enabled ? sample : QString());
            widget = c.Button1;
        } else if (control == "refresh1") {
            widget = c.refresh1;
        } else if (control == "CheckBox1") {
            widget = c.CheckBox1;
        } else {
            form2.insertOnTop({sample});
            widget = form2.findChild<QPlainTextEdit *>(QStringLiteral("Memo1"))->viewport();
        }
        QCOMPARE(widget->isEnabled(), enabled);
        QWidget *window = widget->window();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // A text cursor is drawn in the opposite colour: only the glyphs count here.
        if (QWidget *focused = window->focusWidget())
            focused->clearFocus();
        QRect area = widget->rect().adjusted(4, 4, -4, -4);
        if (control == "CheckBox1")
            area.setLeft(22); // the caption, not the indicator
        if (control.contains("Memo1"))
            area.setHeight(qMin(area.height(), 20)); // the first line
        const Drawn drawn = drawnColours(widget, area);
        const double ratio = contrast(drawn.background, drawn.text);
        QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("%1 on %2: %3:1")
                                              .arg(drawn.text.name(), drawn.background.name())
                                              .arg(ratio, 0, 'f', 2)));
    }

    // A caption is whole when its ink in the control is as wide as the same text drawn alone
    // in the control's font: cut by the control's edge it would be narrower. The main window at
    // its design size and at its smallest, and controls of the main window's sizes given a face
    // wider than the one they were laid out for, as a system that lacks Arial gives them.
    void captionsAreWhole_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QSize>("window");
        QTest::addColumn<QString>("family");
        QTest::addColumn<int>("pixels");
        for (const char *control : {"CheckBox1", "Button1", "refresh1"}) {
            QTest::addRow("%s at the design size", control)
                << QString(control) << QSize(535, 263) << QString() << 0;
            QTest::addRow("%s at the smallest size", control)
                << QString(control) << QSize(400, 88) << QString() << 0;
        }
        for (int pixels : {12, 20}) {
            QTest::addRow("a check box 97 wide, DejaVu Sans at %d px", pixels)
                << QString("check box") << QSize(97, 20) << QString("DejaVu Sans") << pixels;
            QTest::addRow("a button 64 wide, DejaVu Sans at %d px", pixels)
                << QString("button") << QSize(64, 20) << QString("DejaVu Sans") << pixels;
        }
    }

    void captionsAreWhole()
    {
        QFETCH(QString, control);
        QFETCH(QSize, window);
        QFETCH(QString, family);
        QFETCH(int, pixels);
        TForm1 form1;
        QWidget single;
        QAbstractButton *button = nullptr;
        if (family.isEmpty()) {
            const Form1Controls c(form1);
            button = control == "CheckBox1" ? static_cast<QAbstractButton *>(c.CheckBox1)
                     : control == "Button1" ? static_cast<QAbstractButton *>(c.Button1)
                                            : c.refresh1;
            form1.resize(window);
        } else {
            if (control == "check box")
                button = new QCheckBox(QStringLiteral("show notification"), &single);
            else
                button = new QPushButton(QStringLiteral("refresh"), &single);
            QFont face(family);
            face.setPixelSize(pixels);
            keepCaptionWhole(button, face);
            single.resize(window);
            button->resize(window);
        }
        QWidget *top = button->window();
        top->show();
        QVERIFY(QTest::qWaitForWindowExposed(top));
        if (QWidget *focused = top->focusWidget())
            focused->clearFocus();
        const QImage drawn = button->grab().toImage();
        const qreal dpr = drawn.devicePixelRatio();
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        const bool check = qobject_cast<QCheckBox *>(button) != nullptr;
        QRect contents = button->style()->subElementRect(
            check ? QStyle::SE_CheckBoxContents : QStyle::SE_PushButtonContents, &option, button);
        // Within the control's frame, which is dark too.
        contents = QRect(contents.topLeft() * dpr, contents.size() * dpr).adjusted(0, 2, 0, -2);
        if (!check)
            contents.adjust(0, 0, -1, 0);
        const int ink = inkWidth(drawn, contents);
        const int whole = wholeInkWidth(button->text(), button->font(), dpr);
        QVERIFY2(qAbs(ink - whole) <= qCeil(dpr),
                 qPrintable(QStringLiteral(
                                "%1 px of ink, %2 px drawn alone (%3, %4 px, stretch %5, dpr %6)")
                                .arg(ink)
                                .arg(whole)
                                .arg(QFontInfo(button->font()).family())
                                .arg(button->font().pixelSize())
                                .arg(button->font().stretch())
                                .arg(dpr)));
        // Nothing of the caption lies beyond what the style gave it.
        QVERIFY(QFontMetricsF(button->font()).horizontalAdvance(button->text()) <=
                captionRoom(button));
    }

    void trayIconStates_data()
    {
        QTest::addColumn<int>("size");
        for (int size : IconSizes)
            QTest::addRow("%d px", size) << size;
    }

    void trayIconStates()
    {
        QFETCH(int, size);
        const QImage source(QStringLiteral(":/brevio/brevio128.png"));
        QVERIFY(!source.isNull());
        const QImage plain = trayStateImage(source, size, false, true);
        const QImage marked = trayStateImage(source, size, true, true);
        const QImage down = trayStateImage(source, size, false, false);
        for (const QImage *image : {&plain, &marked, &down})
            QCOMPARE(image->size(), QSize(size, size));
        // The bubble fills the icon, whatever the size asked for.
        int height = 0;
        QVERIFY2(opaqueWidth(plain, &height) >= size * 7 / 8, "bubble narrower than the icon");
        QVERIFY2(height >= size * 3 / 4, "bubble lower than the icon");
        // The marker: a red dot in the top right quarter, big enough to see when a panel
        // scales the icon down to 16 px.
        int red = 0;
        for (int y = 0; y < size / 2; ++y)
            for (int x = size / 2; x < size; ++x) {
                const QColor c = marked.pixelColor(x, y);
                red += c.alpha() > 200 && c.red() > 180 && c.green() < 90 && c.blue() < 90;
            }
        QVERIFY2(red >= size * size / 16, qPrintable(QString::number(red)));
        // Dimmed: no colour left and visibly fainter, but still there.
        double alphaPlain = 0, alphaDown = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const QColor p = plain.pixelColor(x, y), d = down.pixelColor(x, y);
                alphaPlain += p.alphaF();
                alphaDown += d.alphaF();
                QVERIFY(d.alpha() < 40 || d.hslSaturation() < 20);
            }
        QVERIFY(alphaDown < alphaPlain * 0.7);
        QVERIFY(alphaDown > alphaPlain * 0.4);
    }

    void iconSetHoldsEverySize()
    {
        const QIcon icon = appIcon();
        QList<QSize> sizes = icon.availableSizes();
        for (int size : {16, 20, 22, 24, 32, 40, 48, 64, 128})
            QVERIFY2(sizes.contains(QSize(size, size)), qPrintable(QString::number(size)));
        // At twice the density a 16 px icon is drawn from the 32 px image, not scaled up.
        const QPixmap twice = icon.pixmap(QSize(16, 16), 2.0);
        QCOMPARE(twice.size(), QSize(32, 32));
        const QImage expected =
            trayStateImage(QImage(QStringLiteral(":/brevio/brevio128.png")), 32, false, true);
        QImage drawn = twice.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        drawn.setDevicePixelRatio(1.0);
        QCOMPARE(drawn, expected.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    }

    void firstRunDialogFitsItsCaption()
    {
        int width = 0;
        QString caption = QStringLiteral("Brevio Configuration (step 1/2)");
        QTimer::singleShot(0, this, [&] {
            auto *dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            width = dialog->width();
            dialog->reject();
        });
        QString value;
        InputQuery(caption, QStringLiteral("Please type in your Username:"), value);
        QFont bold = QApplication::font();
        bold.setBold(true);
        // The caption in a bold title font, an icon and three buttons beside it.
        QVERIFY2(width >= QFontMetrics(bold).horizontalAdvance(caption) + 4 * 24,
                 qPrintable(QString::number(width)));
    }
};

QTEST_MAIN(TestLooks)
#include "tst_looks.moc"
