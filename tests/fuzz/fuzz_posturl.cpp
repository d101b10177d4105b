// The post request: the query encoding escapes exactly its bytes, and the URL that goes on the
// wire is a valid request target from which the server decodes the very name and message.
#include "server/encoding.h"
#include "server/posturl.h"

#include <QUrlQuery>

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace brevio;

namespace {

constexpr char Escaped[] = " \"!#$%&'()*+,/:;=?@[]";

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// What PHP does with a query value: "%XX" becomes the byte; "+" a space.
QByteArray phpDecode(const QByteArray &value)
{
    QByteArray out;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size() && isHex(value[i + 1]) && isHex(value[i + 2])) {
            out.append(char(QByteArray::fromHex(value.mid(i + 1, 2))[0]));
            i += 2;
        } else if (value[i] == '+') {
            out.append(' ');
        } else {
            out.append(value[i]);
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));

    // None of the 21 bytes stands unescaped; every "%" starts an escape; decoding gives the input.
    const QByteArray encoded = EncodeQueryText(input);
    for (qsizetype i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '%') {
            if (i + 2 >= encoded.size() || !isHex(encoded[i + 1]) || !isHex(encoded[i + 2]))
                std::abort();
            i += 2;
        } else if (c != '\0' && std::strchr(Escaped, c)) {
            std::abort();
        }
    }
    if (QByteArray::fromPercentEncoding(encoded) != input)
        std::abort();

    // Name and message from the input; the URL is safe to send and carries them intact.
    const qsizetype cut = input.indexOf('\xFF') >= 0 ? input.indexOf('\xFF') : input.size() / 3;
    const QByteArray name = input.left(cut), message = input.mid(cut + 1);
    const QByteArray url = buildPostUrl("http://127.0.0.1:8040/board/", "12:34:56", name, message);
    if (!isWireSafe(url))
        std::abort();
    for (const char c : url)
        if (uchar(c) <= 0x20 || uchar(c) >= 0x7F)
            std::abort();
    const qsizetype query = url.indexOf('?');
    if (query < 0 || url.indexOf('#') >= 0)
        std::abort();
    QByteArray gotName, gotText;
    int fields = 0;
    for (const QByteArray &pair : url.mid(query + 1).split('&')) {
        ++fields;
        if (pair.startsWith("name="))
            gotName = phpDecode(pair.mid(5));
        else if (pair.startsWith("text="))
            gotText = phpDecode(pair.mid(5));
    }
    if (fields != 2 || gotName != "(12:34:56) " + name || gotText != message)
        std::abort();
    return 0;
}
