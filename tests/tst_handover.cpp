// The state a restart in place hands over: everything the user typed and sees comes back in
// the new copy's windows, and bytes that are not such a state are refused.
#include "app/handover.h"
#include "app/program.h"
#include "form1controls.h"

#include <QTest>

using namespace brevio;

// Both programs live in one process: state goes from the first through bytes into the second, so
// nothing is really restarted.
class TestHandover : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

    void keepsEverything()
    {
        Program program;
        TForm1 &form1 = *program.Form1;
        // A fixed answer keeps the test independent of whether the desktop has a tray.
        program.tray.setAvailability([] { return true; });
        const Form1Controls c(form1);
        c.Edit3->setText(QStringLiteral("Jörg"));
        c.Edit2->setText(QStringLiteral("half a line & more"));
        form1.setMessageNotSent(true);
        // The password must survive the trip in serverUrl, while Edit1 may show it only as ***.
        form1.setServerUrl("http://u:p@h/b/");
        // No board has a negative line count, so -7 can only arrive through the state. It is set
        // before resumeFrom, which therefore must leave the count alone.
        program.tracking.LastLineCount = -7;
        c.CheckBox1->setChecked(false);
        program.Form2->insertOnTop({QStringLiteral("b: 2"), QStringLiteral("a: 1")});
        program.announcer.setUnseen(true);
        // The last board goes along, so the new copy tells the new lines of a board at its cap.
        const BoardText board{"caf\xC3\xA9\nb", 2};
        program.tracking.resumeFrom(board);
        RunState state = captureRunState(program);
        // Set by hand after the capture, so only the encoding is tested for this field.
        state.restartedFor = QStringLiteral(":1.42");
        const std::optional<RunState> back = decodeRunState(encodeRunState(state));
        QVERIFY(back.has_value());
        // Comparing whole states first separates the causes: a failure here lies in encoding or
        // decoding, one further down in applyRunState.
        QVERIFY(*back == state);

        Program restored;
        restored.tray.setAvailability([] { return true; });
        applyRunState(restored, *back);
        const Form1Controls r(*restored.Form1);
        QCOMPARE(r.Edit3->text(), QStringLiteral("Jörg"));
        QCOMPARE(r.Edit2->text(), QStringLiteral("half a line & more"));
        QVERIFY(restored.Form1->messageNotSent());
        QVERIFY(r.Button1->isEnabled());
        QCOMPARE(restored.Form1->serverUrl(), QByteArray("http://u:p@h/b/"));
        QCOMPARE(r.Edit1->text(), QStringLiteral("http://u:***@h/b/"));
        QCOMPARE(restored.tracking.LastLineCount, -7);
        QVERIFY(!r.CheckBox1->isChecked());
        QCOMPARE(restored.Form2->text(), QStringLiteral("b: 2\na: 1"));
        QVERIFY(restored.announcer.unseen());
        QVERIFY(!restored.Form1->isVisible());
        QCOMPARE(restored.tracking.lastBoard(), board);
    }

    void refusesOtherBytes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray good = encodeRunState(RunState{});
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("cut short") << good.left(good.size() - 3);
        QTest::newRow("trailing bytes") << good + "x";
        // The replacement has the same length, so no size or offset shifts and the magic alone
        // must cause the refusal. The copy is needed because replace edits in place and good is
        // const.
        QTest::newRow("other magic") << QByteArray(good).replace("run state", "run stat_");
    }

    void refusesOtherBytes()
    {
        QFETCH(QByteArray, bytes);
        QVERIFY(!decodeRunState(bytes).has_value());
    }
};

// The forms are widgets, so this needs the QApplication that QTEST_MAIN creates, not a guiless
// main.
QTEST_MAIN(TestHandover)
#include "tst_handover.moc"
