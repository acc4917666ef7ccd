/*
 * Finds printers that accept raw data on port 9100 by running an mDNS browse and a sweep of local
 * /24 subnets on two threads under one context with a time limit, then merging both lists by
 * address. The sweep probes hosts .1 to .254 of each local prefix, with at most
 * kSweepParallelProbes probe threads alive through Slots. The browse runs one task per service;
 * each task feeds a queue drained by its own collector thread. All system access goes through
 * DiscoveryEnv, so probing, interface listing and browser creation can be replaced.
 */
#include "internal/netprinter/discovery.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/ip.h"
#include "internal/base/text.h"
#include "internal/logx/logx.h"
#include "internal/netprinter/netprint.h"

namespace netprinter {

namespace {

printer::Printer networkPrinter(std::string name, const std::string& host, std::string language = "") {
  printer::Printer p;
  p.Name = std::move(name);
  p.Language = std::move(language);
  p.Kind = printer::Kind::Network;
  p.Port = fmt::format("{}:{}", host, kPrinterPort);
  p.Address = p.Port;
  p.Status = "ready";
  return p;
}

// Slots bounds the probes in flight.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  // Take blocks while no slot is free; each Take must be matched by one Give, or the sweep stalls
  // once every slot is held.
  void Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void Give() {
    std::lock_guard lock(mu_);
    ++free_;
    // Every waiter wakes, but the predicate lets only as many through as there are free slots.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

}  // namespace

DiscoveryEnv DiscoveryEnv::System() {
  return {
      [](const std::string& address, std::chrono::milliseconds timeout) { return Probe(address, timeout); },
      [] { return netif::List(); },
      [] { return mdns::Browser::Create(); },
  };
}

// Returns the first answer address that is 4 bytes or an IPv4-mapped 16-byte address, as a dotted
// quad; other IPv6 addresses are skipped, and "" (no usable address) makes mdnsBrowse drop the
// entry.
std::string firstIPv4(const mdns::Entry& entry) {
  for (const auto& ip : entry.ipv4) {
    const auto* b = reinterpret_cast<const uint8_t*>(ip.data());
    std::array<uint8_t, 4> v4;
    if (ip.size() == 4) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
    if (ip.size() == 16 && base::MappedIPv4(b, v4)) return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
  }
  return "";
}

std::string languageHint(const std::vector<std::string>& txt) {
  // Words, not substrings: "EPL" inside "TEMPLATE" names nothing.
  auto fromWords = [](std::string_view value) -> std::string {
    std::string text = base::ToLowerASCII(value);
    // Rewritten before splitting, since the slash would otherwise cut it into the words "esc" and
    // "pos".
    for (size_t at; (at = text.find("esc/pos")) != std::string::npos;) text.replace(at, 7, "escpos");
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && !std::isalnum(static_cast<unsigned char>(text[i]))) ++i;
      size_t start = i;
      while (i < text.size() && std::isalnum(static_cast<unsigned char>(text[i]))) ++i;
      std::string_view word = std::string_view(text).substr(start, i - start);
      if (word == "zpl" || word == "zpl2" || word == "zplii") return "zpl";
      if (word == "epl" || word == "epl2") return "epl";
      if (word == "tspl" || word == "tspl2") return "tspl";
      if (word == "cpcl") return "cpcl";
      if (word == "escpos") return "escpos";
    }
    return "";
  };
  // Key order is priority: with {"ty=Zebra ZPL", "pdl=application/vnd.epl"} the answer is "epl",
  // because pdl is read before ty whatever the order of txt.
  for (std::string_view key : {"pdl", "usb_cmd", "product", "ty"}) {
    for (const auto& entry : txt) {
      size_t eq = entry.find('=');
      // Keys match without regard to case, so "usb_CMD=..." counts as usb_cmd; strings without '='
      // are skipped.
      if (eq == std::string::npos || base::ToLowerASCII(std::string_view(entry).substr(0, eq)) != key) continue;
      if (auto language = fromWords(std::string_view(entry).substr(eq + 1)); !language.empty()) return language;
    }
  }
  return "";
}

std::vector<std::string> localSubnets(const DiscoveryEnv& env) {
  auto interfaces = env.interfaces();
  if (!interfaces) {
    logx::Logf("discovery: cannot list interfaces: {}", interfaces.error().message());
    return {};
  }
  std::vector<std::string> prefixes;
  for (const auto& i : *interfaces) {
    if (!i.up || i.loopback) continue;
    for (const auto& a : i.ipv4) {
      if (!a.hasMask || netif::MaskOnes(a.mask) < 24) continue;
      std::string prefix = fmt::format("{}.{}.{}", a.address[0], a.address[1], a.address[2]);
      if (std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) prefixes.push_back(prefix);
    }
  }
  logx::Logf("discovery: sweeping subnets {}", base::ListText(prefixes));
  return prefixes;
}

std::vector<printer::Printer> sweepSubnets(const base::Context::Ptr& ctx, const DiscoveryEnv& env) {
  auto prefixes = localSubnets(env);
  if (prefixes.empty()) return {};
  Slots slots(kSweepParallelProbes);
  std::mutex mu;
  std::vector<printer::Printer> found;
  // Every probe thread is joined before the sweep returns: a thread still
  // tearing down after its last step must not outlive the sweep's state
  // (nor, in a short-lived process, race the process's exit).
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::deque<Running> probes;
  // Joins every remaining probe before returning found, so no thread still writes to found, slots
  // or mu after the sweep's frame ends.
  auto finish = [&] {
    for (auto& p : probes) p.thread.join();
    return found;
  };
  for (const auto& prefix : prefixes) {
    for (int n = 1; n <= 254; ++n) {
      if (ctx->Done()) return finish();
      std::string host = fmt::format("{}.{}", prefix, n);
      // Blocks here once kSweepParallelProbes probes are running, until one of them gives its slot
      // back.
      slots.Take();
      // The wait for a free slot may outlast the run: look again, so that
      // no probe starts after the run has ended.
      if (ctx->Done()) {
        // No thread will start to give this slot back, so it is returned here.
        slots.Give();
        return finish();
      }
      // Reap the oldest probes that have finished, without waiting for any.
      while (!probes.empty() && probes.front().done->load()) {
        probes.front().thread.join();
        probes.pop_front();
      }
      // A probe does not watch the context: it runs to its own time limit.
      auto done = std::make_shared<std::atomic<bool>>(false);
      // slots, mu and found are taken by reference, which holds because finish joins the thread
      // before they go out of scope; host, done and the probe function are copied in.
      probes.push_back({std::thread([&slots, &mu, &found, host, done, probe = env.probe] {
                          if (probe(fmt::format("{}:{}", host, kPrinterPort), kProbeTimeout)) {
                            std::lock_guard lock(mu);
                            found.push_back(networkPrinter(host, host));
                          }
                          // done is set before the slot is given back, so the loop that wakes from
                          // Take can already reap this probe.
                          done->store(true);
                          slots.Give();
                        }),
                        done});
    }
  }
  return finish();
}

// Each task keeps its browser alive until the context ends. Collectors take copies of the shared
// mu, found and queue pointers.
std::vector<printer::Printer> mdnsBrowse(const base::Context::Ptr& ctx, const DiscoveryEnv& env) {
  auto mu = std::make_shared<std::mutex>();
  auto found = std::make_shared<std::vector<printer::Printer>>();
  std::vector<std::thread> tasks;
  std::vector<std::thread> collectors;
  std::mutex collectorsMu;
  for (const auto& service : kBrowsedServices) {
    tasks.emplace_back([&, service] {
      auto browser = env.newBrowser();
      if (!browser) {
        logx::Logf("discovery: mDNS resolver unavailable for {}: {}", service, browser.error().message());
        return;
      }
      auto queue = std::make_shared<mdns::EntryQueue>(32);
      {
        // Tasks run concurrently, so adding to collectors needs its own lock.
        std::lock_guard lock(collectorsMu);
        collectors.emplace_back([queue, mu, found] {
          while (auto entry = queue->Pop()) {
            std::string address = firstIPv4(*entry);
            // Entries with no usable IPv4 address are dropped; a blank instance name falls back to
            // the address.
            if (address.empty()) continue;
            std::string name(base::TrimSpace(entry->instance));
            if (name.empty()) name = address;
            std::lock_guard lock(*mu);
            found->push_back(networkPrinter(name, address, languageHint(entry->txt)));
          }
        });
      }
      if (auto s = (*browser)->Browse(ctx, service, "local.", queue); !s) {
        logx::Logf("discovery: mDNS browse {} failed: {}", service, s.error().message());
        // Closing the queue ends this service's collector even though no browse is running.
        queue->Close();
      }
      // Keeps the task, and so its browser, alive until the context ends.
      while (!ctx->WaitFor(std::chrono::seconds(1))) {
      }
    });
  }
  // Tasks are joined before collectors, so every collector thread has been created before any is
  // joined.
  for (auto& t : tasks) t.join();
  // The run has ended: each browser closes its queue within one wait of its
  // transport, which ends its collector.
  for (auto& c : collectors) c.join();
  std::lock_guard lock(*mu);
  return *found;
}

std::vector<printer::Printer> DiscoverNetworkPrinters(const base::Context::Ptr& parent, std::chrono::milliseconds limit,
                                             const DiscoveryEnv& env) {
  auto ctx = base::Context::WithTimeout(parent, limit);
  std::mutex mu;
  std::map<std::string, printer::Printer> table;  // ordered by address, compared as bytes
  auto add = [&](const std::vector<printer::Printer>& list, bool fromMdns) {
    std::lock_guard lock(mu);
    for (const auto& p : list) {
      auto it = table.find(p.Address);
      if (it == table.end()) {
        table.emplace(p.Address, p);
      } else if (fromMdns) {
        if (!p.Name.empty()) it->second.Name = p.Name;
        if (!p.Language.empty()) it->second.Language = p.Language;
      }
    }
  };
  std::thread browsing([&] { add(mdnsBrowse(ctx, env), true); });
  std::thread sweeping([&] { add(sweepSubnets(ctx, env), false); });
  browsing.join();
  sweeping.join();
  std::vector<printer::Printer> result;
  result.reserve(table.size());
  for (auto& [address, p] : table) result.push_back(std::move(p));
  logx::Logf("discovery: {} network printer(s) found", result.size());
  // Ends the derived context now rather than leaving it to its timer.
  ctx->Cancel();
  return result;
}

}  // namespace netprinter
