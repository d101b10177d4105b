// The settings reader on any bytes: it either parses or throws its own error, never reads past a
// Ctrl-Z, and what the writer writes reads back the same.
#include "settings/settingsfile.h"

#include <cstdint>
#include <cstdlib>
#include <optional>

using namespace brevio;

namespace {

std::optional<Settings> parsed(const QByteArray &bytes)
{
    try {
        return parseSettings(bytes);
    } catch (const IoError &) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<Settings> whole = parsed(bytes);

    // Ctrl-Z ends the file: whatever follows it cannot change what is read.
    if (const qsizetype eof = bytes.indexOf('\x1A'); eof >= 0) {
        if (parsed(bytes.left(eof)) != whole)
            std::abort();
        if (parsed(bytes.left(eof + 1) + "garbage\r\n12\r\n") != whole)
            std::abort();
    }

    // Whatever was read is written back and read again unchanged (the writer keeps a name and
    // a URL to one line each).
    if (whole) {
        const Settings again = parseSettings(formatSettings(*whole));
        if (again != *whole)
            std::abort();
    }

    // Any name and URL, split from the input, survive a write and a read, apart from the bytes
    // a line cannot hold, which the writer turns into spaces.
    const qsizetype cut = bytes.size() / 2;
    Settings s{bytes.left(cut), bytes.mid(cut), qint32(size * 2654435761u)};
    const Settings back = parseSettings(formatSettings(s));
    for (QByteArray *field : {&s.userName, &s.serverUrl})
        for (char &c : *field)
            if (c == '\r' || c == '\n' || c == '\x1A')
                c = ' ';
    if (back != s)
        std::abort();
    return 0;
}
