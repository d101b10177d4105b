#include "platform/trayimages.h"

namespace brevio {

QIcon trayImagesFor(const QIcon &drawn)
{
    return drawn;
}

} // namespace brevio
