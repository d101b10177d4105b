#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

// One deployment of the board as users start it, `scripts/board --server NAME`, on free ports
// of 127.0.0.1 with its data in a temporary folder: builtin, nginx, apache or pgsql2 (two
// nodes behind a load balancer, sharing a PostgreSQL cluster). Ended by a TERM, which the
// script turns into stopping everything it started.
class Deployment
{
public:
    // `data` is where the board is kept (a temporary folder when not given); `port` the base
    // URL's (a free one when 0), so a board stopped can be started again where clients look.
    explicit Deployment(const QString &server, int cap = -1, const QString &data = {},
                        quint16 port = 0);
    ~Deployment();
    // Sends the TERM users send with Ctrl-C and waits for the script to end; false if it did not.
    bool stop();
    Deployment(const Deployment &) = delete;
    Deployment &operator=(const Deployment &) = delete;

    // Whether the packages it needs are installed (scripts/test installs them).
    static bool available(const QString &server, QString *missing = nullptr);

    bool started() const { return started_; }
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

    // The process groups of the servers the script started (each server runs in one).
    QList<qint64> serverGroups() const;

    // What the script and its servers printed (the web servers' access logs among it).
    QByteArray log() const;

private:
    QByteArray admin(const QString &command, const QByteArray &input, bool *ok) const;

    QString server_;
    int cap_;
    QTemporaryDir dir_;
    QProcess script_;
    QByteArray baseUrl_;
    QList<QByteArray> nodeUrls_;
    QString settingName_;
    QString settingValue_;
    bool started_ = false;
};
