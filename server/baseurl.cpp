#include "server/baseurl.h"

namespace brevio {

QByteArray maskedUrl(const QByteArray &url)
{
    const qsizetype scheme = url.indexOf("://");
    const qsizetype start = scheme < 0 ? 0 : scheme + 3;
    qsizetype end = start;
    while (end < url.size() && url[end] != '/' && url[end] != '?' && url[end] != '#')
        ++end;
    if (end == start)
        return url;
    const qsizetype at = url.lastIndexOf('@', end - 1);
    if (at < start)
        return url;
    const qsizetype colon = url.indexOf(':', start);
    if (colon < 0 || colon > at)
        return url;
    return url.left(colon + 1) + "***" + url.mid(at);
}

} // namespace brevio
