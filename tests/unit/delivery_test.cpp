#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/escpos/escpos.h"
#include "internal/imaging/codec.h"
#include "internal/labelcode/labelcode.h"
#include "internal/printing/delivery.h"
#include "internal/printing/network.h"
#include "internal/server/config_change.h"
#include "test_dir.h"

namespace {

using config::Config;
using config::PinnedPrinter;

// Settings on disk in a temporary folder, changed through the real
// load-change-save operation.
struct Fixture {
  testing_support::TempDir dir;
  std::string path = dir.File("config.json");
  std::atomic<int> sends{0};
  std::atomic<int> lookups{0};
  bool sendFails = false;
  std::string mac = "02:00:00:aa:bb:01";

  printing::DeliveryDeps deps() {
    return printing::DeliveryDeps{
        .send = [this](const std::string& address, std::string_view) -> base::Status {
          ++sends;
          if (sendFails) return base::Errorf("cannot reach printer at {}: refused", address);
          return {};
        },
        .lookupMAC = [this](std::string_view) {
          ++lookups;
          return mac;
        },
        .update = [this](const std::function<bool(Config&)>& change) { return config::UpdateAt(path, change); },
        .rediscover = [] { return std::vector<printer::Printer>{}; },
    };
  }
  void save(const Config& c) { ASSERT_TRUE(config::SaveTo(c, path)); }
  Config load() { return config::LoadFrom(path); }
};

Config withPinned(std::map<std::string, PinnedPrinter> pinned) {
  Config c = config::Default();
  c.NetworkPrinters = std::move(pinned);
  return c;
}

const printer::Target kKitchen{printer::Kind::Network, "", "192.168.1.50:9100"};

TEST(Delivery, FirstSuccessfulSendLearnsTheMACOnce) {
  Fixture f;
  Config pins = withPinned({{"Kitchen", {"192.168.1.50", ""}}});
  pins.NetworkPrinters["Kitchen"].Language = "zpl";
  pins.NetworkPrinters["Kitchen"].Dpi = 300;
  f.save(pins);
  Config request = f.load();
  ASSERT_TRUE(printing::sendNetworkRawWith("Kitchen", kKitchen, "x", request, f.deps()));
  EXPECT_EQ(f.lookups, 1);
  // The address is stored with the port the target carries; what the
  // printer speaks stays.
  PinnedPrinter want{"192.168.1.50:9100", "02:00:00:aa:bb:01"};
  want.Language = "zpl";
  want.Dpi = 300;
  EXPECT_EQ(f.load().NetworkPrinters.at("Kitchen"), want);

  Config next = f.load();
  ASSERT_TRUE(printing::sendNetworkRawWith("Kitchen", kKitchen, "x", next, f.deps()));
  EXPECT_EQ(f.lookups, 1);
  EXPECT_EQ(f.sends, 2);
}

TEST(Delivery, OnlyPinnedNamesLearn) {
  Fixture f;
  f.save(withPinned({{"Kitchen", {"192.168.1.50:9100", ""}}}));
  Config request = f.load();
  for (const char* name : {"192.168.1.50:9100", "kitchen", " Kitchen", "Bar"})
    ASSERT_TRUE(printing::sendNetworkRawWith(name, kKitchen, "x", request, f.deps())) << name;
  EXPECT_EQ(f.lookups, 0);
  EXPECT_EQ(f.load(), request);
}

TEST(Delivery, FailedSendReturnsItsErrorAndLearnsNothing) {
  Fixture f;
  f.sendFails = true;
  f.save(withPinned({{"Kitchen", {"192.168.1.50:9100", ""}}}));
  auto s = printing::sendNetworkRawWith("Kitchen", kKitchen, "x", f.load(), f.deps());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "cannot reach printer at 192.168.1.50:9100: refused");
  EXPECT_EQ(f.lookups, 0);
  EXPECT_EQ(f.sends, 1);
}

TEST(Delivery, UnknownMACLeavesTheEntryAlone) {
  Fixture f;
  f.mac = "";
  f.save(withPinned({{"Kitchen", {"192.168.1.50", ""}}}));
  Config before = f.load();
  ASSERT_TRUE(printing::sendNetworkRawWith("Kitchen", kKitchen, "x", before, f.deps()));
  EXPECT_EQ(f.lookups, 1);
  EXPECT_EQ(f.load(), before);
}

// The request loaded its settings before a /config change landed: learning
// applies to the settings as they stand and never undoes that change.
TEST(Delivery, LearningKeepsChangesSavedMeanwhile) {
  struct Case {
    const char* name;
    std::function<void(Config&)> meanwhile;
    PinnedPrinter want;  // Kitchen afterwards ({} when removed)
  } cases[] = {
      {"other fields", [](Config& c) { c.DefaultPrinter = "Bar"; c.NetworkPrinters["Bar"] = {"10.0.0.9:9100", ""}; },
       {"192.168.1.50:9100", "02:00:00:aa:bb:01"}},
      {"address moved", [](Config& c) { c.NetworkPrinters["Kitchen"] = {"192.168.1.77:9100", ""}; },
       {"192.168.1.77:9100", ""}},
      {"entry removed", [](Config& c) { c.NetworkPrinters.erase("Kitchen"); }, {}},
      {"MAC set", [](Config& c) { c.NetworkPrinters["Kitchen"].MAC = "02:00:00:00:00:99"; },
       {"192.168.1.50:9100", "02:00:00:00:00:99"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.save(withPinned({{"Kitchen", {"192.168.1.50:9100", ""}}}));
    Config request = f.load();
    Config changed = request;
    c.meanwhile(changed);
    f.save(changed);
    ASSERT_TRUE(printing::sendNetworkRawWith("Kitchen", kKitchen, "x", request, f.deps()));
    Config after = f.load();
    Config want = changed;
    if (c.want.Address.empty())
      want.NetworkPrinters.erase("Kitchen");
    else
      want.NetworkPrinters["Kitchen"] = c.want;
    EXPECT_EQ(after, want) << c.name;
  }
}

TEST(BuildPinnedMap, KeepsLooksUpTrimsAndDrops) {
  std::vector<std::string> asked;
  auto lookup = [&](std::string_view host) {
    asked.emplace_back(host);
    return std::string("02:00:00:00:00:0") + std::to_string(asked.size());
  };
  std::map<std::string, PinnedPrinter> current = {
      {"Kitchen", {"192.168.1.50:9100", "aa:aa:aa:aa:aa:aa"}},
      {"Bar", {"192.168.1.60:9100", "bb:bb:bb:bb:bb:bb"}},
      {"Gone", {"192.168.1.70:9100", "cc:cc:cc:cc:cc:cc"}},
  };
  auto got = printing::buildPinnedMapWith(current,
                                        {{"Kitchen", "  192.168.1.50:9100 "},
                                         {"Bar", "192.168.1.61:9100"},
                                         {"NoPort", "192.168.1.80"},
                                         {"v6", "[fd00::5]:9100"}},
                                        lookup);
  std::map<std::string, PinnedPrinter> want = {
      {"Kitchen", {"192.168.1.50:9100", "aa:aa:aa:aa:aa:aa"}},
      {"Bar", {"192.168.1.61:9100", "02:00:00:00:00:01"}},
      {"NoPort", {"192.168.1.80", ""}},
      {"v6", {"[fd00::5]:9100", "02:00:00:00:00:02"}},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(asked, (std::vector<std::string>{"192.168.1.61", "fd00::5"}));
  EXPECT_TRUE(printing::buildPinnedMapWith(current, {}, lookup).empty());
}

// Many /config changes and MAC-learning saves at once: every change lands,
// none is undone by another.
TEST(Delivery, ConcurrentConfigPostsAndLearningNeverUndoEachOther) {
  Fixture f;
  constexpr int kPrinters = 12;
  std::map<std::string, PinnedPrinter> pinned;
  for (int i = 0; i < kPrinters; ++i) pinned["P" + std::to_string(i)] = {"10.0.0." + std::to_string(i + 1) + ":9100", ""};
  Config start = withPinned(pinned);
  f.save(start);
  auto deps = f.deps();
  deps.lookupMAC = [](std::string_view host) { return "02:00:00:00:00:" + std::string(host.substr(7)); };

  std::vector<std::thread> threads;
  for (int i = 0; i < kPrinters; ++i) {
    threads.emplace_back([&, i] {
      std::string name = "P" + std::to_string(i);
      printer::Target t{printer::Kind::Network, "", pinned[name].Address};
      ASSERT_TRUE(printing::sendNetworkRawWith(name, t, "x", start, deps));
    });
    threads.emplace_back([&, i] {
      server::ConfigChange ch;
      ch.defaultPrinter = "P" + std::to_string(i);
      ch.receiptWidthDots = 384 + i;
      auto saved = server::postConfig(ch, start, deps.lookupMAC, deps.update);
      ASSERT_TRUE(saved) << saved.error().message();
    });
  }
  for (auto& t : threads) t.join();

  Config after = f.load();
  for (int i = 0; i < kPrinters; ++i) {
    std::string name = "P" + std::to_string(i);
    EXPECT_EQ(after.NetworkPrinters.at(name).MAC, "02:00:00:00:00:" + std::to_string(i + 1)) << name;
  }
  // The last POST to land wins both of its fields together.
  ASSERT_EQ(after.DefaultPrinter.substr(0, 1), "P");
  EXPECT_EQ(after.ReceiptWidthDots, 384 + std::stoi(after.DefaultPrinter.substr(1)));
}

// A network printer prints images as one ESC/POS stream at the settings'
// receipt width, in the dither mode asked for, in one send that learns the
// MAC address like raw data does; an image that doesn't decode stops the
// job before anything is sent.
TEST(NetworkPrinter, ImagesGoAsOneRasterStreamInOneSend) {
  Fixture f;
  f.save(withPinned({{"Kitchen", {"192.168.1.50:9100", ""}}}));
  Config settings = f.load();
  settings.ReceiptWidthDots = 40;
  std::vector<std::string> sent;
  auto deps = f.deps();
  deps.send = [&](const std::string&, std::string_view data) -> base::Status {
    sent.emplace_back(data);
    return {};
  };
  imaging::Image grey{24, 10, {}};
  for (int i = 0; i < 24 * 10; ++i) grey.rgba.insert(grey.rgba.end(), {90, 100, 110, 255});
  auto png = imaging::EncodePNG(grey);
  ASSERT_TRUE(png);

  printing::NetworkPrinter kitchen("Kitchen", kKitchen, settings, deps);
  const std::pair<printing::Dither, escpos::Dither> modes[] = {
      {printing::Dither::Threshold, escpos::Dither::Threshold},
      {printing::Dither::FloydSteinberg, escpos::Dither::FloydSteinberg},
      {printing::Dither::Atkinson, escpos::Dither::Atkinson},
      {printing::Dither::Bayer, escpos::Dither::Bayer},
  };
  std::vector<std::string> want;
  for (auto [mode, raster] : modes) {
    ASSERT_TRUE(kitchen.PrintImages({*png, *png}, {50, 25, mode}));
    std::string stream;
    ASSERT_TRUE(escpos::AppendImageESCPOS(*png, 40, &stream, raster));
    ASSERT_TRUE(escpos::AppendImageESCPOS(*png, 40, &stream, raster));
    want.push_back(stream);
  }
  EXPECT_EQ(sent, want);
  EXPECT_NE(want[0], want[2]);  // the modes differ on grey
  EXPECT_EQ(f.load().NetworkPrinters.at("Kitchen").MAC, f.mac);

  auto s = kitchen.PrintImages({*png, "not an image"}, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().substr(0, 9), "image 1: ") << s.error().message();
  EXPECT_EQ(sent.size(), want.size());
}

// The encoder goes by a pinned printer's language (whatever the request
// says), else by the request's; a receipt printer's own width wins over the
// settings'; a label is the job's size at the printer's dpi.
TEST(NetworkPrinter, LanguagePicksTheEncoder) {
  Fixture f;
  Config settings = withPinned({{"Dock", {"10.0.0.5:9100", "02:00:00:00:00:01"}},
                                {"Till", {"10.0.0.6:9100", "02:00:00:00:00:02"}},
                                {"Odd", {"10.0.0.7:9100", "02:00:00:00:00:03"}}});
  settings.NetworkPrinters["Dock"].Language = "ZPL";
  settings.NetworkPrinters["Dock"].Dpi = 300;
  settings.NetworkPrinters["Till"].WidthDots = 16;
  settings.NetworkPrinters["Odd"].Language = "pdf";  // a hand-edited file
  settings.ReceiptWidthDots = 40;
  std::string sent;
  auto deps = f.deps();
  deps.send = [&](const std::string&, std::string_view data) -> base::Status {
    sent = data;
    return {};
  };
  imaging::Image black{24, 10, {}};
  for (int i = 0; i < 24 * 10; ++i) black.rgba.insert(black.rgba.end(), {0, 0, 0, 255});
  auto png = imaging::EncodePNG(black);
  ASSERT_TRUE(png);
  auto label = [&](labelcode::Language l, double w, double h, int64_t dpi) {
    std::string out;
    EXPECT_TRUE(labelcode::AppendLabel(*png, {l, w, h, dpi, dots::Dither::Threshold}, &out));
    return out;
  };
  auto receipt = [&](int64_t width) {
    std::string out;
    EXPECT_TRUE(escpos::AppendImageESCPOS(*png, width, &out));
    return out;
  };
  const struct {
    const char* requested;
    printing::ImageJob job;
    std::string want;  // the stream, or the error
    bool fails;
  } cases[] = {
      {"Dock", {20, 10, printing::Dither::Threshold, "epl", 203}, label(labelcode::Language::ZPL, 20, 10, 300), false},
      {"Till", {20, 10, printing::Dither::Threshold, "zpl", 0}, receipt(16), false},
      {"10.0.0.8", {20, 10, printing::Dither::Threshold, "cpcl", 0}, label(labelcode::Language::CPCL, 20, 10, 203),
       false},
      {"10.0.0.8", {20, 10, printing::Dither::Threshold, "tspl", 600}, label(labelcode::Language::TSPL, 20, 10, 600),
       false},
      {"10.0.0.8", {20, 10}, receipt(40), false},
      {"Odd", {20, 10}, "printer 10.0.0.7:9100: language must be one of escpos, zpl, epl, tspl, cpcl", true},
      {"10.0.0.8", {2000, 10, printing::Dither::Threshold, "zpl", 600},
       "label size: 2000x10 mm at 600 dpi is more than 32000 dots on a side", true},
  };
  for (const auto& c : cases) {
    sent.clear();
    const auto& pin = settings.NetworkPrinters;
    auto it = pin.find(c.requested);
    printing::NetworkPrinter p(c.requested, {printer::Kind::Network, "", it != pin.end() ? it->second.Address : "10.0.0.8:9100"},
                               settings, deps);
    auto s = p.PrintImages({*png}, c.job);
    if (c.fails) {
      ASSERT_FALSE(s) << c.requested;
      EXPECT_EQ(s.error().message(), c.want);
      EXPECT_EQ(sent, "");
    } else {
      ASSERT_TRUE(s) << c.requested << ": " << s.error().message();
      EXPECT_EQ(sent, c.want) << c.requested << " " << c.job.language;
    }
  }
}

// The names a request may give for a dither mode.
TEST(ParseDither, Names) {
  const std::pair<const char*, printing::Dither> names[] = {
      {"", printing::Dither::Threshold},
      {"threshold", printing::Dither::Threshold},
      {"floyd-steinberg", printing::Dither::FloydSteinberg},
      {"atkinson", printing::Dither::Atkinson},
      {"bayer", printing::Dither::Bayer},
  };
  for (auto [name, want] : names) {
    printing::Dither got = printing::Dither::Bayer;
    EXPECT_TRUE(printing::ParseDither(name, &got)) << name;
    EXPECT_EQ(got, want) << name;
  }
  printing::Dither got;
  for (const char* bad : {"sierra", "Bayer", " bayer"}) EXPECT_FALSE(printing::ParseDither(bad, &got)) << bad;
}

}  // namespace
