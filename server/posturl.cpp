/*
 * Joins the base URL, left unescaped, to a file name and, for a post, its query.
 */
#include "server/posturl.h"

#include "server/encoding.h"

namespace brevio {

QByteArray buildPostUrl(const QByteArray &baseUrl, const QString &stamp, const QByteArray &userName,
                        const QByteArray &message)
{
    const QByteArray query = "pager.php?name=(" + stamp.toUtf8() + ")%20" +
                             EncodeQueryText(userName) + "&text=" + EncodeQueryText(message);
    // A "&" in a name is already "%26" here, and this pass keeps "%", so nothing is escaped twice.
    return baseUrl + encodeForWire(query);
}

QByteArray boardUrl(const QByteArray &baseUrl)
{
    return baseUrl + "pager.txt";
}

} // namespace brevio
