#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <memory>
#include <optional>

namespace brevio {

// How a client that asked for gzip reads a body, by its Content-Encoding (all the response's
// values, joined by ","). Any other coding was not asked for: the body is not read at all
// rather than taken for text or undone by a decoder the client never offered.
enum class BodyCoding
{
    Identity,
    Gzip,
    Unreadable,
};
BodyCoding bodyCoding(QByteArrayView contentEncoding);

// Undoes the gzip coding (RFC 1952) of a body as it arrives, with a ceiling on what it
// decodes to, so a small body that expands without end is stopped at the limit. Only a
// stream whose every member ended, checksum and length verified, counts as whole: libcurl
// takes a gzip body cut short, or one without its trailer, for a complete one.
class GzipDecoder
{
public:
    enum class State
    {
        Reading, // more may follow
        Ended,   // every member so far is whole
        Broken,  // not gzip, or corrupt
        TooLarge // would decode past the limit
    };

    explicit GzipDecoder(qint64 limit);
    ~GzipDecoder();
    GzipDecoder(const GzipDecoder &) = delete;
    GzipDecoder &operator=(const GzipDecoder &) = delete;

    // Appends what `bytes` decode to onto `out`, never taking `out` past the limit. False once
    // the stream is broken or too large; nothing more is decoded then.
    bool feed(QByteArrayView bytes, QByteArray &out);
    State state() const { return state_; }
    bool ended() const { return state_ == State::Ended; }

private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
    qint64 limit_;
    State state_ = State::Reading;
};

// The whole of `compressed` decoded, or nothing when it is not a whole gzip stream or would
// decode past `limit`.
std::optional<QByteArray> gunzip(QByteArrayView compressed, qint64 limit);

} // namespace brevio
