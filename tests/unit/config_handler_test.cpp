#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/server/config_change.h"
#include "fake_printing.h"
#include "internal/server/routes.h"
#include "test_dir.h"

namespace {

using config::Config;
using config::PinnedPrinter;

TEST(ConfigChange, DecodeErrors) {
  struct Case {
    const char* body;
    std::string want;
  } cases[] = {
      {"", "EOF"},
      {"   ", "EOF"},
      {R"({"network_printers": "10.0.0.5"})",
       R"(json: field "network_printers" must be an object of address strings or printer objects, not string)"},
      {R"({"receipt_width_dots": "384"})", R"(json: field "receipt_width_dots" must be an integer, not string)"},
      {R"({"enable_discovery": 1})", R"(json: field "enable_discovery" must be a boolean, not number)"},
      {R"({"printer_status": "no"})", R"(json: field "printer_status" must be a boolean, not string)"},
      {R"({"default_printer": 5})", R"(json: field "default_printer" must be a string, not number)"},
      // A pin without an address could never print.
      {R"({"network_printers": {"Kitchen": "10.0.0.5", "Bar": null}})",
       R"(network_printers: pinned printer "Bar" has no address)"},
      {R"({"network_printers": {"Bar": " \t"}})", R"(network_printers: pinned printer "Bar" has no address)"},
      {R"({"network_printers": {"Bar": 7}})",
       R"(json: field "network_printers" must be an object of address strings or printer objects, not number)"},
      // A printer's own keys, each checked, the printer named.
      {R"({"network_printers": {"Dock": {"language": "zpl"}}})", R"(network_printers: pinned printer "Dock" has no address)"},
      {R"({"network_printers": {"Dock": {"address": "10.0.0.5", "language": "pdf"}}})",
       "network_printers.Dock: language must be one of escpos, zpl, epl, tspl, cpcl"},
      {R"({"network_printers": {"Dock": {"address": "10.0.0.5", "language": 1}}})",
       R"(network_printers.Dock: json: field "language" must be a string, not number)"},
      {R"({"network_printers": {"Dock": {"address": "10.0.0.5", "dpi": 99}}})",
       "network_printers.Dock: dpi must be from 100 to 1200"},
      {R"({"network_printers": {"Dock": {"address": "10.0.0.5", "dpi": 0}}})",
       "network_printers.Dock: dpi must be from 100 to 1200"},
      {R"({"network_printers": {"Dock": {"address": "10.0.0.5", "dpi": 1201}}})",
       "network_printers.Dock: dpi must be from 100 to 1200"},
      {R"({"network_printers": {"Dock": {"address": "10.0.0.5", "dpi": "300"}}})",
       R"(network_printers.Dock: json: field "dpi" must be an integer, not string)"},
      {R"({"network_printers": {"Dock": {"address": "10.0.0.5", "width_dots": 0}}})",
       "network_printers.Dock: width_dots must be from 1 to 65535"},
  };
  for (const auto& c : cases) {
    auto got = server::decodeConfigChange(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().message(), c.want) << c.body;
  }
}

TEST(ConfigChange, AppliesPresentKeysOnly) {
  Config base = config::Default();
  base.DefaultPrinter = "Old";
  base.NetworkPrinters = {{"Kitchen", {"10.0.0.5:9100", "02:00:00:00:00:05"}}};
  base.NetworkPrinters["Kitchen"].Language = "epl";
  base.NetworkPrinters["Kitchen"].Bare = true;
  base.ReceiptWidthDots = 512;
  base.AllowedOrigins = std::vector<std::string>{"http://localhost:3000"};
  int lookups = 0;
  auto lookup = [&](std::string_view) {
    ++lookups;
    return std::string("02:00:00:00:00:77");
  };

  struct Case {
    const char* body;
    std::function<void(Config&)> want;  // the change expected on base
  } cases[] = {
      {"{}", [](Config&) {}},
      {"null", [](Config&) {}},
      {R"({"default_printer": ""})", [](Config& c) { c.DefaultPrinter.clear(); }},
      {R"({"DEFAULT_PRINTER": "Zebra", "default_printer": null})", [](Config& c) { c.DefaultPrinter = std::string("Zebra"); }},
      {R"({"receipt_width_dots": 0})", [](Config&) {}},
      {R"({"receipt_width_dots": -5})", [](Config&) {}},
      {R"({"receipt_width_dots": 384})", [](Config& c) { c.ReceiptWidthDots = 384; }},
      {R"({"enable_discovery": false, "auto_update": false})",
       [](Config& c) {
         c.EnableDiscovery = false;
         c.AutoUpdate = false;
       }},
      {R"({"update_url": "https://evil.example/x", "allowed_origins": ["*"]})", [](Config&) {}},
      {R"({"network_printers": null})", [](Config&) {}},
      {R"({"printer_status": false})", [](Config& c) { c.PrinterStatus = false; }},
      {R"({"printer_status": true})", [](Config& c) { c.PrinterStatus = true; }},
      {R"({"printer_status": null})", [](Config&) {}},
      {R"({"network_printers": {}})", [](Config& c) { c.NetworkPrinters.clear(); }},
      {R"({"network_printers": {"Kitchen": " 10.0.0.5:9100 ", "Bar": "10.0.0.6:9100"}})",
       [](Config& c) { c.NetworkPrinters["Bar"] = {"10.0.0.6:9100", "02:00:00:00:00:77"}; }},
      // An address text moves a printer, which speaks as before.
      {R"({"network_printers": {"Kitchen": "10.0.0.9:9100"}})",
       [](Config& c) {
         auto& k = c.NetworkPrinters["Kitchen"];
         k.Address = "10.0.0.9:9100";
         k.MAC = "02:00:00:00:00:77";
         k.Bare = false;
       }},
      // An object says everything the printer speaks (in any case); what it
      // leaves out goes back to the default. The MAC address stays.
      {R"({"network_printers": {"Kitchen": {"address": "10.0.0.5:9100", "language": "ZPL", "dpi": 300}}})",
       [](Config& c) {
         auto& k = c.NetworkPrinters["Kitchen"];
         k.Language = "zpl";
         k.Dpi = 300;
         k.Bare = false;
       }},
      {R"({"network_printers": {"Kitchen": {"address": "10.0.0.5:9100", "width_dots": 384}}})",
       [](Config& c) {
         auto& k = c.NetworkPrinters["Kitchen"];
         k.Language.clear();
         k.WidthDots = 384;
         k.Bare = false;
       }},
      {R"({"default_printer": "A"} trailing text is ignored)", [](Config& c) { c.DefaultPrinter = std::string("A"); }},
  };
  for (const auto& c : cases) {
    auto change = server::decodeConfigChange(c.body);
    ASSERT_TRUE(change) << c.body << ": " << change.error().message();
    Config got = base;
    server::applyConfigChange(got, *change, lookup);
    Config want = base;
    c.want(want);
    EXPECT_EQ(got, want) << c.body;
  }
  EXPECT_EQ(lookups, 2);  // only the new addresses: Bar's, and Kitchen's moved one
}

// The POST saves through the update operation, applying the change to what
// the file holds at that moment (not to the request's snapshot).
TEST(ConfigChange, PostAppliesToTheSettingsAsTheyStand) {
  testing_support::TempDir dir;
  std::string path = dir.File("config.json");
  Config snapshot = config::Default();
  snapshot.NetworkPrinters = {{"Kitchen", {"10.0.0.5:9100", ""}}};
  ASSERT_TRUE(config::SaveTo(snapshot, path));
  // Meanwhile a print learned Kitchen's MAC address.
  Config meanwhile = snapshot;
  meanwhile.NetworkPrinters["Kitchen"].MAC = "02:00:00:00:00:05";
  ASSERT_TRUE(config::SaveTo(meanwhile, path));

  std::vector<std::string> asked;
  auto lookup = [&](std::string_view host) {
    asked.emplace_back(host);
    return std::string("02:00:00:00:00:66");
  };
  auto update = [&](const std::function<bool(Config&)>& change) { return config::UpdateAt(path, change); };
  auto change = server::decodeConfigChange(
      R"({"default_printer": "Kitchen", "network_printers": {"Kitchen": "10.0.0.5:9100", "Bar": "10.0.0.6:9100"}})");
  ASSERT_TRUE(change);
  auto saved = server::postConfig(*change, snapshot, lookup, update);
  ASSERT_TRUE(saved) << saved.error().message();
  std::map<std::string, PinnedPrinter> want = {{"Kitchen", {"10.0.0.5:9100", "02:00:00:00:00:05"}},
                                               {"Bar", {"10.0.0.6:9100", "02:00:00:00:00:66"}}};
  EXPECT_EQ(saved->NetworkPrinters, want);
  EXPECT_EQ(saved->DefaultPrinter, "Kitchen");
  EXPECT_EQ(config::LoadFrom(path), *saved);
  EXPECT_EQ(asked, std::vector<std::string>{"10.0.0.6"});  // once, outside and inside the lock together

  // An empty change still writes the file.
  std::filesystem::remove(path);
  auto empty = server::decodeConfigChange("{}");
  ASSERT_TRUE(server::postConfig(*empty, snapshot, lookup, update));
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(ConfigHandler, MethodsAndBadBodies) {
  Config settings = config::Default();
  settings.DefaultPrinter = "Kitchen <1>";
  fake::Printing printing;
  server::Request req;
  server::Response res;
  req.method = "GET";
  server::handleConfig(req, res, settings, printing);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_EQ(res.body.substr(0, 44), "{\"default_printer\":\"Kitchen \\u003c1\\u003e\",\"");
  EXPECT_EQ(res.body.back(), '\n');

  for (const char* method : {"PUT", "DELETE", "HEAD", "get"}) {
    server::Response r;
    req.method = method;
    server::handleConfig(req, r, settings, printing);
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.body, "404 page not found\n") << method;
  }

  req.method = "POST";
  for (auto [body, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "EOF\n"},
           {R"({"network_printers": {"A": {}}})", ""},
           {R"({"network_printers": {"Bar": null}})", "network_printers: pinned printer \"Bar\" has no address\n"},
           {R"({"network_printers": {"Dock": {"address": "10.0.0.5", "language": "pdf"}}})",
            "network_printers.Dock: language must be one of escpos, zpl, epl, tspl, cpcl\n"}}) {
    server::Response r;
    req.body = body;
    server::handleConfig(req, r, settings, printing);
    EXPECT_EQ(r.status, 400) << body;
    if (!want.empty()) {
      EXPECT_EQ(r.body, want);
    }
  }
}

}  // namespace
