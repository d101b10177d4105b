// Where announced lines go (ui/announcer.h) in the running program: the notification window,
// while the main window is hidden, and not while it is shown, minimised or not.
#include "programtest.h"

#include <QTest>

using namespace brevio;

class TestAnnouncer : public ProgramTest
{
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }
    void init() { makeProgram(); }
    void cleanup() { dropProgram(); }

    void hiddenWindowAnnounces()
    {
        program->tracking.LastLineCount = 0;
        form1->Timer1Timer();
        waitIdle();
        QVERIFY(form2->isVisible());
        QCOMPARE(form2->text(), QStringLiteral("line 1\nline 2"));
        QCOMPARE(program->tracking.LastLineCount, 2);
    }

    void minimisedCountsAsShown()
    {
        form1->showMinimized();
        waitIdle();
        program->tracking.LastLineCount = 0;
        form1->Timer1Timer();
        waitIdle();
        QVERIFY(!form2->isVisible());
        QCOMPARE(program->tracking.LastLineCount, 2);
    }
};

QTEST_MAIN(TestAnnouncer)
#include "tst_announcer.moc"
