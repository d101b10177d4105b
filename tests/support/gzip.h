#pragma once

#include <QByteArray>

#include <zlib.h>

// A gzip stream (RFC 1952, one member) of `times` copies of `chunk`. The second copy is
// compressed once, ending on a byte boundary, and repeated: every copy after the first finds
// the same bytes before it, so it decodes alike. A bomb of gigabytes costs milliseconds.
inline QByteArray gzipped(const QByteArray &chunk, qint64 times = 1)
{
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    auto compress = [&z](const QByteArray &in, int flush) {
        QByteArray out;
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.constData()));
        z.avail_in = uInt(in.size());
        char buffer[65536];
        do {
            z.next_out = reinterpret_cast<Bytef *>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            out.append(buffer, qsizetype(sizeof buffer - z.avail_out));
        } while (z.avail_out == 0);
        return out;
    };
    QByteArray stream;
    if (times <= 1) {
        stream = compress(times == 1 ? chunk : QByteArray(), Z_FINISH);
        deflateEnd(&z);
        return stream;
    }
    stream = compress(chunk, Z_SYNC_FLUSH);
    const QByteArray again = compress(chunk, Z_SYNC_FLUSH);
    deflateEnd(&z);
    for (qint64 i = 1; i < times; ++i)
        stream += again;
    // A last, empty stored block, then the checksum and length of the whole.
    stream += QByteArray("\x01\x00\x00\xff\xff", 5);
    const uLong one =
        crc32(0, reinterpret_cast<const Bytef *>(chunk.constData()), uInt(chunk.size()));
    uLong crc = 0, power = one;
    z_off_t powerLength = z_off_t(chunk.size());
    for (qint64 left = times; left > 0; left >>= 1) {
        if (left & 1)
            crc = crc32_combine(crc, power, powerLength);
        power = crc32_combine(power, power, powerLength);
        powerLength *= 2;
    }
    const quint32 length = quint32(quint64(chunk.size()) * quint64(times));
    for (const quint32 word : {quint32(crc), length})
        for (int shift = 0; shift < 32; shift += 8)
            stream += char((word >> shift) & 0xff);
    return stream;
}
