// The one process-wide cache of the last discovery result. Its lock is held
// for a whole lookup, a discovery included, so at most one discovery runs at
// a time and callers that arrive meanwhile get its fresh result.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/context.h"
#include "internal/printer/printer.h"

namespace printing {

class discoveryCache {
 public:
  using Clock = std::chrono::steady_clock;
  using DiscoverFunc =
      std::function<std::vector<printer::Printer>(const base::Context::Ptr&, std::chrono::milliseconds)>;

  static constexpr std::chrono::seconds kMaxAge{60};
  static constexpr std::chrono::milliseconds kTimeLimit{4000};

  explicit discoveryCache(DiscoverFunc discover, std::function<Clock::time_point()> now = Clock::now);

  // get returns the cached result while it is younger than 60 s, else runs
  // a discovery under ctx. With enabled false it returns nothing at once.
  std::vector<printer::Printer> get(const base::Context::Ptr& ctx, bool enabled);
  // invalidate makes the next get run a fresh discovery (it waits for a
  // discovery in progress).
  void invalidate();

 private:
  DiscoverFunc discover_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::optional<std::vector<printer::Printer>> result_;
  std::optional<Clock::time_point> discoveredAt_;
};

// Discovery is the agent's cache, running DiscoverNetworkPrinters.
discoveryCache& Discovery();

}  // namespace printing
