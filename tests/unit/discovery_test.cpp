/*
 * Tests network printer discovery against a DiscoveryEnv whose interface list, port probe and mDNS
 * browser are lambdas, so no socket is opened. The tests check which local subnets qualify for a
 * sweep. They check that the sweep bounds its concurrent probes and stops once its context ends.
 * They check that DiscoverNetworkPrinters merges sweep and mDNS results by address, and how a
 * printer language is read from announced TXT words. Last, under an injected clock, they check
 * that the discovery cache runs one discovery at a time and keeps its result for sixty seconds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/netprinter/discovery.h"
#include "internal/printing/discovery_cache.h"
#include "tests/unit/test_dir.h"

namespace {

using namespace std::chrono_literals;

// Builds an interface from address and prefix-length pairs; a negative length leaves hasMask
// false, which models an address reported without a mask.
netif::Interface iface(std::string name, bool up, bool loopback, std::vector<std::pair<std::array<uint8_t, 4>, int>> addrs) {
  netif::Interface i;
  i.name = std::move(name);
  i.up = up;
  i.loopback = loopback;
  for (auto& [a, bits] : addrs) {
    netif::IPv4Address v4;
    v4.address = a;
    // The guard turns a length of 0 into mask 0 instead of shifting by 32, which is undefined for
    // a 32-bit value; for 24, ~0 << 8 is 0xFFFFFF00, so the mask is 255.255.255.0.
    uint32_t m = bits <= 0 ? 0 : ~uint32_t{0} << (32 - bits);
    v4.mask = {uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)};
    v4.hasMask = bits >= 0;
    i.ipv4.push_back(v4);
  }
  return i;
}

// By default the probe finds nothing and newBrowser always fails, so only tests that swap in a
// browser see mDNS results.
netprinter::DiscoveryEnv env(std::vector<netif::Interface> interfaces,
                          std::function<bool(const std::string&)> probe = [](const std::string&) { return false; }) {
  netprinter::DiscoveryEnv e;
  e.interfaces = [interfaces] { return base::Result<std::vector<netif::Interface>>(interfaces); };
  e.probe = [probe](const std::string& a, std::chrono::milliseconds) { return probe(a); };
  e.newBrowser = [] { return base::Result<std::unique_ptr<mdns::Browser>>(base::Fail("no browser in this test")); };
  return e;
}

TEST(LocalSubnets, WhichInterfacesAndMasksQualify) {
  auto e = env({
      iface("lo", true, true, {{{127, 0, 0, 1}, 8}}),
      iface("eth0", true, false, {{{192, 168, 1, 57}, 24}, {{172, 16, 0, 2}, 16}}),
      iface("down", false, false, {{{10, 1, 1, 1}, 24}}),
      iface("vpn", true, false, {{{10, 8, 0, 6}, 32}, {{192, 168, 1, 99}, 25}}),
      iface("wifi", true, false, {{{10, 9, 9, 9}, -1}}),
  });
  EXPECT_EQ(netprinter::localSubnets(e), (std::vector<std::string>{"192.168.1", "10.8.0"}));
  auto broken = env({});
  broken.interfaces = [] { return base::Result<std::vector<netif::Interface>>(base::Fail("boom")); };
  // A failing interface list yields no subnets rather than an error.
  EXPECT_TRUE(netprinter::localSubnets(broken).empty());
  // A mask whose ones are not contiguous counts as -1.
  EXPECT_EQ(netif::MaskOnes({255, 255, 0, 255}), -1);
  EXPECT_EQ(netif::MaskOnes({255, 255, 255, 128}), 25);
}

TEST(SweepSubnets, BoundsProbesInFlightAndFindsListeners) {
  // most holds the highest number of probes seen running at once.
  std::atomic<int> inFlight{0}, most{0}, probes{0};
  auto e = env({iface("eth0", true, false, {{{10, 0, 0, 5}, 24}})}, [&](const std::string& a) {
    int now = ++inFlight;
    int seen = most;
    // Raises most to now unless another thread already stored a larger value; a failed exchange
    // reloads seen, so the loop ends.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    ++probes;
    // The sleep keeps probes alive long enough to overlap, so most can exceed 1.
    std::this_thread::sleep_for(5ms);
    --inFlight;
    return a == "10.0.0.7:9100" || a == "10.0.0.200:9100";
  });
  auto found = netprinter::sweepSubnets(base::Context::Background(), e);
  // A /24 gives hosts .1 through .254, the interface's own address included.
  EXPECT_EQ(probes, 254);
  EXPECT_LE(most, netprinter::kSweepParallelProbes);
  EXPECT_GT(most, 1);
  ASSERT_EQ(found.size(), 2u);
  for (const auto& p : found) {
    EXPECT_EQ(p.Kind, printer::Kind::Network);
    EXPECT_EQ(p.Status, "ready");
    // Each found printer carries its address with port 9100 as both Port and Address, and the bare
    // IP as Name.
    EXPECT_EQ(p.Port, p.Address);
    EXPECT_EQ(p.Name + ":9100", p.Address);
  }
}

TEST(SweepSubnets, StopsStartingProbesWhenTheContextEnds) {
  // The run ends while the 64th probe starts; probes last until then. The
  // sweep is then either before its next slot (and stops) or waiting for
  // one (and must not start a probe once it gets it): 64 probes either way.
  std::atomic<int> probes{0};
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Two /24 subnets offer 508 addresses, so stopping at the limit comes from the cancellation, not
  // from the end of the list.
  auto e = env({iface("eth0", true, false, {{{10, 0, 0, 5}, 24}, {{10, 0, 1, 5}, 24}})}, [&](const std::string&) {
    if (++probes == netprinter::kSweepParallelProbes) ctx->Cancel();
    ctx->WaitFor(5s);
    return false;
  });
  netprinter::sweepSubnets(ctx, e);
  EXPECT_EQ(probes, netprinter::kSweepParallelProbes);
}

std::string capture(const std::string& name) { return testing_support::ReadData("mdns/" + name); }

// Fake mDNS transport: after a Send, the next Wait returns two captured answers once; a Wait with
// no pending Send sleeps the whole timeout and returns nothing, like a quiet network.
class Replay : public mdns::Transport {
 public:
  void Send(const std::string&) override { pending_ = true; }
  std::vector<std::string> Wait(std::chrono::milliseconds t) override {
    if (!pending_) {
      std::this_thread::sleep_for(t);
      return {};
    }
    pending_ = false;
    return {capture("ptr-pdl.bin"), capture("ptr-ipp.bin")};
  }

 private:
  bool pending_ = false;
};

TEST(DiscoverNetworkPrinters, MergesBothMethodsOncePerAddressSortedAsText) {
  auto e = env({iface("eth0", true, false, {{{10, 77, 0, 1}, 24}})},
               [](const std::string& a) { return a == "10.77.0.50:9100" || a == "10.77.0.9:9100"; });
  e.newBrowser = [] { return base::Result<std::unique_ptr<mdns::Browser>>(mdns::Browser::ForTransport(std::make_unique<Replay>())); };
  // The budget covers the whole sweep of 254 fake probes; a loaded machine
  // needs more than a few hundred milliseconds for it.
  auto found = netprinter::DiscoverNetworkPrinters(base::Context::Background(), 2000ms, e);
  ASSERT_EQ(found.size(), 2u);
  // "10.77.0.50:9100" < "10.77.0.9:9100" as bytes.
  EXPECT_EQ(found[0].Address, "10.77.0.50:9100");
  EXPECT_EQ(found[0].Name, "Kitchen Printer");  // the mDNS name wins over the sweep's address
  EXPECT_EQ(found[1].Name, "10.77.0.9");
  mdns::Entry blank;
  // A 16-byte address in IPv4-mapped form is read from its last four bytes; sixteen other bytes
  // give an empty string.
  blank.ipv4 = {std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\x0a\x00\x00\x01", 16)};
  EXPECT_EQ(netprinter::firstIPv4(blank), "10.0.0.1");
  blank.ipv4 = {std::string(16, '\x20')};
  EXPECT_EQ(netprinter::firstIPv4(blank), "");
}

TEST(LanguageHint, ReadsTheLanguageFromTheAnnouncedWords) {
  struct Case {
    std::vector<std::string> txt;
    std::string want;
  };
  const Case cases[] = {
      {{"txtvers=1", "pdl=application/vnd.zebra-zpl"}, "zpl"},
      {{"usb_MFG=Acme", "usb_CMD=ZPL,EPL"}, "zpl"},  // the first one named
      {{"product=(Label 4 EPL2)"}, "epl"},
      {{"ty=Warehouse TSPL2 printer"}, "tspl"},
      {{"PRODUCT=(Mobile CPCL)"}, "cpcl"},
      {{"product=(Receipt ESC/POS 80)"}, "escpos"},
      // pdl outranks the product's name, wherever the strings stand.
      {{"product=(Acme EPL)", "pdl=application/zpl"}, "zpl"},
      // Parts of words and other keys name nothing.
      {{"product=(TEMPLATE printer)", "note=zpl", "pdl"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // Printing the TXT words names the failing case.
    EXPECT_EQ(netprinter::languageHint(c.txt), c.want) << testing::PrintToString(c.txt);
  }
}

TEST(DiscoveryCache, OneDiscoveryAtATimeCachedForSixtySeconds) {
  std::atomic<int> runs{0};
  // The cache's clock reads this shared time point, so the test moves time forward without
  // waiting.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  printing::discoveryCache cache(
      [&](const base::Context::Ptr&, std::chrono::milliseconds limit) {
        EXPECT_EQ(limit, 4000ms);
        ++runs;
        // The 100ms run keeps the first discovery in progress while the other thread asks, so both
        // requests overlap one run.
        std::this_thread::sleep_for(100ms);
        return std::vector<printer::Printer>{};
      },
      [now] { return *now; });
  auto ctx = base::Context::Background();
  // With false the cache returns what it holds without starting a discovery, and nothing is held
  // yet.
  EXPECT_TRUE(cache.get(ctx, false).empty());
  EXPECT_EQ(runs, 0);
  std::thread a([&] { cache.get(ctx, true); });
  std::thread b([&] { cache.get(ctx, true); });
  a.join();
  b.join();
  EXPECT_EQ(runs, 1);  // an empty result is cached like any other
  *now += 59s;
  cache.get(ctx, true);
  EXPECT_EQ(runs, 1);
  *now += 1s;
  cache.get(ctx, true);
  // Sixty seconds after the run, the entry has expired and a new discovery starts.
  EXPECT_EQ(runs, 2);
  cache.invalidate();
  cache.get(ctx, true);
  // invalidate drops the entry whatever its age.
  EXPECT_EQ(runs, 3);
}

}  // namespace
