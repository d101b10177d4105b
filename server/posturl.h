#pragma once

#include <QByteArray>
#include <QString>

namespace brevio {

// base + "pager.php?name=(" + stamp + ")%20" + name + "&text=" + message, with name and
// message through EncodeQueryText, and everything after the base made safe for the wire.
QByteArray buildPostUrl(const QByteArray &baseUrl, const QString &stamp, const QByteArray &userName,
                        const QByteArray &message);

QByteArray boardUrl(const QByteArray &baseUrl);

} // namespace brevio
