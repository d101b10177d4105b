#pragma once

#include "server/httpget.h"

#include <QObject>

#include <functional>
#include <memory>
#include <thread>

namespace brevio {

// Runs one HttpTransfer at a time on a worker thread and hands its response back on the
// thread that owns this object, so the window never waits for the network and all state
// changes stay on the user-interface thread. Destroying it cancels the transfer under way.
class HttpClient : public QObject
{
    Q_OBJECT
public:
    using Done = std::function<void(const HttpResponse &)>;

    explicit HttpClient(QObject *parent = nullptr);
    ~HttpClient() override;

    bool busy() const { return transfer_ != nullptr; }
    // Must not be called while busy().
    void get(HttpRequest request, Done done);
    // Ends the transfer under way; its callback never runs.
    void cancel();

private:
    void finish(quint64 id, const HttpResponse &response);

    std::unique_ptr<HttpTransfer> transfer_;
    std::thread worker_;
    Done done_;
    quint64 id_ = 0;
};

} // namespace brevio
