// Allocator settings for a program whose requests are mostly tiny but may
// carry bodies of tens of megabytes.
//
// Fresh memory is dear: every page a process touches for the first time
// costs a page fault, and on virtual machines such a fault can take longer
// than decoding the page's worth of image. So large buffers are reused from
// the heap while requests keep coming, and the heap is handed back to the
// system once the program has been quiet for a moment.
//
// The settings hold for the whole process, so they are the program's to
// make: main tunes the allocator, and each HTTP server it makes calls
// ReleaseMemorySoon when a request is done (HttpServer::SetRequestDone).
#pragma once

#include <chrono>

namespace agent {

// TuneAllocator keeps buffers of up to 32 MiB (the largest body) on the
// heap, where a freed block is reused by the next request, and stops the
// heap from shrinking on its own between requests. Call it first thing in
// main, before other threads start. Idempotent; a no-op where the C library
// has no such setting.
void TuneAllocator();

// How long the program must be quiet before its free memory goes back.
inline constexpr std::chrono::milliseconds kReleaseAfterQuiet{300};

// ReleaseMemorySoon hands the heap's free memory back to the system once
// kReleaseAfterQuiet has passed without another call. Cheap; call it when
// a request is done.
void ReleaseMemorySoon();

}  // namespace agent
