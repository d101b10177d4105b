// A compressed board as the client reads it off the wire: in whatever pieces it arrives it
// decodes alike and never past its limit; only a stream that ends whole is a body, so a cut
// is always caught; what a whole stream decodes to survives compressing again. The input also
// serves as a Content-Encoding value.
#include "gzip.h"
#include "server/gzipbody.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

using namespace brevio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the limit (1 KiB to 2 MiB) and how the stream is cut into pieces.
    const uint8_t control = data[0];
    const QByteArray stream(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const qint64 limit = qint64(1) << (10 + control % 12);
    const qsizetype piece = 1 + (control >> 4) * 97;

    const auto whole = gunzip(stream, limit);
    GzipDecoder decoder(limit);
    QByteArray out;
    for (qsizetype at = 0; at < stream.size(); at += piece)
        if (!decoder.feed(QByteArrayView(stream).sliced(at, std::min(piece, stream.size() - at)),
                          out))
            break;
    if (out.size() > limit)
        std::abort();
    if (decoder.ended() != whole.has_value() || (whole && out != *whole))
        std::abort();

    if (whole) {
        // A stream cut anywhere is whole only where one member ends and the next begins, and
        // then both halves are whole streams of their own.
        const qsizetype cut = stream.isEmpty() ? 0 : qsizetype(control) * 7919 % stream.size();
        if (const auto head = gunzip(QByteArrayView(stream).first(cut), limit)) {
            const auto tail = gunzip(QByteArrayView(stream).sliced(cut), limit);
            if (!tail || *head + *tail != *whole)
                std::abort();
        }
        if (gunzip(gzipped(*whole), limit) != whole)
            std::abort();
    }

    // Content-Encoding: case and identity make no difference.
    const BodyCoding coding = bodyCoding(stream);
    if (bodyCoding(stream.toUpper()) != coding || bodyCoding("identity, " + stream) != coding)
        std::abort();
    return 0;
}
