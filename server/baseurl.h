#pragma once

#include <QByteArray>

namespace brevio {

// The base URL as it may be shown: a password in front of the host becomes "***".
// "http://ann:secret@host/dir/" -> "http://ann:***@host/dir/". Requests and the settings file
// keep the real URL.
QByteArray maskedUrl(const QByteArray &url);

} // namespace brevio
