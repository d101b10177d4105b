/*
 * Runs PHP's built-in server as a child process for the life of a PhpBoard and reads or replaces
 * the board's data file directly on disk. The constructor prepares the environment, starts php and
 * waits until its port accepts connections; the destructor ends the whole process group. Server
 * and test meet in the temporary folder, which holds the board and the log. Failure to start shows
 * only in started(), so a test checks that first.
 */
#include "phpboard.h"
#include "scriptedserver.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool accepts(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

} // namespace

PhpBoard::PhpBoard(int workers, int cap, quint16 port)
{
    // php needs a definite number on its command line, so port 0 is turned into a free one here.
    port_ = port ? port : freeLoopbackPort();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("BREVIO_BOARD_DIR", data_.path());
    env.insert("PHP_CLI_SERVER_WORKERS", QString::number(workers));
    // The client's suites and benchmark post as fast as they like from one address; the
    // board's own limits are tst_board's.
    env.insert("BREVIO_BOARD_POST_RATE", "0");
    // A negative cap sets nothing, while 0 is passed on as a value.
    if (cap >= 0)
        env.insert("BREVIO_BOARD_CAP", QString::number(cap));
    server_.setProcessEnvironment(env);
    // A file, not a pipe: a pipe nobody reads during a burst of posts would stall the server.
    server_.setProcessChannelMode(QProcess::MergedChannels);
    server_.setStandardOutputFile(data_.filePath("server.log"));
    // Runs in the child before php does. The child then leads a new group whose id equals its
    // process id, which the destructor's kill() with a negative id relies on.
    server_.setChildProcessModifier([] { ::setsid(); });
    const QString board = QStringLiteral(BREVIO_SOURCE_DIR "/board");
    server_.start("php", {"-S", QStringLiteral("127.0.0.1:%1").arg(port_), "-t", board,
                          board + "/router.php"});
    if (!server_.waitForStarted(5000))
        return;
    // A started process need not be listening yet, so the port is tried about every 20 ms for up
    // to 10 seconds.
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && server_.state() == QProcess::Running) {
        if (accepts(port_)) {
            started_ = true;
            break;
        }
        QThread::msleep(20);
    }
}

PhpBoard::~PhpBoard()
{
    if (server_.state() != QProcess::NotRunning) {
        ::kill(-pid_t(server_.processId()), SIGTERM);
        // The group gets 5 seconds to end by itself before it is killed; the last wait collects
        // the killed process.
        if (!server_.waitForFinished(5000))
            ::kill(-pid_t(server_.processId()), SIGKILL);
        server_.waitForFinished(5000);
    }
}

QByteArray PhpBoard::baseUrl() const
{
    return "http://127.0.0.1:" + QByteArray::number(port_) + "/";
}

QByteArray PhpBoard::board() const
{
    QFile f(data_.filePath("pager.txt"));
    // A missing file and an empty board both give an empty array.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void PhpBoard::setBoard(const QByteArray &bytes)
{
    const QString path = data_.filePath("pager.txt");
    // The compressed copy a post left would no longer be this board.
    QFile::remove(path + ".gz");
    // Written beside the real file and then renamed over it: rename() swaps in one step, so a
    // request meets the old board or the new one, never half of one.
    QFile f(path + ".new");
    if (f.open(QIODevice::WriteOnly)) {
        f.write(bytes);
        f.close();
        ::rename(QFile::encodeName(path + ".new").constData(), QFile::encodeName(path).constData());
    }
}

QByteArray PhpBoard::log() const
{
    // Holds standard output and standard error together, as the channels are merged.
    QFile f(data_.filePath("server.log"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
