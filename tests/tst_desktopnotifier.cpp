// The desktop's notifications as the notification window's stand-in, against a notification
// service of the test's own on a session bus of its own.
#include "app/program.h"
#include "fakeboard.h"
#include "platform/linux/desktopnotifier.h"
#include "sessionbus.h"

#include <QApplication>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>

using brevio::DesktopNotifier;

namespace {

// Service and Interface are spelled alike but do different jobs: Service is the bus name a server
// owns, Interface is what its signals are sent under.
const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString Interface = QStringLiteral("org.freedesktop.Notifications");

} // namespace

// What a notification server does on the bus, and what it was asked.
class FakeNotifications : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // The arguments of one Notify call. Notify fills it by position, so the fields must stay in
    // the order of that method's parameters.
    struct Call
    {
        QString appName;
        uint replacesId;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int expireTimeout;
    };
    // Notify adds to this before it refuses or holds a call, so refused and unanswered calls count
    // too. A new server starts with an empty list.
    QList<Call> calls;
    QList<uint> closeRequests;
    QStringList capabilities{"body", "body-markup", "actions", "persistence"};
    // The tests may switch these flags between two calls on a running server; each is read anew
    // when a call arrives.
    bool refuseNotify = false;
    bool refuseCapabilities = false;
    // Notify stays unanswered until release().
    bool holdNotify = false;

    explicit FakeNotifications(QDBusConnection bus) : bus_(bus)
    {
        // The object goes onto the connection before the name is claimed, so a client that sees
        // the name appear can call the object at once.
        bus_.registerObject(Path, this, QDBusConnection::ExportAllSlots);
        // This fails if another connection already owns the name, for example a server that has
        // not quite left the bus. The tests check the result through registered().
        registered_ = bus_.registerService(Service);
    }
    bool registered() const { return registered_; }
    // Sends NotificationClosed to every listener on the bus, for any id, even one that was not
    // given out. The reasons are 1 expired, 2 dismissed by the user, 3 closed by a call and 4
    // undefined.
    void closed(uint id, uint reason)
    {
        bus_.send(QDBusMessage::createSignal(Path, Interface, "NotificationClosed")
                  << id << reason);
    }
    void invoked(uint id, const QString &action)
    {
        bus_.send(QDBusMessage::createSignal(Path, Interface, "ActionInvoked") << id << action);
    }
    // Answers the held Notify, with a new notification when the replaced one is gone.
    void release(bool replacedIsGone = false)
    {
        // The id is taken from the latest recorded call, so the held call must also be the last
        // one made.
        const uint replaces = calls.constLast().replacesId;
        // With 7 being replaced, the reply is 7 again, or the next new id, 8, if the old
        // notification is gone. A held call that replaced nothing gets a new id as well.
        // holdNotify stays set, so a following Notify is held in turn.
        bus_.send(held_.createReply(replaces && !replacedIsGone ? replaces : nextId_++));
    }
    // The newest id given out, so it means something only once a Notify has been answered with a
    // new id. Replaced, refused and still held calls leave it as it was.
    uint lastId() const { return nextId_ - 1; }

public slots:
    QStringList GetCapabilities()
    {
        // After sendErrorReply Qt sends no normal reply, so the list returned below does not reach
        // the caller.
        if (refuseCapabilities)
            sendErrorReply(QDBusError::Failed, "no");
        return capabilities;
    }
    uint Notify(const QString &appName, uint replacesId, const QString &appIcon,
                const QString &summary, const QString &body, const QStringList &actions,
                const QVariantMap &hints, int expireTimeout)
    {
        calls << Call{appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout};
        if (refuseNotify) {
            sendErrorReply(QDBusError::Failed, "no");
            return 0;
        }
        // setDelayedReply stops Qt from answering with the 0 returned here. The message is kept so
        // that release() can answer it; there is room for one, and a second held call would
        // overwrite the first.
        if (holdNotify) {
            setDelayedReply(true);
            held_ = message();
            return 0;
        }
        // A replacement keeps its id and a new notification takes the next one. The id asked for
        // is not checked against those given out.
        return replacesId ? replacesId : nextId_++;
    }
    // Reports the closing with reason 3, as a real server does, so a client that closes its own
    // notification also hears the signal for it.
    void CloseNotification(uint id)
    {
        closeRequests << id;
        closed(id, 3);
    }
    // Qt sends the return value first and then the reference parameters, so the reply holds four
    // strings: name, vendor, version and specification version.
    QString GetServerInformation(QString &vendor, QString &version, QString &specVersion)
    {
        vendor = "brevio tests";
        version = "1";
        specVersion = "1.2";
        return "fake";
    }

private:
    QDBusConnection bus_;
    QDBusMessage held_;
    bool registered_ = false;
    // Must not start at 0, since a replacesId of 0 means that nothing is replaced. The first
    // notification gets 7.
    uint nextId_ = 7;
};

// One private bus serves the whole run, while each test gets a new server and a new notifier.
// Server and notifier share the test's thread, so the fake can answer only while the event loop
// runs: a blocking call from the notifier would wait for a reply that cannot come. That is why the
// checks use QTRY macros and short waits.
class TestDesktopNotifier : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> busDir;
    std::unique_ptr<SessionBus> bus;
    std::unique_ptr<FakeNotifications> server;
    std::unique_ptr<DesktopNotifier> notifier;
    // Numbers the connections, because Qt keeps them by name for the whole process. stopServer()
    // uses the current value to find the latest server's connection.
    int servers = 0;

    // A server on a connection of its own, so that it can leave the bus as a real one does.
    std::unique_ptr<FakeNotifications> startServer()
    {
        auto fake = std::make_unique<FakeNotifications>(
            bus->connect(QStringLiteral("server%1").arg(++servers)));
        return fake;
    }
    void stopServer()
    {
        // The fake holds a reference to its connection, and Qt closes a connection only when the
        // last reference is gone. So the object goes first, then the named connection.
        server.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("server%1").arg(servers));
        // The test goes on only when the bus daemon itself no longer lists the name; otherwise the
        // next server could fail to register, or a batch could still find the old one.
        QDBusConnectionInterface *daemon = bus->connect("client").interface();
        QTRY_VERIFY(!daemon->isServiceRegistered(Service).value());
    }
    // Waits until the current server has had exactly this many Notify calls since it started, not
    // since the last wait.
    void waitForCalls(int count)
    {
        QTRY_COMPARE(server->calls.size(), count);
        // A call more than expected would come right behind.
        QTest::qWait(20);
        QCOMPARE(server->calls.size(), count);
    }

private slots:
    void initTestCase()
    {
        // The main window test creates the program's forms in this process, and closing the last
        // visible window must not end the application.
        QApplication::setQuitOnLastWindowClosed(false);
        if (QStandardPaths::findExecutable("dbus-daemon").isEmpty())
            QSKIP("dbus-daemon is not installed (scripts/test installs it)");
        busDir = std::make_unique<QTemporaryDir>();
        bus = std::make_unique<SessionBus>(busDir->path());
        QVERIFY2(bus->started(), qPrintable(bus->problem()));
    }
    void init()
    {
        // The service is on the bus before the notifier is made, which is the usual order;
        // serviceStartedLater() covers the reverse.
        server = startServer();
        QVERIFY(server->registered());
        notifier = std::make_unique<DesktopNotifier>(bus->connect("client"));
    }
    void cleanup()
    {
        notifier.reset();
        // A test may have stopped the server itself and left none behind.
        if (server)
            stopServer();
    }
    void cleanupTestCase() { bus.reset(); }

    void oneNotificationForTheUnseenBatches()
    {
        QSignalSpy undelivered(notifier.get(), &DesktopNotifier::undelivered);
        notifier->announce({"a1", "a2"});
        waitForCalls(1);
        const FakeNotifications::Call first = server->calls.at(0);
        QCOMPARE(first.appName, QStringLiteral("Brevio"));
        QCOMPARE(first.replacesId, 0u);
        QCOMPARE(first.summary, QStringLiteral("Brevio"));
        QCOMPARE(first.body, QStringLiteral("a1\na2"));
        QCOMPARE(first.actions.value(0), QStringLiteral("default"));
        // Actions come as pairs of key and label, so two entries are one action: the click on the
        // notification itself.
        QCOMPARE(first.actions.size(), 2);
        // It stays until the user dismisses it, as the window does.
        QCOMPARE(first.expireTimeout, 0);
        QCOMPARE(first.hints.value("desktop-entry").toString(),
                 QStringLiteral("io.github.brevio.Brevio"));

        notifier->announce({"b1"});
        waitForCalls(2);
        const FakeNotifications::Call second = server->calls.at(1);
        // The replacement was answered with the id it replaced, so lastId() is still the first
        // notification's. The newest batch stands on top in the body.
        QCOMPARE(second.replacesId, server->lastId());
        QCOMPARE(second.body, QStringLiteral("b1\na1\na2"));
        QCOMPARE(notifier->lines(), QStringList({"b1", "a1", "a2"}));
        QCOMPARE(undelivered.count(), 0);
    }

    // Each row sends one signal and says what must follow: whether the lines count as dismissed,
    // whether the next batch replaces the old notification, and what that batch's body holds. Rows
    // with ActionInvoked do not use the reason.
    void dismissal_data()
    {
        QTest::addColumn<QString>("signal");
        QTest::addColumn<bool>("sameId");
        QTest::addColumn<QString>("action");
        QTest::addColumn<uint>("reason");
        QTest::addColumn<bool>("dismisses");
        QTest::addColumn<bool>("replaces");
        QTest::addColumn<QString>("nextBody");

        QTest::newRow("clicked") << "ActionInvoked" << true << "default" << 0u << true << false
                                 << "c1";
        QTest::newRow("closed by the user")
            << "NotificationClosed" << true << "" << 2u << true << false << "c1";
        QTest::newRow("closed by a call")
            << "NotificationClosed" << true << "" << 3u << true << false << "c1";
        QTest::newRow("closed, reason unknown")
            << "NotificationClosed" << true << "" << 4u << true << false << "c1";
        // Gone without the user: what it held comes again with the next batch.
        QTest::newRow("expired") << "NotificationClosed" << true << "" << 1u << false << false
                                 << "c1\nb1\na1";
        // Neither an unknown action nor a signal about another program's notification may touch
        // the lines or the id, so the next batch replaces the notification and still carries the
        // old lines.
        QTest::newRow("another action")
            << "ActionInvoked" << true << "other" << 0u << false << true << "c1\nb1\na1";
        QTest::newRow("another notification clicked")
            << "ActionInvoked" << false << "default" << 0u << false << true << "c1\nb1\na1";
        QTest::newRow("another notification closed")
            << "NotificationClosed" << false << "" << 2u << false << true << "c1\nb1\na1";
    }
    void dismissal()
    {
        QFETCH(QString, signal);
        QFETCH(bool, sameId);
        QFETCH(QString, action);
        QFETCH(uint, reason);
        QFETCH(bool, dismisses);
        QFETCH(bool, replaces);
        QFETCH(QString, nextBody);

        QSignalSpy dismissed(notifier.get(), &DesktopNotifier::dismissed);
        notifier->announce({"a1"});
        notifier->announce({"b1"});
        // Both batches were announced before the event loop ran again, so they must arrive in a
        // single Notify.
        waitForCalls(1);
        const uint id = server->lastId();
        // With the first id being 7, the foreign notification is 107, an id this server has not
        // given out.
        const uint target = sameId ? id : id + 100;
        if (signal == u"ActionInvoked")
            server->invoked(target, action);
        else
            server->closed(target, reason);
        if (dismisses) {
            QTRY_COMPARE(dismissed.count(), 1);
            QVERIFY(notifier->lines().isEmpty());
        } else {
            // That a signal does not come can only be seen by giving it time to arrive.
            QTest::qWait(100);
            QCOMPARE(dismissed.count(), 0);
        }
        notifier->announce({"c1"});
        waitForCalls(2);
        // An expired notification is the case where the two differ: its lines are kept, but its id
        // is no longer used.
        QCOMPARE(server->calls.at(1).replacesId, replaces ? id : 0u);
        QCOMPARE(server->calls.at(1).body, nextBody);
    }

    void clickClosesItOnce_data()
    {
        QTest::addColumn<bool>("serverCloses");
        QTest::newRow("server closes it too") << true;
        QTest::newRow("server leaves it open") << false;
    }
    // One click can bring two closing signals: the server's own with reason 2, and the one with
    // reason 3 that answers the notifier's CloseNotification. Together with the click they must
    // still make one dismissal and one close request.
    void clickClosesItOnce()
    {
        QFETCH(bool, serverCloses);
        QSignalSpy dismissed(notifier.get(), &DesktopNotifier::dismissed);
        notifier->announce({"a1"});
        waitForCalls(1);
        const uint id = server->lastId();
        server->invoked(id, "default");
        if (serverCloses)
            server->closed(id, 2);
        QTRY_COMPARE(dismissed.count(), 1);
        QTRY_COMPARE(server->closeRequests, QList<uint>{id});
        QTest::qWait(100);
        QCOMPARE(dismissed.count(), 1);
    }

    void batchesDuringACallShareOneNotification()
    {
        server->holdNotify = true;
        notifier->announce({"a1"});
        QTRY_COMPARE(server->calls.size(), 1);
        notifier->announce({"b1"});
        notifier->announce({"c1"});
        QTest::qWait(50);
        QCOMPARE(server->calls.size(), 1);
        // Answers the first call with id 7. The two batches that waited then go out together as
        // the second call, replacing 7; that call is held too, but it is already recorded.
        server->release();
        waitForCalls(2);
        QCOMPARE(server->calls.at(1).replacesId, server->lastId());
        QCOMPARE(server->calls.at(1).body, QStringLiteral("c1\nb1\na1"));
    }

    void closedWhileItIsReplaced()
    {
        QSignalSpy dismissed(notifier.get(), &DesktopNotifier::dismissed);
        notifier->announce({"a1"});
        waitForCalls(1);
        const uint first = server->lastId();
        server->holdNotify = true;
        // This call asks to replace the first notification and stays unanswered, so the closing
        // below falls between the request and its reply.
        notifier->announce({"b1"});
        QTRY_COMPARE(server->calls.size(), 2);
        // The user closes the old one just before the server takes the replacement, which then
        // opens a new notification with every line.
        server->closed(first, 2);
        QTest::qWait(100);
        server->release(true);
        QTest::qWait(100);
        // The closed id was the old one, and its lines are already on their way in the
        // replacement, so this must not count as a dismissal. Closing the new notification, id 8,
        // does.
        QCOMPARE(dismissed.count(), 0);
        QCOMPARE(notifier->lines(), QStringList({"b1", "a1"}));
        server->closed(server->lastId(), 2);
        QTRY_COMPARE(dismissed.count(), 1);
    }

    void withoutAServiceTheLinesComeBack()
    {
        // The notifier was made while the service was there, so this is a service that goes away,
        // not one that was missing from the start.
        stopServer();
        QSignalSpy undelivered(notifier.get(), &DesktopNotifier::undelivered);
        notifier->announce({"a1", "a2"});
        // At once: the window shows them with the batch, not a call's time-out later.
        QCOMPARE(undelivered.count(), 1);
        QCOMPARE(undelivered.at(0).at(0).toStringList(), QStringList({"a1", "a2"}));
        QVERIFY(notifier->lines().isEmpty());
    }

    // An announcement can fail at either of two calls, the question for the capabilities or Notify
    // itself, and both must give the lines back in the same way.
    void refusedCalls_data()
    {
        QTest::addColumn<bool>("capabilities");
        QTest::newRow("Notify refused") << false;
        QTest::newRow("GetCapabilities refused") << true;
    }
    void refusedCalls()
    {
        QFETCH(bool, capabilities);
        QSignalSpy undelivered(notifier.get(), &DesktopNotifier::undelivered);
        notifier->announce({"a1"});
        waitForCalls(1);
        (capabilities ? server->refuseCapabilities : server->refuseNotify) = true;
        notifier->announce({"b1"});
        // Lines shown before and not dismissed go to the window as well.
        QTRY_COMPARE(undelivered.count(), 1);
        QCOMPARE(undelivered.at(0).at(0).toStringList(), QStringList({"b1", "a1"}));
        QVERIFY(notifier->lines().isEmpty());
        (capabilities ? server->refuseCapabilities : server->refuseNotify) = false;
        notifier->announce({"c1"});
        // A refused Notify is recorded, which makes three calls: a1, b1 and c1. With
        // GetCapabilities refused, b1 must not get as far as Notify, which leaves two.
        waitForCalls(capabilities ? 2 : 3);
        // After a failure the notifier starts anew: the old id is dropped, and the lines handed
        // back do not appear a second time.
        QCOMPARE(server->calls.constLast().replacesId, 0u);
        QCOMPARE(server->calls.constLast().body, QStringLiteral("c1"));
    }

    void anotherServerStartsAfresh()
    {
        notifier->announce({"a1"});
        waitForCalls(1);
        stopServer();
        server = startServer();
        QVERIFY(server->registered());
        // Its ids are not the old server's: replacing one could overwrite another program's.
        notifier->announce({"b1"});
        // The count starts again with the new server, so its first call is the one for b1.
        waitForCalls(1);
        QCOMPARE(server->calls.at(0).replacesId, 0u);
        // The old server left without the user dismissing anything, so a1 comes along with the new
        // batch.
        QCOMPARE(server->calls.at(0).body, QStringLiteral("b1\na1"));
        QSignalSpy dismissed(notifier.get(), &DesktopNotifier::dismissed);
        server->closed(server->lastId(), 2);
        QTRY_COMPARE(dismissed.count(), 1);
    }

    void serviceStartedLater()
    {
        stopServer();
        // This notifier starts with no service on the bus. The click at the end shows that it also
        // hears a server that came after it.
        notifier = std::make_unique<DesktopNotifier>(bus->connect("client"));
        server = startServer();
        QVERIFY(server->registered());
        QSignalSpy dismissed(notifier.get(), &DesktopNotifier::dismissed);
        notifier->announce({"a1"});
        waitForCalls(1);
        server->invoked(server->lastId(), "default");
        QTRY_COMPARE(dismissed.count(), 1);
    }

    void markup_data()
    {
        QTest::addColumn<bool>("readsMarkup");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("body");

        QTest::newRow("bold") << true << "(10:00) bob: <b>loud</b>"
                              << "(10:00) bob: &lt;b&gt;loud&lt;/b&gt;";
        QTest::newRow("link") << true << "<a href=\"http://x/\">click</a>"
                              << "&lt;a href=\"http://x/\"&gt;click&lt;/a&gt;";
        QTest::newRow("image") << true << "<img src=\"/etc/passwd\" alt=\"x\"/>"
                               << "&lt;img src=\"/etc/passwd\" alt=\"x\"/&gt;";
        // The ampersand has to be escaped as well: a typed "&lt;" becomes "&amp;lt;", which the
        // server shows as typed. Unescaped, it would show as "<".
        QTest::newRow("entity stays literal") << true << "&lt; &amp; a&b"
                                              << "&amp;lt; &amp;amp; a&amp;b";
        QTest::newRow("plain text") << true << "ann: grüß dich"
                                    << "ann: grüß dich";
        // Such a server shows the body as it is, so escaping would put the entities themselves
        // before the user.
        QTest::newRow("server without markup") << false << "<b>loud</b> & clear"
                                               << "<b>loud</b> & clear";
    }
    void markup()
    {
        QFETCH(bool, readsMarkup);
        QFETCH(QString, line);
        QFETCH(QString, body);
        // Has to happen before the batch is announced, since GetCapabilities answers with the list
        // as it stands when asked.
        if (!readsMarkup)
            server->capabilities.removeAll("body-markup");
        notifier->announce({line});
        waitForCalls(1);
        QCOMPARE(server->calls.at(0).body, body);
        QCOMPARE(server->calls.at(0).summary, QStringLiteral("Brevio"));
    }

    // The main window hands the batches over and takes the dismissal back.

    void mainWindowUsesTheNotifier_data()
    {
        QTest::addColumn<bool>("service");
        QTest::newRow("notification service") << true;
        QTest::newRow("none: the window") << false;
    }
    // Runs the whole way from the board to the notification or, without a service, to Form2. The
    // notifier from init() is still on the bus but has announced nothing, so the one call counted
    // here comes from the local one.
    void mainWindowUsesTheNotifier()
    {
        QFETCH(bool, service);
        if (!service)
            stopServer();
        FakeBoard board;
        board.set(FakeBoard::lines(2));
        brevio::Program program;
        brevio::TForm1 &form1 = *program.Form1;
        brevio::TForm2 &form2 = *program.Form2;
        // The tray counts as available whether or not the machine running the test has one.
        program.tray.setAvailability([] { return true; });
        form1.setServerUrl(board.server.baseUrl());
        DesktopNotifier desktop(bus->connect("client"));
        program.announcer.setDesktopNotifications(&desktop);
        // The cache key changes with the icon's content, so comparing it shows when the tray icon
        // changes and when the plain one is back, without looking at pixels.
        const qint64 plain = program.tray.icon()->icon().cacheKey();
        // With no lines counted as seen, both lines on the board are new.
        program.tracking.LastLineCount = 0;
        // Starts the poll directly instead of waiting for the timer; the result is in once
        // tracking is no longer busy.
        form1.Timer1Timer();
        QTRY_VERIFY(!program.tracking.busy());
        QVERIFY(program.tray.icon()->icon().cacheKey() != plain);
        if (!service) {
            // No waiting here: without a service the lines come back at once, so the window must
            // be up by the time the poll is done.
            QVERIFY(form2.isVisible());
            QCOMPARE(form2.text(), QStringLiteral("line 1\nline 2"));
            return;
        }
        waitForCalls(1);
        QCOMPARE(server->calls.at(0).body, QStringLiteral("line 1\nline 2"));
        QVERIFY(!form2.isVisible());
        server->invoked(server->lastId(), "default");
        // The click on the notification must do what the user's look at the window would: the icon
        // turns plain again and the lines are gone, with Form2 still hidden.
        QTRY_COMPARE(program.tray.icon()->icon().cacheKey(), plain);
        QVERIFY(desktop.lines().isEmpty());
        QVERIFY(!form2.isVisible());
    }
};

// Creates a QApplication, which the forms and the tray icon need.
QTEST_MAIN(TestDesktopNotifier)
#include "tst_desktopnotifier.moc"
