#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/files.h"
#include "internal/config/config.h"
#include "internal/jsonx/writer.h"
#include "tests/unit/test_dir.h"

namespace {

using testing_support::TempDir;

const char* const kDefaultFile =
    "{\n"
    "  \"default_printer\": \"\",\n"
    "  \"network_printers\": {},\n"
    "  \"enable_discovery\": true,\n"
    "  \"receipt_width_dots\": 576,\n"
    "  \"auto_update\": true,\n"
    "  \"update_url\": \"https://updates.tovrin.example/downloads/print-agent/latest.json\",\n"
    "  \"allowed_origins\": []\n"
    "}";

config::Config load(const TempDir& dir, const std::string& text) {
  std::string path = dir.File("config.json");
  EXPECT_TRUE(base::WriteFile(path, text));
  return config::LoadFrom(path);
}

TEST(Config, DefaultsAndExactDefaultFile) {
  TempDir dir;
  config::Config missing = config::LoadFrom(dir.File("config.json"));
  EXPECT_EQ(missing, config::Default());
  EXPECT_EQ(missing.ReceiptWidthDots, 576);
  EXPECT_TRUE(missing.EnableDiscovery);
  EXPECT_TRUE(missing.AutoUpdate);
  ASSERT_TRUE(missing.AllowedOrigins.has_value());
  EXPECT_TRUE(missing.AllowedOrigins->empty());

  std::string path = dir.File("sub/dir/config.json");
  ASSERT_TRUE(config::SaveTo(config::Default(), path));
  EXPECT_EQ(*base::ReadFile(path), kDefaultFile);
  EXPECT_TRUE(base::FileMissing(path + ".tmp"));
}

TEST(Config, ReceiptWidthAndPartialFiles) {
  TempDir dir;
  EXPECT_EQ(load(dir, R"({"receipt_width_dots": 0})").ReceiptWidthDots, 576);
  EXPECT_EQ(load(dir, R"({"receipt_width_dots": -3})").ReceiptWidthDots, 576);
  config::Config c = load(dir, R"({"RECEIPT_WIDTH_DOTS": 384})");
  EXPECT_EQ(c.ReceiptWidthDots, 384);
  c.ReceiptWidthDots = 576;
  EXPECT_EQ(c, config::Default());
}

TEST(Config, AnyDecodingErrorGivesCompleteDefaults) {
  TempDir dir;
  const char* bad[] = {
      R"({"default_printer": "X", "network_printers": {"K": 42}})",
      R"({"default_printer": "X", "receipt_width_dots": "576"})",
      R"({"default_printer": "X", "receipt_width_dots": 3.5})",
      R"({"default_printer": "X", "enable_discovery": "yes"})",
      R"({"default_printer": "X", "printer_status": 0})",
      R"({"default_printer": "X", "allowed_origins": "https://a"})",
      R"({"default_printer": "X", "network_printers": {"K": {"address": 1}}})",
      R"({"default_printer": "X", "network_printers": {"K": {"address": "a", "dpi": "300"}}})",
      R"({"default_printer": "X", "network_printers": {"K": {"address": "a", "language": 1}}})",
      R"({"default_printer": "X",)",
      R"([1, 2])",
      "",
      R"({"enable_discovery": false, "default_printer": "X"} xx)",
      R"({"enable_discovery": false, "default_printer": "X"}{})",
  };
  for (const char* text : bad) EXPECT_EQ(load(dir, text), config::Default()) << text;
  // White space after the object is not text after it (an editor's final line feed).
  EXPECT_EQ(load(dir, "{\"default_printer\": \"X\"}\r\n\n").DefaultPrinter, "X");
}

TEST(Config, NullKeepsDefaultsAndOriginsNullRoundTrips) {
  TempDir dir;
  config::Config c = load(dir, R"({"default_printer": null, "enable_discovery": null, "receipt_width_dots": null,
                                   "network_printers": null, "allowed_origins": null, "update_url": null})");
  EXPECT_EQ(c.DefaultPrinter, "");
  EXPECT_TRUE(c.EnableDiscovery);
  EXPECT_EQ(c.ReceiptWidthDots, 576);
  EXPECT_TRUE(c.NetworkPrinters.empty());
  EXPECT_EQ(c.UpdateURL, config::DefaultUpdateURL());
  EXPECT_FALSE(c.AllowedOrigins.has_value());
  EXPECT_NE(config::Encode(c).find("\"allowed_origins\": null"), std::string::npos);
}

TEST(Config, LegacyPinnedStringAndRoundTrip) {
  TempDir dir;
  config::Config c = load(dir, R"({"network_printers": {"Kitchen": "192.168.1.50",
                                   "Bar": {"ADDRESS": "10.0.0.7:9100", "mac": "00:1b:2c:3d:4e:5f"},
                                   "Dock": {"address": "10.0.0.8", "language": "zpl", "dpi": 300},
                                   "Till": {"address": "10.0.0.9", "width_dots": 384, "language": "escpos"}}})");
  ASSERT_EQ(c.NetworkPrinters.size(), 4u);
  config::PinnedPrinter kitchen{"192.168.1.50", ""};
  kitchen.Bare = true;
  EXPECT_EQ(c.NetworkPrinters["Kitchen"], kitchen);
  EXPECT_EQ(c.NetworkPrinters["Bar"], (config::PinnedPrinter{"10.0.0.7:9100", "00:1b:2c:3d:4e:5f"}));
  EXPECT_EQ(c.NetworkPrinters["Dock"].Language, "zpl");
  EXPECT_EQ(c.NetworkPrinters["Dock"].Dpi, 300);
  EXPECT_EQ(c.NetworkPrinters["Till"].WidthDots, 384);

  std::string path = dir.File("config.json");
  ASSERT_TRUE(config::SaveTo(c, path));
  std::string text = *base::ReadFile(path);
  // Names in ascending byte order; every entry keeps the keys it had (an
  // address text stays one); no final line feed.
  EXPECT_NE(text.find("  \"network_printers\": {\n"
                      "    \"Bar\": {\n"
                      "      \"address\": \"10.0.0.7:9100\",\n"
                      "      \"mac\": \"00:1b:2c:3d:4e:5f\"\n"
                      "    },\n"
                      "    \"Dock\": {\n"
                      "      \"address\": \"10.0.0.8\",\n"
                      "      \"language\": \"zpl\",\n"
                      "      \"dpi\": 300\n"
                      "    },\n"
                      "    \"Kitchen\": \"192.168.1.50\",\n"
                      "    \"Till\": {\n"
                      "      \"address\": \"10.0.0.9\",\n"
                      "      \"language\": \"escpos\",\n"
                      "      \"width_dots\": 384\n"
                      "    }\n"
                      "  },\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(config::LoadFrom(path), c);

  // An address text that gains a key becomes an object; the reply to
  // /config shows every printer as an object.
  c.NetworkPrinters["Kitchen"].MAC = "02:00:00:00:00:01";
  EXPECT_NE(config::Encode(c).find("    \"Kitchen\": {\n      \"address\": \"192.168.1.50\",\n      \"mac\""),
            std::string::npos);
  c.NetworkPrinters["Kitchen"].MAC.clear();
  jsonx::Writer w;
  config::WriteJSON(w, c);
  EXPECT_NE(w.Take().find(R"("Kitchen":{"address":"192.168.1.50"})"), std::string::npos);
}

// The status setting stays out of a file that never named it, and a file
// that names it keeps it, whichever value it holds.
TEST(Config, PrinterStatusIsWrittenOnlyWhenTheFileHasIt) {
  TempDir dir;
  config::Config absent = load(dir, R"({"default_printer": "X"})");
  EXPECT_TRUE(config::PrinterStatusOn(absent));
  EXPECT_EQ(config::Encode(absent).find("printer_status"), std::string::npos);
  for (bool on : {false, true}) {
    config::Config c = load(dir, on ? R"({"printer_status": true})" : R"({"printer_status": false})");
    EXPECT_EQ(config::PrinterStatusOn(c), on);
    std::string path = dir.File("config.json");
    ASSERT_TRUE(config::SaveTo(c, path));
    EXPECT_EQ(config::LoadFrom(path).PrinterStatus, std::optional<bool>(on));
  }
}

TEST(Config, HtmlSafeEscaping) {
  config::Config c = config::Default();
  c.DefaultPrinter = "<A&B> \"q\" \\ \n";
  std::string text = config::Encode(c);
  EXPECT_NE(text.find(R"("default_printer": "\u003cA\u0026B\u003e \"q\" \\ \n")"), std::string::npos) << text;
}

TEST(Config, ConcurrentUpdatesNeverUndoEachOther) {
  TempDir dir;
  std::string path = dir.File("config.json");
  ASSERT_TRUE(config::SaveTo(config::Default(), path));
  std::atomic<bool> done{false};
  std::atomic<int> failedSaves{0};
  std::atomic<int> tornReads{0};
  // A reader must always see a whole file (old or new). Once any change has
  // landed, every file names the default printer; a half-written file would
  // load as the defaults instead.
  std::thread reader([&] {
    bool seen = false;
    while (!done) {
      bool set = config::LoadFrom(path).DefaultPrinter == "set";
      if (seen && !set) ++tornReads;
      seen = seen || set;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto r = config::UpdateAt(path, [&](config::Config& c) {
          c.DefaultPrinter = "set";
          c.NetworkPrinters["p" + std::to_string(t) + "-" + std::to_string(i)] = {"10.0.0.1:9100", ""};
          return true;
        });
        if (!r) ++failedSaves;
      }
    });
  }
  for (auto& th : writers) th.join();
  done = true;
  reader.join();
  EXPECT_EQ(failedSaves, 0);
  EXPECT_EQ(tornReads, 0);
  config::Config final = config::LoadFrom(path);
  EXPECT_EQ(final.NetworkPrinters.size(), 80u);
  EXPECT_EQ(final.DefaultPrinter, "set");
  // A change that changes nothing saves nothing.
  ASSERT_TRUE(base::WriteFile(path, "{}"));
  auto unchanged = config::UpdateAt(path, [](config::Config&) { return false; });
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*base::ReadFile(path), "{}");
}

}  // namespace
