#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

// How scripts/board is asked to set the board up: each field one of its options.
struct DeploymentOptions
{
    int cap = -1;                               // --cap; -1: not given
    QString postRate = "0";                     // --post-rate; empty: not given. Tests that
                                                // post a lot from one address get no limit
    QString access;                             // --access; empty: not given
    QList<QPair<QByteArray, QByteArray>> users; // --users FILE: name, password
    QString tlsDir;                             // --tls; empty: plain HTTP
    QString data;                               // --data; empty: a temporary folder
    quint16 port = 0;                           // --port; 0: a free one. A board stopped can
                                                // be started again where clients look
};

// One deployment of the board as users start it, `scripts/board --server NAME`, on free ports
// of 127.0.0.1 with its data in a temporary folder: builtin, nginx, apache, pgsql2 (two
// nodes behind a load balancer, sharing a PostgreSQL cluster) or cluster (hosts in network
// namespaces of their own, which hostNetns() names). The script starts at
// construction and is waited for by started(), so several can come up at once. Ended by a
// TERM, which the script turns into stopping everything it started.
class Deployment
{
public:
    explicit Deployment(const QString &server, const DeploymentOptions &options = {});
    ~Deployment();
    // Sends the TERM users send with Ctrl-C and waits for the script to end; false if it did not.
    bool stop();
    // Only the TERM (once: the script is stopping after it), for ending many at once.
    void requestStop();
    Deployment(const Deployment &) = delete;
    Deployment &operator=(const Deployment &) = delete;

    // Whether the packages it needs are installed (scripts/test installs them).
    static bool available(const QString &server, QString *missing = nullptr);

    // Waits, the first time, for the script to print the base URL.
    bool started();
    QString server() const { return server_; }
    // What clients use; for pgsql2 the load balancer.
    QByteArray baseUrl() const { return baseUrl_; }
    // pgsql2's nodes, each reached directly; empty for one-node deployments.
    QList<QByteArray> nodeUrls() const { return nodeUrls_; }
    // Every address that serves the board: the base URL and the nodes.
    QList<QByteArray> allUrls() const { return QList<QByteArray>{baseUrl_} + nodeUrls_; }
    // The file backend's data folder; empty for PostgreSQL.
    QString dataDir() const;

    // The stored board and replacing it, through board/admin.php with the deployment's settings.
    QByteArray board() const;
    bool setBoard(const QByteArray &bytes);
    // Every entry ever posted (admin.php export --all).
    QByteArray everything() const;
    // Makes the users exactly these (name, password), through admin.php user add and remove.
    bool setUsers(const QList<QPair<QByteArray, QByteArray>> &users);

    // The process groups of the servers the script started (each server runs in one).
    QList<qint64> serverGroups() const;
    // The pid of the server the script started as `name` ("started NAME (pid N)"), the last
    // time it started it (the cluster starts a server again when it ends); 0: none.
    qint64 serverPid(const QString &name) const;
    // The cluster's hosts: lb, web1, web2, db1, db2; their network namespace and address.
    QStringList hosts() const { return hostNetns_.keys(); }
    QString hostNetns(const QString &host) const { return hostNetns_.value(host); }
    QByteArray hostAddress(const QString &host) const { return hostAddress_.value(host); }
    // Waits up to ms for the script to end by itself: its exit code, or -1 if it has not
    // (or it crashed).
    int waitForEnd(int ms);

    // What the script and its servers printed (the web servers' access logs among it).
    QByteArray log() const;

private:
    QByteArray admin(const QStringList &args, const QByteArray &input, bool *ok) const;

    QString server_;
    DeploymentOptions options_;
    QTemporaryDir dir_;
    QProcess script_;
    QByteArray baseUrl_;
    QList<QByteArray> nodeUrls_;
    QSet<QByteArray> users_;
    QString settingName_;
    QString settingValue_;
    QString adminNetns_;
    QMap<QString, QString> hostNetns_;
    QMap<QString, QByteArray> hostAddress_;
    bool stopRequested_ = false;
    bool waited_ = false;
    bool started_ = false;
};
