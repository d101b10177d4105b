#pragma once

#include <QByteArray>

namespace brevio {

// Escapes the 21 bytes that would change the meaning of a query value (space, the quotes,
// "!#$%&'()*+,/:;=?@[]") as "%XX"; every other byte passes through, so non-ASCII UTF-8
// travels as it is.
QByteArray EncodeQueryText(const QByteArray &text);

// Percent-encodes every byte that may not stand in a request target (control bytes, space,
// bytes from 0x7F up, and "\"<>\\^`{|}"), leaving all else, "%" included, as it is. Applied to
// what user text adds to a URL so no name or message can split or extend the request line.
QByteArray encodeForWire(const QByteArray &url);

// True when every byte of `url` may stand in a request target as it is.
bool isWireSafe(const QByteArray &url);

} // namespace brevio
