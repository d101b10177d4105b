// The base URL as shown: a password never shows, nothing else changes, and masking twice is
// masking once.
#include "server/baseurl.h"

#include <QUrl>

#include <cstdint>
#include <cstdlib>

using namespace brevio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray url(reinterpret_cast<const char *>(data), qsizetype(size));
    const QByteArray shown = maskedUrl(url);
    if (maskedUrl(shown) != shown)
        std::abort();

    // A URL built with a password from the input: the password is never shown, the rest is.
    const QByteArray password = url.isEmpty() ? QByteArray("pw") : url.toPercentEncoding();
    const QByteArray withPassword = "http://ann:" + password + "@host.example/board/";
    const QByteArray masked = maskedUrl(withPassword);
    if (masked != "http://ann:***@host.example/board/")
        std::abort();

    // Without user information in front of the host nothing is hidden.
    const QByteArray plain = "http://host.example/" + url.toPercentEncoding("/");
    if (maskedUrl(plain) != plain)
        std::abort();
    return 0;
}
