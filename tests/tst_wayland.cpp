// The real program in a real Wayland session (sway, headless) with waybar as its tray and dunst
// as the notification service, against the real board server. Headless sway has no pointer:
// the tray menu is driven over the session bus as waybar drives it, typing goes through wtype.
#include "phpboard.h"
#include "server/httpget.h"
#include "server/posturl.h"
#include "testdir.h"
#include "waylandsession.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <functional>

namespace {

const QString AppId = QStringLiteral("io.github.brevio.Brevio");

struct Item
{
    QString service;
    QString path;
    bool isValid() const { return !service.isEmpty(); }
};

struct MenuEntry
{
    int id;
    QString label;
};

// One (ia{sv}av) node of a com.canonical.dbusmenu layout and everything below it.
void readLayout(const QDBusArgument &node, QList<MenuEntry> &entries)
{
    int id = 0;
    QVariantMap properties;
    node.beginStructure();
    node >> id >> properties;
    entries << MenuEntry{id, properties.value("label").toString()};
    node.beginArray();
    while (!node.atEnd()) {
        QDBusVariant child;
        node >> child;
        readLayout(child.variant().value<QDBusArgument>(), entries);
    }
    node.endArray();
    node.endStructure();
}

QVariant busProperty(QDBusConnection bus, const QString &service, const QString &path,
                     const QString &interface, const QString &name)
{
    QDBusMessage get =
        QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "Get");
    get << interface << name;
    const QDBusMessage reply = bus.call(get, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

// Asks `done` every quarter of a second until it holds or `ms` have passed. Each ask runs a
// program of the session, which QTRY's count of steps would not count: a wait would stretch.
bool eventually(const std::function<bool()> &done, int ms)
{
    for (QDeadlineTimer deadline(ms);; QTest::qWait(250)) {
        if (done())
            return true;
        if (deadline.hasExpired())
            return false;
    }
}

} // namespace

class TestWayland : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<WaylandSession> session;
    std::unique_ptr<PhpBoard> board;
    QString work;
    QProcess brevio;
    QProcess typing;
    int runs = 0;

    QString cfg() const { return QDir(work).filePath("brevio.cfg"); }
    void writeSettings(int count)
    {
        writeFile(cfg(),
                  "ann\r\n" + board->baseUrl() + "\r\n" + QByteArray::number(count) + "\r\n");
        QFile::setPermissions(cfg(), QFile::ReadOwner | QFile::WriteOwner);
        session->giveToUser(cfg());
    }
    void start()
    {
        // The user may not be able to reach the build tree: the program runs from a copy.
        const QString binary = session->copyForUser(QStringLiteral(BREVIO_BINARY), work);
        brevio.setProcessChannelMode(QProcess::ForwardedChannels);
        session->start(brevio, binary, {}, work);
        QVERIFY(brevio.waitForStarted(5000));
    }
    void post(const QByteArray &text)
    {
        brevio::HttpRequest request;
        request.url = brevio::buildPostUrl(board->baseUrl(), "10:00:00", "bob", text);
        QVERIFY(brevio::httpGet(request).complete);
    }
    QList<WaylandSession::View> programWindows() const
    {
        QList<WaylandSession::View> found;
        for (const WaylandSession::View &view : session->views())
            if (view.appId == AppId)
                found << view;
        return found;
    }
    bool hasWindow(const QString &title) const
    {
        for (const WaylandSession::View &view : programWindows())
            if (view.name == title)
                return true;
        return false;
    }
    void screenshot(const QString &name)
    {
        QDir().mkpath(QStringLiteral(BREVIO_BINARY_DIR "/screenshots"));
        session->screenshot(QStringLiteral(BREVIO_BINARY_DIR "/screenshots/") + name);
    }

    // The tray: what waybar reads from the watcher and the item.
    Item trayItem()
    {
        const QStringList items =
            busProperty(session->bus(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                        "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")
                .toStringList();
        // The program's own, not one a copy that ended left behind.
        for (const QString &entry : items) {
            const qsizetype slash = entry.indexOf(u'/');
            const Item item = slash < 0 ? Item{entry, "/StatusNotifierItem"}
                                        : Item{entry.left(slash), entry.mid(slash)};
            if (session->bus().interface()->servicePid(item.service).value() ==
                uint(brevio.processId()))
                return item;
        }
        return {};
    }
    Item waitForTrayItem()
    {
        Item item;
        for (QDeadlineTimer d(15000); !item.isValid() && !d.hasExpired(); QTest::qWait(100))
            item = trayItem();
        return item;
    }
    // The pixels of every size the item offers, as one value to compare.
    QByteArray trayPixels(const Item &item)
    {
        const QVariant pixmaps = busProperty(session->bus(), item.service, item.path,
                                             "org.kde.StatusNotifierItem", "IconPixmap");
        const QDBusArgument arg = pixmaps.value<QDBusArgument>();
        QByteArray all;
        arg.beginArray();
        while (!arg.atEnd()) {
            int width = 0, height = 0;
            QByteArray pixels;
            arg.beginStructure();
            arg >> width >> height >> pixels;
            arg.endStructure();
            all += QByteArray::number(width) + 'x' + QByteArray::number(height) + pixels;
        }
        arg.endArray();
        return all;
    }
    // What waybar does when an entry of the item's menu is clicked.
    void chooseFromTrayMenu(const Item &item, const QString &label)
    {
        QDBusConnection bus = session->bus();
        const QString menu =
            busProperty(bus, item.service, item.path, "org.kde.StatusNotifierItem", "Menu")
                .value<QDBusObjectPath>()
                .path();
        QVERIFY(!menu.isEmpty());
        const QString dbusmenu = QStringLiteral("com.canonical.dbusmenu");
        QDBusMessage layout =
            QDBusMessage::createMethodCall(item.service, menu, dbusmenu, "GetLayout");
        layout << 0 << -1 << QStringList{"label"};
        const QDBusMessage reply = bus.call(layout, QDBus::Block, 5000);
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        QList<MenuEntry> entries;
        readLayout(reply.arguments().value(1).value<QDBusArgument>(), entries);
        int id = -1;
        for (const MenuEntry &entry : entries)
            if (entry.label == label)
                id = entry.id;
        QVERIFY2(id >= 0, qPrintable("no menu entry " + label));
        QDBusMessage aboutToShow =
            QDBusMessage::createMethodCall(item.service, menu, dbusmenu, "AboutToShow");
        aboutToShow << 0;
        bus.call(aboutToShow, QDBus::Block, 5000);
        QDBusMessage event = QDBusMessage::createMethodCall(item.service, menu, dbusmenu, "Event");
        event << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
        QCOMPARE(bus.call(event, QDBus::Block, 5000).type(), QDBusMessage::ReplyMessage);
    }
    void closeFromTheTrayMenu(const Item &item)
    {
        chooseFromTrayMenu(item, "close");
        QVERIFY(brevio.waitForFinished(10000));
        QCOMPARE(brevio.exitStatus(), QProcess::NormalExit);
        QCOMPARE(brevio.exitCode(), 0);
    }

    // dunst, asked with its own tool as its user would.
    int notificationsShown() const
    {
        const QString out = session->run("dunstctl", {"count", "displayed"});
        bool ok = false;
        const int count = out.toInt(&ok);
        return ok ? count : -1;
    }
    QJsonArray notificationHistory() const
    {
        const QJsonDocument history =
            QJsonDocument::fromJson(session->run("dunstctl", {"history"}).toUtf8());
        return history.object().value("data").toArray().at(0).toArray();
    }

private slots:
    void initTestCase()
    {
        for (const char *tool : {"sway", "swaymsg", "waybar", "dunst", "dunstctl", "wtype", "foot",
                                 "grim", "dbus-daemon", "setpriv", "php"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(
                    QStringLiteral("%1 is not installed (scripts/test installs it)").arg(tool)));
        if (!QFile::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                           "/platforms/libqwayland-generic.so"))
            QSKIP("Qt's Wayland platform is not installed (qt6-wayland; scripts/test installs it)");
        session = std::make_unique<WaylandSession>();
        QVERIFY2(session->ready(), qPrintable(session->problem()));
        QVERIFY2(session->startTray(), qPrintable(session->problem()));
    }
    void init()
    {
        board = std::make_unique<PhpBoard>();
        QVERIFY(board->started());
        work = session->userDirectory(QStringLiteral("work%1").arg(++runs));
    }
    void cleanup()
    {
        WaylandSession::end(brevio);
        WaylandSession::end(typing);
        session->stopNotifications();
        board.reset();
    }
    void cleanupTestCase() { session.reset(); }

    void announcesThroughTheDesktopsNotifications()
    {
        QVERIFY2(session->startNotifications(), qPrintable(session->problem()));
        board->setBoard("older: entry\r\n");
        writeSettings(1);

        // Someone types in another window the whole time.
        const QString typed = QDir(session->userDirectory("typing")).filePath("typed.txt");
        typing.setStandardOutputFile(QProcess::nullDevice());
        typing.setStandardErrorFile(QProcess::nullDevice());
        session->start(typing, "foot", {"--app-id", "brevio-typing", "sh", "-c", "cat > " + typed});
        QVERIFY2(eventually(
                     [&] {
                         for (const WaylandSession::View &v : session->views())
                             if (v.appId == u"brevio-typing" && v.focused)
                                 return true;
                         return false;
                     },
                     15000),
                 "the window to type into did not get the focus");

        start();
        const Item item = waitForTrayItem();
        QVERIFY2(item.isValid(), "the program registered no item with waybar's watcher");
        QVERIFY(programWindows().isEmpty());
        const QByteArray plain = trayPixels(item);
        QVERIFY(!plain.isEmpty());

        // wtype drops the first key of each run, and on a busy machine now and then the one
        // after it too: a Shift goes first, and the text a moment later.
        session->run("wtype", {"-k", "Shift_L", "-s", "150", "before "});
        post("are <b>you</b> there?");
        post("second");
        // The next poll, at most 30 seconds away, announces both lines as one notification.
        QVERIFY2(eventually([&] { return notificationsShown() == 1; }, 40000),
                 qPrintable(QStringLiteral("notifications shown: %1").arg(notificationsShown())));
        QTest::qWait(500);
        screenshot("wayland-notification.png");
        QCOMPARE(notificationsShown(), 1);
        QVERIFY(programWindows().isEmpty());
        session->run("wtype", {"-k", "Shift_L", "-s", "150", "after", "-k", "Return"});
        QTRY_COMPARE_WITH_TIMEOUT(fileBytes(typed), QByteArray("before after\n"), 5000);
        QVERIFY(trayPixels(item) != plain);

        // A click on it, as dunst's own binding does it: the lines count as seen.
        session->run("dunstctl", {"action", "0"});
        QVERIFY2(eventually([&] { return trayPixels(item) == plain; }, 5000),
                 "the tray icon kept its marker");
        QVERIFY2(eventually([&] { return notificationsShown() == 0; }, 5000),
                 "the notification stayed");
        const QJsonArray history = notificationHistory();
        QCOMPARE(history.size(), 1);
        const QJsonObject shown = history.at(0).toObject();
        QCOMPARE(shown.value("appname").toObject().value("data").toString(), "Brevio");
        QCOMPARE(shown.value("summary").toObject().value("data").toString(), "Brevio");
        // Newest on top, and the markup in the line shown as text.
        const QStringList lines = QString::fromUtf8(board->board()).split("\r\n");
        QVERIFY(lines.value(0).endsWith("bob: second"));
        QString older = lines.value(1);
        older.replace("<b>you</b>", "&lt;b&gt;you&lt;/b&gt;");
        QCOMPARE(shown.value("body").toObject().value("data").toString(),
                 lines.value(0) + "\n" + older);
        QVERIFY(programWindows().isEmpty());

        closeFromTheTrayMenu(item);
        QCOMPARE(fileBytes(cfg()), "ann\r\n" + board->baseUrl() + "\r\n3\r\n");
    }

    void withoutANotificationServiceTheWindowAppears()
    {
        board->setBoard("older: entry\r\n");
        writeSettings(1);
        start();
        const Item item = waitForTrayItem();
        QVERIFY(item.isValid());
        post("anyone?");
        QVERIFY2(eventually([&] { return hasWindow("Brevio Notify"); }, 40000),
                 "no notification window");
        QTest::qWait(500);
        screenshot("wayland-notification-window.png");
        closeFromTheTrayMenu(item);
        QCOMPARE(fileBytes(cfg()), "ann\r\n" + board->baseUrl() + "\r\n2\r\n");
    }

    // Autostarted before the panel: without a tray the main window shows at start. waybar,
    // started later, gets the item of the same process, and what was typed before is still
    // in the input line: Enter posts it.
    void waybarStartedLaterGetsTheItem()
    {
        QVERIFY(session->stopTray());
        board->setBoard("older: entry\r\n");
        writeSettings(1);
        start();
        QVERIFY2(eventually([&] { return hasWindow(" Brevio by Tamrik"); }, 15000),
                 "no main window without a tray");
        QVERIFY(!trayItem().isValid());
        // Keys sent before the window has the keyboard are lost (seen under the sanitizers).
        QVERIFY2(eventually(
                     [&] {
                         for (const WaylandSession::View &v : programWindows())
                             if (v.name == " Brevio by Tamrik" && v.focused)
                                 return true;
                         return false;
                     },
                     15000),
                 "the main window did not get the focus");
        QTest::qWait(1000);
        session->run("wtype", {"-k", "Shift_L", "-s", "150", "typed before"});
        QVERIFY2(session->startTray(), qPrintable(session->problem()));
        const Item item = waitForTrayItem();
        QVERIFY2(item.isValid(), "waybar started later got no item of the program");
        QVERIFY2(eventually([&] { return hasWindow(" Brevio by Tamrik"); }, 15000),
                 "the main window did not come back");
        QTest::qWait(500);
        screenshot("wayland-late-tray.png");
        session->run("wtype", {"-k", "Shift_L", "-s", "150", "-k", "Return"});
        // What the old copy's input line held is posted by the new one.
        QVERIFY2(eventually(
                     [&] {
                         const QByteArray top = board->board().split('\r').value(0);
                         return top.contains(") ann: ") && top.endsWith("before");
                     },
                     10000),
                 board->board().constData());
        closeFromTheTrayMenu(item);
    }
};

QTEST_GUILESS_MAIN(TestWayland)
#include "tst_wayland.moc"
