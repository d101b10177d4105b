// The real program ended the ways a desktop session ends it: by a signal, by the X session
// manager, and by the X server going away. It must save the settings as "close" does, without
// a dialog, and end with 0.
#include "desktop.h"
#include "fakeboard.h"
#include "testdir.h"

#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTest>

#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>

#include <csignal>
#include <cstdlib>
#include <sys/resource.h>

// libICE's own switch for a transport it must not listen on; without it a session manager also
// listens for TCP on every interface.
extern "C" int _IceTransNoListen(const char *protocol);

namespace {

// The session manager's side of XSMP, as much of it as logging out needs: it takes one client,
// tells it to save for a shutdown, and then to die. Listens on a local socket only.
class SessionManager
{
public:
    SessionManager()
    {
        current = this;
        char error[256] = {};
        static const bool initialised = [&] {
            for (const char *protocol : {"tcp", "inet", "inet6"})
                _IceTransNoListen(protocol);
            // libICE's default for a connection that breaks is exit(): the client ending is
            // no reason to end the test.
            IceSetIOErrorHandler([](IceConn) {});
            return SmsInitialize("brevio-test", "1", newClient, nullptr, anyHost, sizeof error,
                                 error) != 0;
        }();
        if (!initialised)
            return;
        int count = 0;
        if (!IceListenForConnections(&count, &listeners_, sizeof error, error))
            return;
        for (int i = 0; i < count; ++i) {
            IceSetHostBasedAuthProc(listeners_[i], anyHost);
            char *id = IceGetListenConnectionString(listeners_[i]);
            const QByteArray where(id);
            if (!where.startsWith("local/") && !where.startsWith("unix/"))
                onNetwork_ = true;
            if (address_.isEmpty())
                address_ = id;
            std::free(id);
            auto *n = new QSocketNotifier(IceGetListenConnectionNumber(listeners_[i]),
                                          QSocketNotifier::Read);
            IceListenObj listener = listeners_[i];
            QObject::connect(n, &QSocketNotifier::activated,
                             [this, listener] { accept(listener); });
            notifiers_.emplace_back(n);
        }
        count_ = count;
    }
    ~SessionManager()
    {
        if (ice_)
            close();
        notifiers_.clear();
        if (listeners_)
            IceFreeListenObjs(count_, listeners_);
        current = nullptr;
    }

    QByteArray address() const { return address_; }
    bool listensOnTheNetwork() const { return onNetwork_; }
    bool registered = false;
    bool saveDone = false;
    int restartHint = -1;

    void saveForShutdown()
    {
        SmsSaveYourself(client_, SmSaveBoth, True, SmInteractStyleNone, False);
    }
    void die() { SmsDie(client_); }

private:
    static inline SessionManager *current = nullptr;

    static Bool anyHost(char *) { return True; }
    void accept(IceListenObj listener)
    {
        IceAcceptStatus status;
        IceConn ice = IceAcceptConnection(listener, &status);
        if (!ice)
            return;
        while (IceConnectionStatus(ice) == IceConnectPending)
            IceProcessMessages(ice, nullptr, nullptr);
        ice_ = ice;
        connection_ = new QSocketNotifier(IceConnectionNumber(ice), QSocketNotifier::Read);
        QObject::connect(connection_, &QSocketNotifier::activated, [this] {
            if (ice_ && IceProcessMessages(ice_, nullptr, nullptr) == IceProcessMessagesIOError)
                close();
        });
        notifiers_.emplace_back(connection_);
    }
    void close()
    {
        connection_->setEnabled(false);
        if (client_)
            SmsCleanUp(client_);
        client_ = nullptr;
        if (ice_) {
            IceSetShutdownNegotiation(ice_, False);
            IceCloseConnection(ice_);
        }
        ice_ = nullptr;
    }

    static Status newClient(SmsConn conn, SmPointer, unsigned long *mask, SmsCallbacks *cb, char **)
    {
        current->client_ = conn;
        *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
                SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask |
                SmsSaveYourselfDoneProcMask | SmsCloseConnectionProcMask |
                SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask | SmsGetPropertiesProcMask;
        cb->register_client.callback = [](SmsConn c, SmPointer, char *previous) -> Status {
            std::free(previous);
            char *id = SmsGenerateClientID(c);
            SmsRegisterClientReply(c, id);
            std::free(id);
            current->registered = true;
            return 1;
        };
        cb->interact_request.callback = [](SmsConn, SmPointer, int) {};
        cb->interact_done.callback = [](SmsConn, SmPointer, Bool) {};
        cb->save_yourself_request.callback = [](SmsConn, SmPointer, int, Bool, int, Bool, Bool) {};
        cb->save_yourself_phase2_request.callback = [](SmsConn c, SmPointer) {
            SmsSaveYourselfPhase2(c);
        };
        cb->save_yourself_done.callback = [](SmsConn, SmPointer, Bool) {
            current->saveDone = true;
        };
        cb->close_connection.callback = [](SmsConn, SmPointer, int count, char **reasons) {
            SmFreeReasons(count, reasons);
            current->close();
        };
        cb->set_properties.callback = [](SmsConn, SmPointer, int n, SmProp **props) {
            for (int i = 0; i < n; ++i) {
                if (qstrcmp(props[i]->name, SmRestartStyleHint) == 0 && props[i]->num_vals > 0)
                    current->restartHint = *static_cast<unsigned char *>(props[i]->vals[0].value);
                SmFreeProperty(props[i]);
            }
            std::free(props);
        };
        cb->delete_properties.callback = [](SmsConn, SmPointer, int n, char **names) {
            for (int i = 0; i < n; ++i)
                std::free(names[i]);
            std::free(names);
        };
        cb->get_properties.callback = [](SmsConn c, SmPointer) {
            SmsReturnProperties(c, 0, nullptr);
        };
        return 1;
    }

    QByteArray address_;
    bool onNetwork_ = false;
    IceListenObj *listeners_ = nullptr;
    int count_ = 0;
    IceConn ice_ = nullptr;
    QSocketNotifier *connection_ = nullptr;
    SmsConn client_ = nullptr;
    std::vector<std::unique_ptr<QSocketNotifier>> notifiers_;
};

} // namespace

class TestSessionEnd : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<FakeBoard> board;
    std::unique_ptr<QTemporaryDir> work;
    std::unique_ptr<QProcess> brevio;

    QString cfg() const { return work->filePath("brevio.cfg"); }
    QByteArray settings(int count) const
    {
        return "ann\r\n" + board->server.baseUrl() + "\r\n" + QByteArray::number(count) + "\r\n";
    }
    void start(const Desktop &on, std::function<void()> inChild = {},
               const QByteArray &sessionManager = {})
    {
        brevio = std::make_unique<QProcess>();
        QProcessEnvironment env = on.env();
        env.remove("SESSION_MANAGER");
        if (!sessionManager.isEmpty())
            env.insert("SESSION_MANAGER", QString::fromLatin1(sessionManager));
        brevio->setProcessEnvironment(env);
        brevio->setWorkingDirectory(work->path());
        if (inChild)
            brevio->setChildProcessModifier(inChild);
        brevio->start(QStringLiteral(BREVIO_BINARY), {});
        QVERIFY(brevio->waitForStarted(5000));
    }
    // Without a tray the main window shows at start. Its "refresh" is clicked until a second
    // fetch has started: the program makes one request at a time, so by then it has counted
    // the board the first one brought.
    void letItCount(const Desktop &on)
    {
        QString main;
        QTRY_VERIFY_WITH_TIMEOUT(!(main = on.visibleWindow(" Brevio by Tamrik")).isEmpty(), 10000);
        for (int fetches = 1; fetches <= 2; ++fetches) {
            on.xdotool({"mousemove", "--window", main, "503", "30", "click", "1"});
            QTRY_VERIFY_WITH_TIMEOUT(board->server.count("/pager.txt") >= fetches, 10000);
        }
    }
    void expectEnd(int code)
    {
        QVERIFY2(brevio->waitForFinished(10000), "the program is still running");
        const QByteArray err = brevio->readAllStandardError();
        QVERIFY2(brevio->exitStatus() == QProcess::NormalExit, err.constData());
        QVERIFY2(brevio->exitCode() == code, err.constData());
    }

private slots:
    void initTestCase()
    {
        for (const char *tool : {"Xvfb", "xdotool", "xwininfo"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(
                    QStringLiteral("%1 is not installed (scripts/test installs it)").arg(tool)));
        desktop = std::make_unique<Desktop>(false);
        QVERIFY2(desktop->ready(), qPrintable(desktop->problem()));
    }
    void init()
    {
        board = std::make_unique<FakeBoard>();
        board->set(FakeBoard::lines(3));
        work = std::make_unique<QTemporaryDir>();
    }
    void cleanup()
    {
        if (brevio && brevio->state() != QProcess::NotRunning) {
            brevio->kill();
            brevio->waitForFinished(5000);
        }
        brevio.reset();
        work.reset();
        board.reset();
    }
    void cleanupTestCase() { desktop.reset(); }

    void signalSavesAndEnds_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("deleteFirst");
        QTest::newRow("SIGTERM") << int(SIGTERM) << false;
        QTest::newRow("SIGHUP") << int(SIGHUP) << false;
        QTest::newRow("SIGINT") << int(SIGINT) << false;
        QTest::newRow("SIGTERM, the file deleted meanwhile") << int(SIGTERM) << true;
    }

    void signalSavesAndEnds()
    {
        QFETCH(int, signal);
        QFETCH(bool, deleteFirst);
        writeFile(cfg(), settings(0));
        start(*desktop);
        letItCount(*desktop);
        if (deleteFirst)
            QVERIFY(QFile::remove(cfg()));
        ::kill(pid_t(brevio->processId()), signal);
        expectEnd(0);
        if (QTest::currentTestFailed())
            return;
        if (deleteFirst)
            QVERIFY(!QFile::exists(cfg()));
        else
            QCOMPARE(fileBytes(cfg()), settings(3));
    }

    // No box at logout: nobody would answer it. The message goes to standard error.
    void failedWriteIsReportedOnStandardError()
    {
        writeFile(cfg(), settings(0));
        // A file size limit makes the write fail, as a full disk would.
        start(*desktop, [] {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit small{8, 8};
            ::setrlimit(RLIMIT_FSIZE, &small);
        });
        letItCount(*desktop);
        ::kill(pid_t(brevio->processId()), SIGTERM);
        QVERIFY(brevio->waitForFinished(10000));
        QCOMPARE(brevio->exitCode(), 0);
        const QByteArray err = brevio->readAllStandardError();
        const QByteArray expected = "brevio: brevio.cfg in " +
                                    QFile::encodeName(QFileInfo(work->path()).canonicalFilePath()) +
                                    ": " + strerror(EFBIG) + ".\n";
        QVERIFY2(err.contains(expected), err.constData());
        QCOMPARE(fileBytes(cfg()), settings(0));
    }

    // Before start-up has read the settings there is nothing to save, and nothing is written.
    void signalDuringTheFirstRunQuestion()
    {
        start(*desktop);
        QTRY_VERIFY_WITH_TIMEOUT(
            !desktop->visibleWindow("Brevio Configuration (step 1/2)").isEmpty(), 10000);
        ::kill(pid_t(brevio->processId()), SIGTERM);
        expectEnd(0);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!QFile::exists(cfg()));
    }

    // Logging out of an X session: the session manager asks every client to save, then tells
    // it to die. The save request saves, without a dialog; the order to die ends with 0. The
    // program asks not to be restarted by the session: the desktop entry starts it.
    void sessionManagerLogout()
    {
        SessionManager manager;
        QVERIFY(!manager.address().isEmpty());
        QVERIFY(!manager.listensOnTheNetwork());
        writeFile(cfg(), settings(0));
        start(*desktop, {}, manager.address());
        QTRY_VERIFY_WITH_TIMEOUT(manager.registered, 10000);
        letItCount(*desktop);
        manager.saveForShutdown();
        QTRY_VERIFY_WITH_TIMEOUT(manager.saveDone, 10000);
        QCOMPARE(fileBytes(cfg()), settings(3));
        QCOMPARE(brevio->state(), QProcess::Running);
        QCOMPARE(manager.restartHint, int(SmRestartNever));
        manager.die();
        expectEnd(0);
    }

    // At logout the X server may go first. Qt then ends the program (with 1) on its own; the
    // settings are saved all the same.
    void xServerGoneSaves()
    {
        auto own = std::make_unique<Desktop>(false);
        QVERIFY2(own->ready(), qPrintable(own->problem()));
        writeFile(cfg(), settings(0));
        start(*own);
        letItCount(*own);
        own.reset();
        expectEnd(1);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(fileBytes(cfg()), settings(3));
    }
};

QTEST_GUILESS_MAIN(TestSessionEnd)
#include "tst_sessionend.moc"
