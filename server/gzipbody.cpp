#include "server/gzipbody.h"

#include <zlib.h>

#include <algorithm>

namespace brevio {

BodyCoding bodyCoding(QByteArrayView contentEncoding)
{
    int gzip = 0;
    qsizetype from = 0;
    while (from <= contentEncoding.size()) {
        qsizetype comma = contentEncoding.indexOf(',', from);
        if (comma < 0)
            comma = contentEncoding.size();
        const QByteArrayView token = contentEncoding.sliced(from, comma - from).trimmed();
        from = comma + 1;
        if (token.isEmpty() || token.compare("identity", Qt::CaseInsensitive) == 0)
            continue;
        // "x-gzip" is the old name, which a client is told to take for gzip.
        if (token.compare("gzip", Qt::CaseInsensitive) == 0 ||
            token.compare("x-gzip", Qt::CaseInsensitive) == 0)
            ++gzip;
        else
            return BodyCoding::Unreadable;
    }
    // Gzip over gzip is allowed but nobody sends it; one layer is what was asked for.
    return gzip == 0 ? BodyCoding::Identity : gzip == 1 ? BodyCoding::Gzip : BodyCoding::Unreadable;
}

struct GzipDecoder::Stream
{
    z_stream z{};
    bool ready = false;
    ~Stream()
    {
        if (ready)
            inflateEnd(&z);
    }
};

GzipDecoder::GzipDecoder(qint64 limit) : stream_(std::make_unique<Stream>()), limit_(limit)
{
    // 16 + window bits: gzip only, header and trailer checked by zlib.
    stream_->ready = inflateInit2(&stream_->z, 16 + MAX_WBITS) == Z_OK;
    if (!stream_->ready)
        state_ = State::Broken;
}

GzipDecoder::~GzipDecoder() = default;

bool GzipDecoder::feed(QByteArrayView bytes, QByteArray &out)
{
    if (state_ == State::Broken || state_ == State::TooLarge)
        return false;
    auto fail = [this](State state) {
        state_ = state;
        return false;
    };
    z_stream &z = stream_->z;
    unsigned char buffer[16384];
    while (!bytes.isEmpty()) {
        const qsizetype slice = std::min<qsizetype>(bytes.size(), qsizetype(1) << 30);
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
        z.avail_in = uInt(slice);
        bytes = bytes.sliced(slice);
        for (;;) {
            if (state_ == State::Ended) {
                if (z.avail_in == 0)
                    break;
                // A gzip stream may hold several members, one after the other.
                if (inflateReset(&z) != Z_OK)
                    return fail(State::Broken);
                state_ = State::Reading;
            }
            z.next_out = buffer;
            z.avail_out = sizeof buffer;
            const int rc = inflate(&z, Z_NO_FLUSH);
            const qsizetype produced = qsizetype(sizeof buffer - z.avail_out);
            if (produced > limit_ - out.size())
                return fail(State::TooLarge);
            out.append(reinterpret_cast<const char *>(buffer), produced);
            if (rc == Z_STREAM_END) {
                state_ = State::Ended;
            } else if (rc == Z_OK) {
                // Output can only be waiting when it filled the buffer.
                if (z.avail_in == 0 && z.avail_out != 0)
                    break;
            } else if (rc == Z_BUF_ERROR && z.avail_in == 0) {
                break; // needs the next bytes
            } else {
                return fail(State::Broken);
            }
        }
    }
    return true;
}

std::optional<QByteArray> gunzip(QByteArrayView compressed, qint64 limit)
{
    GzipDecoder decoder(limit);
    QByteArray out;
    if (!decoder.feed(compressed, out) || !decoder.ended())
        return std::nullopt;
    return out;
}

} // namespace brevio
