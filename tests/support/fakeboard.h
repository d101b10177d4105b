#pragma once

#include "gzip.h"
#include "scriptedserver.h"

#include <mutex>

// A board on the scripted server whose answer a test changes between polls: the text of
// pager.txt, a body that is not UTF-8, an answer of any status and headers (an error page, a
// captive portal's), or a server that closes without answering. Compressed,
// it answers a client that asks for gzip with a gzip body.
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
                          c.send(ScriptedServer::response(status_, body_, headers_));
                          return;
                      }
                      if (!etag_.isEmpty() && r.header("If-None-Match") == etag_) {
                          c.send("HTTP/1.1 304 Not Modified\r\nETag: " + etag_ + "\r\n\r\n");
                          return;
                      }
                      const bool gzip = compressed_ && r.header("Accept-Encoding") == "gzip";
                      QByteArray headers = gzip ? "Content-Encoding: gzip\r\n" : "";
                      if (!etag_.isEmpty())
                          headers += "ETag: " + etag_ + "\r\n";
                      c.send(ScriptedServer::response(200, gzip ? gzipped(body_) : body_, headers));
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
    // An answer of the server's own, `headers` each ended by CR LF.
    void setStatus(int status, const QByteArray &body, const QByteArray &headers = {})
    {
        std::lock_guard lock(mutex_);
        mode_ = Mode::Status;
        status_ = status;
        body_ = body;
        headers_ = headers;
    }
    void setCompressed(bool compressed)
    {
        std::lock_guard lock(mutex_);
        compressed_ = compressed;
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
    QByteArray headers_;
    bool compressed_ = false;
};
