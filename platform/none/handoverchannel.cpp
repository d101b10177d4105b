#include "platform/handoverchannel.h"

namespace brevio {

// Every tray that comes is taken up by Qt itself, so nothing ever restarts in place.
void restartInPlaceWith(const std::vector<std::string> &, const QByteArray &) {}

std::optional<QByteArray> takeHandedOverBytes()
{
    return std::nullopt;
}

} // namespace brevio
