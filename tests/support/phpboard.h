#pragma once

#include <QByteArray>
#include <QProcess>
#include <QTemporaryDir>

// The real board (board/pager.php behind PHP's built-in server) on a free port of 127.0.0.1
// (or the one given), with its data in a temporary folder. The server and its workers run in a process group of
// their own, which is ended as a whole.
class PhpBoard
{
public:
    explicit PhpBoard(int workers = 4, int cap = -1, quint16 port = 0);
    ~PhpBoard();
    PhpBoard(const PhpBoard &) = delete;
    PhpBoard &operator=(const PhpBoard &) = delete;

    bool started() const { return started_; }
    QByteArray baseUrl() const;
    QByteArray board() const; // the bytes of pager.txt
    void setBoard(const QByteArray &bytes);
    QString dataDir() const { return data_.path(); }
    // What the server logged so far (one line per request).
    QByteArray log() const;

private:
    QTemporaryDir data_;
    QProcess server_;
    quint16 port_ = 0;
    bool started_ = false;
};
