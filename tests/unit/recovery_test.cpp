// Finding a moved pinned printer again by its MAC address.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/printing/delivery.h"

namespace {

// State behind the fake delivery dependencies: each lambda from deps() reads or updates these
// fields, so a test arranges them before the call and inspects them after.
struct Fake {
  config::Config stored;  // what the settings file holds
  std::vector<std::string> sentTo;
  std::set<std::string> reachable;
  std::map<std::string, std::string> macs;  // host -> MAC
  std::vector<printer::Printer> discovered;
  int discoveries = 0;
  int saves = 0;

  // The lambdas capture this, so the Fake must outlive every use of the returned deps; each test
  // keeps it on its stack for the whole call.
  printing::DeliveryDeps deps() {
    return {
        .send =
            [this](const std::string& address, std::string_view) -> base::Status {
              // Every attempt is logged in order. Only a host:port in reachable succeeds; any
              // other gets the refusal text that the tests later expect as the returned error.
              sentTo.push_back(address);
              if (reachable.count(address)) return {};
              return base::Errorf("cannot reach printer at {}: refused", address);
            },
        .lookupMAC = [this](std::string_view host) { return macs.count(std::string(host)) ? macs[std::string(host)] : ""; },
        .update =
            [this](const std::function<bool(config::Config&)>& change) -> base::Result<config::Config> {
              // Saves are counted only when the change reports that it changed something. The
              // stored config is returned either way, so a declined change leaves both stored and
              // saves as they were.
              if (change(stored)) ++saves;
              return stored;
            },
        .rediscover =
            [this] {
              ++discoveries;
              return discovered;
            },
    };
  }
};

printer::Printer at(const std::string& address) {
  printer::Printer p;
  p.Name = address;
  p.Kind = printer::Kind::Network;
  p.Port = p.Address = address;
  p.Status = "ready";
  return p;
}

config::Config pinned(const std::string& address, const std::string& mac) {
  config::Config c = config::Default();
  c.NetworkPrinters["Kitchen"] = {address, mac};
  return c;
}

// The resolved target every send starts from: a network target at the pin's old address, with no
// installed name.
const printer::Target kOld{printer::Kind::Network, "", "192.168.1.50:9100"};

TEST(Recovery, FindsTheMovedPrinterSendsThereAndStoresTheAddress) {
  Fake f;
  f.stored = pinned("192.168.1.50:9100", "00:1b:2c:3d:4e:5f");
  f.stored.NetworkPrinters["Kitchen"].Language = "tspl";
  f.stored.NetworkPrinters["Kitchen"].WidthDots = 384;
  f.reachable = {"192.168.1.77:9100"};
  // The old address still answers with the MAC (a stale cache): never a match.
  f.macs = {{"192.168.1.50", "00:1b:2c:3d:4e:5f"}, {"192.168.1.60", "aa:aa:aa:aa:aa:aa"},
            {"192.168.1.77", "00:1B:2C:3D:4E:5F"}};
  f.discovered = {at("192.168.1.50:9100"), at("192.168.1.60:9100"), at("192.168.1.77:9100")};
  auto settings = f.stored;
  auto s = printing::sendNetworkRawWith("Kitchen", kOld, "data", settings, f.deps());
  EXPECT_TRUE(s);
  // .60 answers with another MAC and is never sent to, while .77 matches with an upper-case MAC,
  // so the comparison ignores case.
  EXPECT_EQ(f.sentTo, (std::vector<std::string>{"192.168.1.50:9100", "192.168.1.77:9100"}));
  // Moved, it speaks as before.
  config::PinnedPrinter want{"192.168.1.77:9100", "00:1b:2c:3d:4e:5f"};
  want.Language = "tspl";
  want.WidthDots = 384;
  // The pin keeps its lower-case MAC, language and width; only the address changes, in a single
  // save.
  EXPECT_EQ(f.stored.NetworkPrinters["Kitchen"], want);
  EXPECT_EQ(f.saves, 1);
}

TEST(Recovery, GivesUpWithTheFirstErrorWhenItCannotTell) {
  struct Case {
    const char* what;
    std::string mac;  // remembered MAC
    std::vector<std::string> sameMac;  // hosts answering with it
    int discoveries;
  } cases[] = {
      {"two devices answer", "00:1b:2c:3d:4e:5f", {"192.168.1.77", "192.168.1.78"}, 1},
      {"no device answers", "00:1b:2c:3d:4e:5f", {}, 1},
      {"no MAC remembered", "", {"192.168.1.77"}, 0},
  };
  // Each case returns the first send's error and sends nothing more. Without a remembered MAC,
  // discovery never runs; otherwise it runs once and finds two matches or none.
  for (const auto& c : cases) {
    Fake f;
    f.stored = pinned("192.168.1.50:9100", c.mac);
    f.reachable = {"192.168.1.77:9100", "192.168.1.78:9100"};
    for (const auto& h : c.sameMac) f.macs[h] = "00:1b:2c:3d:4e:5f";
    f.discovered = {at("192.168.1.77:9100"), at("192.168.1.78:9100")};
    auto s = printing::sendNetworkRawWith("Kitchen", kOld, "data", f.stored, f.deps());
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().message(), "cannot reach printer at 192.168.1.50:9100: refused") << c.what;
    EXPECT_EQ(f.sentTo.size(), 1u) << c.what;
    EXPECT_EQ(f.saves, 0) << c.what;
    EXPECT_EQ(f.discoveries, c.discoveries) << c.what;
  }
  // Not a pinned name: only the send.
  Fake f;
  f.stored = pinned("192.168.1.50:9100", "00:1b:2c:3d:4e:5f");
  // A request that is not a pin key skips recovery, even though it names the pinned printer's
  // host.
  EXPECT_FALSE(printing::sendNetworkRawWith("192.168.1.50", kOld, "data", f.stored, f.deps()));
  EXPECT_EQ(f.discoveries, 0);
}

TEST(Recovery, KeepsASettingsChangeMadeMeanwhile) {
  Fake f;
  config::Config requestCopy = pinned("192.168.1.50:9100", "00:1b:2c:3d:4e:5f");
  f.stored = pinned("192.168.1.99:9100", "");  // /config re-addressed it after the request loaded
  f.reachable = {"192.168.1.77:9100"};
  f.macs = {{"192.168.1.77", "00:1b:2c:3d:4e:5f"}};
  f.discovered = {at("192.168.1.77:9100")};
  // The request's copy still shows the old pin, but the stored one changed since. The send to .77
  // succeeds while the .99 address and the save count stay put, so recovery does not overwrite a
  // pin that no longer matches the request's.
  EXPECT_TRUE(printing::sendNetworkRawWith("Kitchen", kOld, "data", requestCopy, f.deps()));
  EXPECT_EQ(f.stored.NetworkPrinters["Kitchen"].Address, "192.168.1.99:9100");
  EXPECT_EQ(f.saves, 0);
}

}  // namespace
