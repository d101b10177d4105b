/*
 * Both encoders run the same byte loop over a 256-entry table built at compile time and differ
 * only in which bytes the table marks. The wire check reads the wire encoder's own table, so it
 * accepts whatever that encoder returns.
 */
#include "server/encoding.h"

#include <array>

namespace brevio {

namespace {

constexpr char Hex[] = "0123456789ABCDEF";

constexpr std::array<bool, 256> makeTable(const char *bytes)
{
    std::array<bool, 256> t{};
    for (const char *p = bytes; *p; ++p)
        t[static_cast<unsigned char>(*p)] = true;
    return t;
}

constexpr auto QueryEscaped = makeTable(" !\"#$%&'()*+,/:;=?@[]");

constexpr std::array<bool, 256> makeWireTable()
{
    auto t = makeTable("\"<>\\^`{|}");
    for (int b = 0; b <= 0x20; ++b)
        t[b] = true;
    for (int b = 0x7F; b < 256; ++b)
        t[b] = true;
    return t;
}

constexpr auto WireEscaped = makeWireTable();

QByteArray escape(const QByteArray &in, const std::array<bool, 256> &escaped)
{
    QByteArray out;
    out.reserve(in.size());
    for (char ch : in) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would index before the
        // table without this cast.
        const auto b = static_cast<unsigned char>(ch);
        if (escaped[b]) {
            out.append('%');
            // High half first: "&" is 0x26, so 2 and 6 give "%26".
            out.append(Hex[b >> 4]);
            out.append(Hex[b & 0xF]);
        } else {
            out.append(ch);
        }
    }
    return out;
}

} // namespace

QByteArray EncodeQueryText(const QByteArray &text)
{
    return escape(text, QueryEscaped);
}

QByteArray encodeForWire(const QByteArray &url)
{
    return escape(url, WireEscaped);
}

bool isWireSafe(const QByteArray &url)
{
    for (char ch : url)
        if (WireEscaped[static_cast<unsigned char>(ch)])
            return false;
    return true;
}

} // namespace brevio
