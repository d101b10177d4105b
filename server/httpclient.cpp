#include "server/httpclient.h"

#include <QMetaObject>

namespace brevio {

HttpClient::HttpClient(QObject *parent) : QObject(parent)
{
}

HttpClient::~HttpClient()
{
    cancel();
}

void HttpClient::get(HttpRequest request, Done done)
{
    Q_ASSERT(!busy());
    if (worker_.joinable())
        worker_.join();
    transfer_ = std::make_unique<HttpTransfer>(std::move(request));
    done_ = std::move(done);
    const quint64 id = ++id_;
    HttpTransfer *transfer = transfer_.get();
    worker_ = std::thread([this, transfer, id] {
        HttpResponse response = transfer->run();
        // The queued call runs on this object's thread; cancel() joins this thread before the
        // object goes, and the id drops a response that belongs to a cancelled transfer.
        QMetaObject::invokeMethod(
            this, [this, id, response = std::move(response)] { finish(id, response); },
            Qt::QueuedConnection);
    });
}

void HttpClient::cancel()
{
    if (transfer_)
        transfer_->cancel();
    if (worker_.joinable())
        worker_.join();
    ++id_;
    transfer_.reset();
    done_ = nullptr;
}

void HttpClient::finish(quint64 id, const HttpResponse &response)
{
    if (id != id_)
        return;
    if (worker_.joinable())
        worker_.join();
    transfer_.reset();
    Done done = std::move(done_);
    done_ = nullptr;
    if (done)
        done(response);
}

} // namespace brevio
