// How the windows and icons look: text colours against the fixed backgrounds under light and
// dark palettes (pixels read from the drawn widgets), the tray icon's states at every size,
// the first-run dialog's width.
#include "form1controls.h"
#include "ui/dialogs.h"
#include "ui/form1.h"
#include "ui/form2.h"
#include "ui/trayicon.h"

#include <QCheckBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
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
        for (int size : {16, 22, 24, 32, 48, 64, 128})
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
