// Allocator settings for a server whose requests are mostly tiny but may
// carry bodies of tens of megabytes.
#pragma once

namespace server {

// TuneAllocator makes large buffers (request bodies, image data) come from
// and go back to the system on their own, so that memory returns after a
// large request instead of staying with the process. Idempotent; a no-op
// where the C library has no such setting.
void TuneAllocator();

}  // namespace server
