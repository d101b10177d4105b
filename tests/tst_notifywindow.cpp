/*
 * Drives the small notification window by itself, without the program around it. Each test makes
 * its own TForm2, feeds it lines with insertOnTop or setText, and calls showOnTop to bring it up.
 * Dismissing it by a click or the close box empties it, so the next batch starts afresh. Its text
 * view is made only when needed, which is why the tests that look at the view go through a helper
 * that builds it first.
 */
#include "ui/form2.h"

#include <QApplication>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTest>

using brevio::TForm2;

namespace {

// Building first matters: on a form with nothing to show, findChild would return null. It can be
// called again and again on one form, as the looks test does.
QPlainTextEdit *memo(TForm2 &form)
{
    form.buildWidgets();
    return form.findChild<QPlainTextEdit *>(QStringLiteral("Memo1"));
}

} // namespace

class TestNotifyWindow : public QObject
{
    Q_OBJECT

private:
    static void clickText(TForm2 &form)
    {
        // The click goes to the viewport, since that is the widget of a scroll area that receives
        // the mouse over the text.
        QTest::mouseClick(memo(form)->viewport(), Qt::LeftButton, {}, QPoint(20, 10));
    }

private slots:
    // Windows are closed and hidden throughout, and closing the last visible one would otherwise
    // make Qt quit the application.
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

    void looksAsItShould()
    {
        TForm2 form;
        QCOMPARE(form.windowTitle(), QStringLiteral("Brevio Notify"));
        QCOMPARE(form.size(), QSize(640, 95));
        // Equal minimum and maximum sizes mean that the user can't resize the window.
        QCOMPARE(form.minimumSize(), form.maximumSize());
        const Qt::WindowFlags f = form.windowFlags();
        QVERIFY(f & Qt::WindowStaysOnTopHint);
        QVERIFY(f & Qt::WindowCloseButtonHint);
        QVERIFY(!(f & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(f & Qt::WindowMaximizeButtonHint));
        // Together with the stay-on-top flag this lets the window appear over the others without
        // taking the keyboard from them.
        QVERIFY(form.testAttribute(Qt::WA_ShowWithoutActivating));
        QCOMPARE(form.palette().color(QPalette::Window), QColor(Qt::black));
        QCOMPARE(memo(form)->geometry(), form.rect());
        QCOMPARE(memo(form)->palette().color(QPalette::Base), QColor(51, 51, 51));
        QCOMPARE(memo(form)->palette().color(QPalette::Text), QColor(Qt::white));
        QCOMPARE(memo(form)->font().pixelSize(), 13);
        QCOMPARE(memo(form)->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(memo(form)->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(memo(form)->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QVERIFY(!memo(form)->isReadOnly());
        QVERIFY(!form.isVisible());
    }

    // Its text view loads the fonts when made: a day with nothing to announce makes none.
    void textViewMadeWhenNeeded_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<bool>("made");
        QTest::newRow("nothing") << QString() << false;
        QTest::newRow("empty text") << QStringLiteral("empty text") << false;
        QTest::newRow("no lines") << QStringLiteral("no lines") << false;
        QTest::newRow("closed") << QStringLiteral("closed") << false;
        QTest::newRow("lines") << QStringLiteral("lines") << true;
        QTest::newRow("text") << QStringLiteral("text") << true;
        QTest::newRow("shown") << QStringLiteral("shown") << true;
    }

    // Each row takes one step on a new form. Empty text, an empty list and closing an unused
    // window must not build the view, while one line, some text or showing the window must.
    void textViewMadeWhenNeeded()
    {
        QFETCH(QString, step);
        QFETCH(bool, made);
        TForm2 form;
        if (step == u"empty text")
            form.setText(QString());
        else if (step == u"no lines")
            form.insertOnTop({});
        else if (step == u"closed")
            form.close();
        else if (step == u"lines")
            form.insertOnTop({"a1"});
        else if (step == u"text")
            form.setText(QStringLiteral("a1"));
        else if (step == u"shown")
            form.showOnTop();
        QCOMPARE(form.widgetsBuilt(), made);
        QCOMPARE(form.findChild<QPlainTextEdit *>() != nullptr, made);
        // text() has to answer without a view too. The shown row has a view but was given no
        // lines, so its text is empty as well.
        QCOMPARE(form.text(), QString::fromLatin1(made && step != u"shown" ? "a1" : ""));
    }

    // The newer batch goes above the older one, but the lines within a batch keep their order: b1,
    // then a1 and a2. The second showOnTop meets a window that is already visible.
    void secondBatchStandsAboveTheFirst()
    {
        TForm2 form;
        form.insertOnTop({"a1", "a2"});
        form.showOnTop();
        form.insertOnTop({"b1"});
        form.showOnTop();
        QCOMPARE(form.text(), QStringLiteral("b1\na1\na2"));
        QVERIFY(form.isVisible());
    }

    void clickEmptiesAndHides()
    {
        TForm2 form;
        form.insertOnTop({"a1"});
        form.showOnTop();
        // The click needs a window that is really on screen, so its exposure is awaited first.
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        clickText(form);
        QVERIFY(!form.isVisible());
        QVERIFY(form.text().isEmpty());
        // Had the click only hidden the window, a1 would turn up again below b1.
        form.insertOnTop({"b1"});
        form.showOnTop();
        QCOMPARE(form.text(), QStringLiteral("b1"));
    }

    void closeBoxDiscardsTheText()
    {
        TForm2 form;
        form.insertOnTop({"a1"});
        form.showOnTop();
        // close returns true only if the form accepts the close event, and the text must go with
        // it, just as after a click.
        QVERIFY(form.close());
        QVERIFY(!form.isVisible());
        QVERIFY(form.text().isEmpty());
    }

    void showingDoesNotTakeTheFocus()
    {
        if (QGuiApplication::platformName() == u"offscreen")
            QSKIP("the offscreen platform activates every window it shows; the desktop test "
                  "checks this on X11");
        // Stands for the window the user is typing in, which must be active before the
        // notification comes, or the test would prove nothing.
        QWidget typing;
        typing.show();
        typing.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&typing));
        TForm2 form;
        form.insertOnTop({"a1"});
        form.showOnTop();
        QTest::qWait(50);
        // Wine, without a display, passes through a moment with no active window when another
        // is shown: what counts is where the activation settles, and that it is never here.
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), &typing, 2000);
        QVERIFY(!form.isActiveWindow());
    }

    // Showing a window closes every open popup in Qt: lines that come while a menu is open
    // wait for it to close, and then show.
    void waitsForAnOpenMenu()
    {
        QMenu menu;
        menu.addAction(QStringLiteral("show"));
        TForm2 form;
        form.insertOnTop({"a1"});
        // With no events handled in between: under Wine the suites that run beside share one
        // desktop, and another's window taking the activation closes the menu.
        menu.popup(QPoint(20, 20));
        form.showOnTop();
        QVERIFY(menu.isVisible());
        QVERIFY(!form.isVisible());
        // Hidden but due: the form reports that it is waiting, so a caller can tell this from
        // having nothing to show.
        QVERIFY(form.isShownOrDue());
        menu.close();
        // The window appears some time after the menu has closed, so the event loop must run
        // before it can be seen.
        QTRY_VERIFY(form.isVisible());
        QCOMPARE(form.text(), QStringLiteral("a1"));
    }

    void centredWhenShown()
    {
        TForm2 form;
        form.showOnTop();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // The available area leaves out panels and docks, and the frame includes the title bar.
        // One pixel of difference is allowed because the centre of an even width is rounded: 640
        // pixels from 0 have their centre at 319.
        const QRect screen = form.screen()->availableGeometry();
        QVERIFY(qAbs(form.frameGeometry().center().x() - screen.center().x()) <= 1);
        QVERIFY(qAbs(form.frameGeometry().center().y() - screen.center().y()) <= 1);
    }
};

QTEST_MAIN(TestNotifyWindow)
#include "tst_notifywindow.moc"
