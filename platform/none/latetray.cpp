/*
 * Provides no tray probe: the factory returns null, which callers must expect.
 */
#include "platform/latetray.h"

namespace brevio {

std::unique_ptr<LateTrayProbe> makeLateTrayProbe()
{
    return nullptr;
}

} // namespace brevio
