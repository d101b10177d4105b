#pragma once

namespace brevio {

// Asks the C library to give the memory of large, short-lived buffers back to the system when
// they are freed: a board arrives as a few large buffers that live for one refresh, in a
// program that runs for weeks. Nothing where the allocator already does so.
void returnLargeBuffersPromptly();

// Gives the pages that freed small blocks leave behind back to the system, after a large
// structure of many small blocks was freed; an allocator may otherwise keep them for the rest
// of the day.
void giveFreedMemoryBack();

} // namespace brevio
