#pragma once

#include "scriptedserver.h"

#include <mutex>

// A board on the scripted server whose answer a test changes between polls: the text of
// pager.txt, a body that is not UTF-8, or a server that closes without answering.
class FakeBoard
{
public:
    enum class Mode
    {
        Serve,
        Down,
        Status
    };

    FakeBoard()
    {
        server.on("/pager.txt",
                  [this](ScriptedServer::Connection &c, const ScriptedServer::Request &r) {
                      std::lock_guard lock(mutex_);
                      if (mode_ == Mode::Down)
                          return;
                      if (mode_ == Mode::Status) {
                          c.send(ScriptedServer::response(status_, body_));
                          return;
                      }
                      if (!etag_.isEmpty() && r.header("If-None-Match") == etag_) {
                          c.send("HTTP/1.1 304 Not Modified\r\nETag: " + etag_ + "\r\n\r\n");
                          return;
                      }
                      c.send(ScriptedServer::response(
                          200, body_, etag_.isEmpty() ? QByteArray() : "ETag: " + etag_ + "\r\n"));
                  });
        server.on("/pager.php",
                  [this](ScriptedServer::Connection &c, const ScriptedServer::Request &) {
                      std::lock_guard lock(mutex_);
                      if (mode_ == Mode::Down)
                          return;
                      c.send(ScriptedServer::response(200, "posted\r\n"));
                  });
    }

    void set(const QByteArray &body, const QByteArray &etag = {})
    {
        std::lock_guard lock(mutex_);
        mode_ = Mode::Serve;
        body_ = body;
        etag_ = etag;
    }
    void setStatus(int status, const QByteArray &body)
    {
        std::lock_guard lock(mutex_);
        mode_ = Mode::Status;
        status_ = status;
        body_ = body;
    }
    void down()
    {
        std::lock_guard lock(mutex_);
        mode_ = Mode::Down;
    }

    // "n" lines "line 1" (newest) .. "line n", CR LF ended.
    static QByteArray lines(int n, const QByteArray &prefix = "line ")
    {
        QByteArray b;
        for (int i = 1; i <= n; ++i)
            b += prefix + QByteArray::number(i) + "\r\n";
        return b;
    }

    ScriptedServer server;

private:
    std::mutex mutex_;
    Mode mode_ = Mode::Serve;
    int status_ = 200;
    QByteArray body_;
    QByteArray etag_;
};
