/*
 * Keeps the last network discovery for up to 60 seconds behind one mutex, and runs discover_ only
 * when the result is missing, stale or invalidated.
 */
#include "internal/printing/discovery_cache.h"

#include "internal/netprinter/discovery.h"

namespace printing {

discoveryCache::discoveryCache(DiscoverFunc discover, std::function<Clock::time_point()> now)
    : discover_(std::move(discover)), now_(std::move(now)) {}

std::vector<printer::Printer> discoveryCache::get(const base::Context::Ptr& ctx, bool enabled) {
  if (!enabled) return {};
  std::lock_guard lock(mu_);
  // For a discovery at 0 s, a call at 59 s reuses the list and a call at 60 s rediscovers.
  // invalidate clears only the time, which is enough to force a new discovery.
  if (result_ && discoveredAt_ && now_() - *discoveredAt_ < kMaxAge) return *result_;
  result_ = discover_(ctx, kTimeLimit);
  discoveredAt_ = now_();
  return *result_;
}

void discoveryCache::invalidate() {
  std::lock_guard lock(mu_);
  discoveredAt_.reset();
}

discoveryCache& Discovery() {
  static discoveryCache cache([](const base::Context::Ptr& ctx, std::chrono::milliseconds limit) {
    return netprinter::DiscoverNetworkPrinters(ctx, limit);
  });
  return cache;
}

}  // namespace printing
