#include "platform/endingsignals.h"

namespace brevio {

// The session's end reaches Qt's session management itself.
std::unique_ptr<QObject> watchEndingSignals(std::function<void()>)
{
    return nullptr;
}

} // namespace brevio
