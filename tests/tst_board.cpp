#include "phpboard.h"
#include "server/httpget.h"
#include "server/posturl.h"

#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTest>

#include <atomic>
#include <thread>

using namespace brevio;

namespace {

HttpResponse get(const QByteArray &url, const QByteArray &ifNoneMatch = {})
{
    HttpRequest r;
    r.url = url;
    r.ifNoneMatch = ifNoneMatch;
    return httpGet(r);
}

HttpResponse post(const PhpBoard &board, const QByteArray &name, const QByteArray &text)
{
    return get(buildPostUrl(board.baseUrl(), QStringLiteral("9:05:07"), name, text));
}

} // namespace

class TestBoard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable("php").isEmpty())
            QSKIP("php is not installed (scripts/test installs php-cli)");
    }

    void postGoesOnTop()
    {
        PhpBoard board;
        QVERIFY(board.started());
        board.setBoard("older: entry\r\n");
        const HttpResponse r = post(board, "ann", "hi you & me = us");
        QVERIFY(r.complete);
        QCOMPARE(r.status, 200L);
        QCOMPARE(r.body, QByteArray("OK\r\n"));
        QCOMPARE(board.board(), QByteArray("(9:05:07) ann: hi you & me = us\r\nolder: entry\r\n"));
    }

    void nonAsciiSurvives()
    {
        PhpBoard board;
        QVERIFY(board.started());
        QVERIFY(post(board, "J\xC3\xB6rg\t", "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80").complete);
        QCOMPARE(board.board(),
                 QByteArray("(9:05:07) J\xC3\xB6rg : gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80\r\n"));
    }

    void boardIsServedWithValidators()
    {
        PhpBoard board;
        QVERIFY(board.started());
        board.setBoard("a\r\nb\r\n");
        const HttpResponse first = get(board.baseUrl() + "pager.txt");
        QCOMPARE(first.status, 200L);
        QCOMPARE(first.body, QByteArray("a\r\nb\r\n"));
        QVERIFY(!first.etag.isEmpty());
        QVERIFY(!first.lastModified.isEmpty());
        const HttpResponse again = get(board.baseUrl() + "pager.txt", first.etag);
        QCOMPARE(again.status, 304L);
        QVERIFY(again.body.isEmpty());
        QVERIFY(post(board, "ann", "new").complete);
        const HttpResponse changed = get(board.baseUrl() + "pager.txt", first.etag);
        QCOMPARE(changed.status, 200L);
        QVERIFY(changed.etag != first.etag);
        QVERIFY(changed.body.startsWith("(9:05:07) ann: new\r\n"));
    }

    void controlBytesCannotForgeEntries_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("entry");
        QTest::newRow("CR LF in text") << QByteArray("ann") << QByteArray("hi\r\nmallory: fake")
                                       << QByteArray("(9:05:07) ann: hi  mallory: fake\r\n");
        QTest::newRow("LF in name")
            << QByteArray("a\nb") << QByteArray("x") << QByteArray("(9:05:07) a b: x\r\n");
        QTest::newRow("lone CR") << QByteArray("ann") << QByteArray("a\rb")
                                 << QByteArray("(9:05:07) ann: a b\r\n");
        QTest::newRow("NUL and others") << QByteArray("ann") << QByteArray("a\0b\x1B\x7F", 5)
                                        << QByteArray("(9:05:07) ann: a b  \r\n");
        QTest::newRow("unicode line separator") << QByteArray("ann") << QByteArray("a\xE2\x80\xA8z")
                                                << QByteArray("(9:05:07) ann: a z\r\n");
    }

    void controlBytesCannotForgeEntries()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, entry);
        PhpBoard board;
        QVERIFY(board.started());
        QVERIFY(post(board, name, text).complete);
        QCOMPARE(board.board(), entry);
    }

    void refusedRequestsWriteNothing_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<int>("status");
        QTest::newRow("no name") << QByteArray("text=x") << 400;
        QTest::newRow("no text") << QByteArray("name=x") << 400;
        QTest::newRow("nothing") << QByteArray() << 400;
        QTest::newRow("text too long") << "name=x&text=" + QByteArray(1001, 'y') << 413;
        QTest::newRow("name too long") << "name=" + QByteArray(1001, 'y') + "&text=x" << 413;
        QTest::newRow("invalid UTF-8") << QByteArray("name=x&text=caf%E9") << 400;
        QTest::newRow("array value") << QByteArray("name[]=x&text=y") << 400;
    }

    void refusedRequestsWriteNothing()
    {
        QFETCH(QByteArray, query);
        QFETCH(int, status);
        PhpBoard board;
        QVERIFY(board.started());
        board.setBoard("keep\r\n");
        const HttpResponse r = get(board.baseUrl() + "pager.php?" + query);
        QVERIFY(r.complete);
        QCOMPARE(int(r.status), status);
        QCOMPARE(board.board(), QByteArray("keep\r\n"));
    }

    void longestFieldIsAccepted()
    {
        PhpBoard board;
        QVERIFY(board.started());
        const HttpResponse r = post(board, "n", QByteArray(1000, 'y'));
        QCOMPARE(r.status, 200L);
    }

    void capKeepsTheNewestEntries()
    {
        PhpBoard board(1, 3);
        QVERIFY(board.started());
        for (int i = 1; i <= 5; ++i)
            QVERIFY(post(board, "n", QByteArray::number(i)).complete);
        QCOMPARE(board.board(),
                 QByteArray("(9:05:07) n: 5\r\n(9:05:07) n: 4\r\n(9:05:07) n: 3\r\n"));
    }

    void concurrentPostsAllArriveOnce()
    {
        PhpBoard board(4, 0);
        QVERIFY(board.started());
        constexpr int Clients = 20;
        constexpr int PostsEach = 10;
        std::atomic<int> failed{0};
        std::atomic<bool> writing{true};
        std::atomic<int> torn{0};
        std::atomic<int> reads{0};
        // A reader polls the board the whole time: every answer must be whole entries.
        std::thread reader([&] {
            const QRegularExpression entry(QStringLiteral("^\\(9:05:07\\) c\\d+: p\\d+$"));
            while (writing) {
                const HttpResponse r = get(board.baseUrl() + "pager.txt");
                if (!r.complete)
                    continue;
                ++reads;
                if (!r.body.isEmpty() && !r.body.endsWith("\r\n"))
                    ++torn;
                for (const QByteArray &line : r.body.split('\n'))
                    if (!line.isEmpty() &&
                        !entry.match(QString::fromUtf8(line.chopped(1))).hasMatch())
                        ++torn;
            }
        });
        std::vector<std::thread> clients;
        for (int c = 0; c < Clients; ++c)
            clients.emplace_back([&, c] {
                for (int p = 0; p < PostsEach; ++p) {
                    const HttpResponse r =
                        post(board, "c" + QByteArray::number(c), "p" + QByteArray::number(p));
                    if (!r.complete || r.status != 200)
                        ++failed;
                }
            });
        for (auto &t : clients)
            t.join();
        writing = false;
        reader.join();
        QCOMPARE(failed.load(), 0);
        QCOMPARE(torn.load(), 0);
        QVERIFY(reads > 0);
        const QList<QByteArray> lines = board.board().split('\n');
        QSet<QByteArray> seen;
        for (const QByteArray &line : lines) {
            if (line.isEmpty())
                continue;
            QVERIFY2(!seen.contains(line), line.constData());
            seen.insert(line);
        }
        QCOMPARE(seen.size(), Clients * PostsEach);
        qInfo("figure: concurrent posts | %d clients x %d posts | %d on the board | %d lost | "
              "%d whole-board reads during them | %d torn",
              Clients, PostsEach, int(seen.size()), Clients * PostsEach - int(seen.size()),
              reads.load(), torn.load());
        // Each client's posts stand newest first.
        const QByteArray all = board.board();
        for (int c = 0; c < Clients; ++c) {
            const QByteArray who = "c" + QByteArray::number(c) + ": p";
            QVERIFY(all.indexOf(who + "9\r") < all.indexOf(who + "0\r"));
        }
    }
};

QTEST_GUILESS_MAIN(TestBoard)
#include "tst_board.moc"
