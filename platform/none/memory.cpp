#include "platform/memory.h"

namespace brevio {

// The allocator gives large blocks back by itself.
void returnLargeBuffersPromptly() {}

void giveFreedMemoryBack() {}

} // namespace brevio
