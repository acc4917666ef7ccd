// Allocator settings for a server whose requests are mostly tiny but may
// carry bodies of tens of megabytes.
//
// Fresh memory is dear: every page a process touches for the first time
// costs a page fault, and on virtual machines such a fault can take longer
// than decoding the page's worth of image. So large buffers are reused from
// the heap while requests keep coming, and the heap is handed back to the
// system once the server has been quiet for a moment.
#pragma once

#include <chrono>

namespace server {

// TuneAllocator keeps buffers of up to 32 MiB (the largest body) on the
// heap, where a freed block is reused by the next request, and stops the
// heap from shrinking on its own between requests. Idempotent; a no-op
// where the C library has no such setting.
void TuneAllocator();

// How long the server must be quiet before its free memory goes back.
inline constexpr std::chrono::milliseconds kReleaseAfterQuiet{300};

// ReleaseMemorySoon hands the heap's free memory back to the system once
// kReleaseAfterQuiet has passed without another call. Cheap; call it when
// a request is done.
void ReleaseMemorySoon();

}  // namespace server
