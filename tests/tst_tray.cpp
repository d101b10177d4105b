// The tray icon and its menu (ui/tray.h) in the running program: the state the icon shows, the
// menu's entries, and the clicks that open the main window.
#include "programtest.h"

#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>

using namespace brevio;

// Checks the tray icon of a program built afresh for each test, against a board whose content the
// test sets. Refreshes are triggered by hand and waited out, after which the icon, its tooltip and
// the windows are compared. Tray clicks are imitated by emitting the icon's own signal or
// triggering a menu entry, so no real pointer is involved.
class TestTray : public ProgramTest
{
    Q_OBJECT

private slots:
    // Otherwise Qt would ask the application to quit when a test closes the last visible window.
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }
    void init() { makeProgram(); }
    void cleanup() { dropProgram(); }

    void trayIconTellsTheState()
    {
        // QIcon has no equality operator, so cache keys stand in: an equal key means the same icon
        // data was set again, not merely a similar picture.
        const qint64 plain = program->tray.icon()->icon().cacheKey();
        board->down();
        form1->refresh1Click();
        waitIdle();
        QCOMPARE(program->tray.icon()->toolTip(), QStringLiteral("Brevio: server not reachable"));
        const qint64 dimmed = program->tray.icon()->icon().cacheKey();
        QVERIFY(dimmed != plain);

        board->set(FakeBoard::lines(2));
        // With the count back at 0, both lines on the board are new and must be announced.
        program->tracking.LastLineCount = 0;
        form1->refresh1Click();
        waitIdle();
        QCOMPARE(program->tray.icon()->toolTip(), QStringLiteral("Brevio"));
        QVERIFY(form2->isVisible());
        const qint64 marked = program->tray.icon()->icon().cacheKey();
        QVERIFY(marked != plain && marked != dimmed);

        form2->Memo1Click();
        QCOMPARE(program->tray.icon()->icon().cacheKey(), plain);

        // Three lines after two seen make one new line, which marks the icon again so that showing
        // the main window can clear it.
        board->set(FakeBoard::lines(3));
        form1->refresh1Click();
        waitIdle();
        QVERIFY(program->tray.icon()->icon().cacheKey() != plain);
        showAndSettle();
        QCOMPARE(program->tray.icon()->icon().cacheKey(), plain);
    }

    void trayMenu()
    {
        QCOMPARE(program->tray.icon()->toolTip(), QStringLiteral("Brevio"));
        QCOMPARE(program->tray.icon()->contextMenu()->objectName(), QStringLiteral("PopupMenu1"));
        const QList<QAction *> actions = program->tray.icon()->contextMenu()->actions();
        QCOMPARE(actions.size(), 2);
        QCOMPARE(actions[0]->text(), QStringLiteral("show"));
        QCOMPARE(actions[1]->text(), QStringLiteral("close"));
        QVERIFY(!program->tray.icon()->icon().isNull());
    }

    void trayClicksShowTheWindow_data()
    {
        QTest::addColumn<int>("reason");
        QTest::newRow("click") << int(QSystemTrayIcon::Trigger);
        QTest::newRow("double click") << int(QSystemTrayIcon::DoubleClick);
        // No activation reason is negative, so -1 can select the menu path.
        QTest::newRow("menu: show") << -1;
    }

    void trayClicksShowTheWindow()
    {
        QFETCH(int, reason);
        if (reason < 0)
            trayMenuEntry(program->tray.icon(), "MenuItem2")->trigger();
        else
            emit program->tray.icon()->activated(QSystemTrayIcon::ActivationReason(reason));
        // Checked before any waiting: the window must show within the click's own handling.
        QVERIFY(form1->isVisible());
        waitIdle();
    }
};

QTEST_MAIN(TestTray)
#include "tst_tray.moc"
