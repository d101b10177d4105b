#include "platform/memory.h"

#include <malloc.h>

namespace brevio {

void returnLargeBuffersPromptly()
{
    // Without a fixed threshold glibc raises it after the first large buffer is freed and
    // serves the next ones from the heap, which a program running all day then never gives
    // back.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void giveFreedMemoryBack()
{
    malloc_trim(0);
}

} // namespace brevio
