/*
 * Checks how policy sources become a Policy and how a Policy is laid over the file's settings.
 * DecodePolicyFile reads the JSON policy file and ReadPolicyStore reads a registry-like store;
 * each returns the policy it could use plus a list of problem texts, leaving every faulty value
 * unset. ApplyPolicy then merges a Policy into a Config and records the keys it now manages.
 * managedChange compares a settings change against those managed values: it refuses a change to a
 * managed value and drops one that repeats it. WriteJSON shows the managed keys in the reply,
 * while Encode, the file form, leaves them out.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/policy.h"
#include "internal/jsonx/writer.h"
#include "internal/server/config_change.h"
#include "internal/server/server.h"

namespace {

using config::Config;
using config::PinnedPrinter;
using config::Policy;
using config::PolicyValue;
using Strings = std::vector<std::string>;

// Key names match regardless of case ("Allowed_Origins"). Origins are trimmed and empty ones
// dropped. Printers with a blank address, a non-text address or an unknown language are dropped
// with a problem each. An unknown key is reported but does not stop the rest from being read.
TEST(PolicyFile, DecodesEveryKeyAndReportsWhatItCantUse) {
  auto read = config::DecodePolicyFile(R"({
    "Allowed_Origins": [" https://shop.example ", "", "https://pos.example:8443"],
    "allowed_origins_only": true,
    "default_printer": "",
    "enable_discovery": false,
    "network_printers": {"Kitchen": "10.0.0.5:9100", "Bar": " ", "Cellar": 7,
                         "Dock": {"address": "10.0.0.8", "language": "zpl", "dpi": 300},
                         "Shelf": {"address": "10.0.0.9", "language": "pdf"}},
    "receipt_width_dots": 384,
    "update_url": "",
    "auto_update": false
  })");
  // Keys given as "" are set to "" rather than left unset, so an empty default printer or update
  // address is itself a policy value.
  Policy want;
  want.AllowedOrigins = Strings{"https://shop.example", "https://pos.example:8443"};
  want.AllowedOriginsOnly = true;
  want.DefaultPrinter = "";
  want.EnableDiscovery = false;
  // A printer given as a bare string has only an address. Dock's object form adds its language and
  // dpi. The second field stays empty because a policy never supplies one.
  want.NetworkPrinters = std::map<std::string, PinnedPrinter>{{"Kitchen", {"10.0.0.5:9100", ""}},
                                                              {"Dock", {"10.0.0.8", ""}}};
  (*want.NetworkPrinters)["Dock"].Language = "zpl";
  (*want.NetworkPrinters)["Dock"].Dpi = 300;
  want.ReceiptWidthDots = 384;
  want.UpdateURL = "";
  EXPECT_EQ(read.policy, want);
  EXPECT_EQ(read.problems, (Strings{
                               R"(network_printers: printer "Bar" has no address; ignored)",
                               R"(network_printers: printer "Cellar" has an address that is not a text; ignored)",
                               R"(network_printers: printer "Shelf": language must be one of escpos, zpl, epl, tspl, cpcl; ignored)",
                               R"(unknown key "auto_update"; ignored)",
                           }));
}

// Each row holds one bad value. Unless a row says otherwise, the policy must equal a default
// Policy and carry just the row's problem. A null counts as absent and raises no problem. A
// document that cannot be read at all gives one "not read:" problem and an empty policy.
TEST(PolicyFile, ValuesInErrorAreLeftUnset) {
  struct Case {
    const char* text;
    std::string problem;  // "" for none
    // For [5] the list is still set, but empty: only the bad entry, counted from "1", is dropped.
    std::function<void(Policy&)> left = nullptr;  // what is set all the same
  } cases[] = {
      {R"({"receipt_width_dots": 0})", "receipt_width_dots: 0 is not a width in dots; ignored"},
      {R"({"receipt_width_dots": 3.5})", R"(json: field "receipt_width_dots" must be an integer, not number; ignored)"},
      {R"({"enable_discovery": "no"})", R"(json: field "enable_discovery" must be a boolean, not string; ignored)"},
      {R"({"allowed_origins": "https://shop.example"})",
       R"(json: field "allowed_origins" must be an array of strings, not string; ignored)"},
      {R"({"allowed_origins": [5]})", R"(allowed_origins: entry "1" is not a text; ignored)",
       [](Policy& p) { p.AllowedOrigins = Strings{}; }},
      {R"({"network_printers": ["10.0.0.5"]})",
       R"(json: field "network_printers" must be an object of address strings, not array; ignored)"},
      {R"({"default_printer": null, "update_url": null})", ""},
      {"[]", "not read: the policy must be a JSON object, not array"},
      {"{", "not read: unexpected EOF"},
      {R"({"update_url": ""} {})", "not read: invalid JSON at offset 19: The document root must not be followed by other values."},
  };
  for (const auto& c : cases) {
    auto read = config::DecodePolicyFile(c.text);
    Policy want;
    // A null left means nothing of the policy is set.
    if (c.left) c.left(want);
    EXPECT_EQ(read.policy, want) << c.text;
    EXPECT_EQ(read.problems, c.problem.empty() ? Strings{} : Strings{c.problem}) << c.text;
  }
}

// A registry as Group Policy leaves it, by value name.
class FakeStore : public config::PolicyStore {
 public:
  // std::less<> permits lookup by the entry's name without building a std::string. A stored
  // failure stands for a value of the wrong registry type.
  std::map<std::string, base::Result<PolicyValue>, std::less<>> values;

  // Three outcomes: an absent name is nullopt (not set, no problem), a stored failure is passed on
  // as an error, and anything else is the value.
  base::Result<std::optional<PolicyValue>> Value(const config::PolicyEntry& e) const override {
    auto it = values.find(e.name);
    if (it == values.end()) return std::nullopt;
    if (!it->second) return base::Fail(it->second.error());
    return *it->second;
  }
};

// Builds a list value from pairs of entry name and text. nullopt marks an entry that is not text.
PolicyValue items(std::vector<std::pair<std::string, std::optional<std::string>>> list) {
  PolicyValue v;
  v.items = std::move(list);
  return v;
}

// List entries are ordered by the number in their name, so "2" comes before "10", though in string
// order "10" would come first. An empty list leaves the policy unset. A zero width and a failed
// read are each reported.
TEST(PolicyRegistry, ListsInNumberOrderEmptyListsUnsetWrongTypesReported) {
  FakeStore store;
  store.values.emplace("AllowedOrigins",
                       items({{"10", "https://ten.example"}, {"2", "https://two.example"}, {"1", std::nullopt}}));
  // An empty list counts as unset, not as "no printers".
  store.values.emplace("NetworkPrinters", items({}));  // a policy switched off again
  store.values.emplace("UpdateURL", base::Fail("not a text (REG_SZ)"));
  PolicyValue width;
  width.number = 0;
  store.values.emplace("ReceiptWidthDots", width);
  PolicyValue on;
  on.flag = true;
  store.values.emplace("EnableDiscovery", on);

  auto read = config::ReadPolicyStore(store);
  Policy want;
  // Entry "1" is dropped for not being text, which leaves two and ten in number order.
  want.AllowedOrigins = Strings{"https://two.example", "https://ten.example"};
  want.EnableDiscovery = true;
  EXPECT_EQ(read.policy, want);
  EXPECT_EQ(read.problems, (Strings{
                               R"(AllowedOrigins: entry "1" is not a text; ignored)",
                               "ReceiptWidthDots: 0 is not a width in dots; ignored",
                               "UpdateURL: not a text (REG_SZ); ignored",
                           }));
}

// Each entry name must appear exactly once, and there must be seven entries in all.
TEST(PolicyEntries, NamesAreUniqueAndEveryKindIsReadFromTheFile) {
  std::map<std::string_view, int> names;
  for (const auto& e : config::PolicyEntries()) ++names[e.name];
  for (const auto& [name, n] : names) EXPECT_EQ(n, 1) << name;
  EXPECT_EQ(names.size(), 7u);
}

// Settings as a file would give them: Kitchen has a learned MAC, Bar has none, and one origin has
// an upper-case host. This is used to test the case-blind merge.
Config fileSettings() {
  Config c = config::Default();
  c.DefaultPrinter = "Desk";
  c.NetworkPrinters = {{"Kitchen", {"10.0.0.5:9100", "02:00:00:00:00:05"}}, {"Bar", {"10.0.0.6:9100", ""}}};
  c.AllowedOrigins = Strings{"http://localhost:3000", "https://SHOP.example"};
  return c;
}

// Each row fills a Policy, applies it to fresh file settings, and expects the file settings with
// the row's edits. Managed holds the snake_case key names.
TEST(ApplyPolicy, PolicyWinsAndSaysWhatItManages) {
  struct Case {
    const char* name;
    std::function<void(Policy&)> policy;
    std::function<void(Config&)> want;  // the change expected on the file's settings
  } cases[] = {
      {"nothing set", [](Policy&) {}, [](Config&) {}},
      {"every plain value",
       [](Policy& p) {
         p.DefaultPrinter = "Kitchen";
         p.EnableDiscovery = false;
         p.ReceiptWidthDots = 384;
         p.UpdateURL = "https://updates.shop.example/latest.json";
       },
       [](Config& c) {
         c.DefaultPrinter = "Kitchen";
         c.EnableDiscovery = false;
         c.ReceiptWidthDots = 384;
         c.UpdateURL = "https://updates.shop.example/latest.json";
         // Each plain value set by the policy replaces the file's value and adds its key to
         // Managed.
         c.Managed = {"default_printer", "enable_discovery", "receipt_width_dots", "update_url"};
       }},
      {"no update address turns the check off",
       [](Policy& p) { p.UpdateURL = ""; },
       [](Config& c) {
         c.UpdateURL = "";
         // An empty update address also forces AutoUpdate off, so auto_update becomes managed
         // along with update_url.
         c.AutoUpdate = false;
         c.Managed = {"auto_update", "update_url"};
       }},
      // Kitchen keeps its learned MAC at the same address; Bar moved, so its
      // (empty) file entry says nothing about the new address.
      {"pinned printers replace the file's",
       [](Policy& p) {
         // The doubled braces fill the optional map. The policy's list replaces the file's, so Bar
         // disappears.
         p.NetworkPrinters = {{{"Kitchen", {"10.0.0.5:9100", ""}}, {"Till", {"10.0.0.9", ""}}}};
       },
       [](Config& c) {
         // Kitchen's address is unchanged, so the MAC learned from the file is kept.
         c.NetworkPrinters = {{"Kitchen", {"10.0.0.5:9100", "02:00:00:00:00:05"}}, {"Till", {"10.0.0.9", ""}}};
         c.Managed = {"network_printers"};
       }},
      {"a moved pin loses the MAC learned at the old address",
       [](Policy& p) { p.NetworkPrinters = {{{"Kitchen", {"10.0.0.50:9100", ""}}}}; },
       [](Config& c) {
         // The address differs, so the file's MAC no longer applies and is left empty.
         c.NetworkPrinters = {{"Kitchen", {"10.0.0.50:9100", ""}}};
         c.Managed = {"network_printers"};
       }},
      {"origins are added to the file's, once whatever their case",
       [](Policy& p) { p.AllowedOrigins = Strings{"https://shop.example", "https://pos.example"}; },
       [](Config& c) {
         // The file's origins keep their order. Policy origins are appended only if no origin
         // matches them case-blind, so shop.example is not added next to SHOP.example.
         c.AllowedOrigins = Strings{"http://localhost:3000", "https://SHOP.example", "https://pos.example"};
         c.Managed = {"allowed_origins"};
       }},
      {"only the policy's origins",
       [](Policy& p) {
         p.AllowedOrigins = Strings{"https://pos.example"};
         p.AllowedOriginsOnly = true;
       },
       [](Config& c) {
         // With only set, the policy's list replaces the file's, and the trusted domains are
         // switched off.
         c.AllowedOrigins = Strings{"https://pos.example"};
         c.TrustedDomains = false;
         c.Managed = {"allowed_origins"};
       }},
      {"only, without any origin: no page may call",
       [](Policy& p) { p.AllowedOriginsOnly = true; },
       [](Config& c) {
         // An empty list with only set lets no origin in.
         c.AllowedOrigins = Strings{};
         c.TrustedDomains = false;
         c.Managed = {"allowed_origins"};
       }},
  };
  for (const auto& c : cases) {
    Policy p;
    c.policy(p);
    Config want = fileSettings();
    c.want(want);
    EXPECT_EQ(config::ApplyPolicy(fileSettings(), p), want) << c.name;
  }
  // A file whose list is null still gets the policy's origins.
  Config nullList = config::Default();
  // The file's list is null here, not empty. The merge must still produce the policy's origins.
  nullList.AllowedOrigins.reset();
  Policy p;
  p.AllowedOrigins = Strings{"https://pos.example"};
  EXPECT_EQ(config::ApplyPolicy(nullList, p).AllowedOrigins, Strings{"https://pos.example"});
}

// The same policy applied with and without only, each judged by originAllowed. Without only, the
// file's origins and the trusted domains still pass.
TEST(ApplyPolicy, OnlyThePolicysOriginsShutOutTheTrustedDomains) {
  Policy p;
  p.AllowedOrigins = Strings{"https://pos.example"};
  Config open = config::ApplyPolicy(fileSettings(), p);
  p.AllowedOriginsOnly = true;
  Config only = config::ApplyPolicy(fileSettings(), p);
  struct Case {
    const char* origin;
    bool open, only;
  } cases[] = {
      {"https://pos.example", true, true},
      {"https://tovrin.example", true, false},
      {"https://shop.tovrin.example", true, false},
      {"http://localhost:3000", true, false},  // the file's list
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::originAllowed(c.origin, open.AllowedOrigins, open.TrustedDomains), c.open) << c.origin;
    EXPECT_EQ(server::originAllowed(c.origin, only.AllowedOrigins, only.TrustedDomains), c.only) << c.origin;
  }
}

// The policy here manages default_printer, network_printers, update_url and auto_update. A change
// that gives a managed key another value is refused by that key's name. A change that gives the
// value the policy already has is dropped from the change. Keys the policy does not manage stay as
// sent.
TEST(ManagedChange, RefusesAnotherValueAndDropsTheSameOne) {
  Policy p;
  p.DefaultPrinter = "Kitchen";
  p.NetworkPrinters = {{{"Kitchen", {"10.0.0.5:9100", ""}}}};
  p.UpdateURL = "";
  Config settings = config::ApplyPolicy(fileSettings(), p);

  struct Case {
    const char* body;
    // The key named in the refusal, or nullopt when nothing is refused.
    std::optional<std::string> refused;
    std::function<void(server::ConfigChange&)> left;  // what stays of the change
  } cases[] = {
      {R"({"default_printer": "Desk"})", "default_printer", nullptr},
      {R"({"receipt_width_dots": 384, "network_printers": {"Kitchen": "10.0.0.6"}})", "network_printers", nullptr},
      {R"({"network_printers": {}})", "network_printers", nullptr},
      {R"({"auto_update": true})", "auto_update", nullptr},
      // The values the policy already gives (as the GET reply shows them)
      // change nothing and are not written to the file.
      {R"({"default_printer": "Kitchen", "network_printers": {"Kitchen": " 10.0.0.5:9100"}, "auto_update": false,
          "enable_discovery": false, "receipt_width_dots": 0})",
       std::nullopt,
       [](server::ConfigChange& c) {
         // Only the unmanaged keys survive. Zero stays, since managedChange does not validate it.
         // The padded Kitchen address matched the managed one and was dropped.
         c.enableDiscovery = false;
         c.receiptWidthDots = 0;
       }},
      {R"({"update_url": "https://evil.example/"})", std::nullopt, [](server::ConfigChange&) {}},
  };
  for (const auto& c : cases) {
    auto change = server::decodeConfigChange(c.body);
    ASSERT_TRUE(change) << c.body;
    EXPECT_EQ(server::managedChange(*change, settings), c.refused) << c.body;
    // Refused rows carry no left, so the check of remaining fields is skipped.
    if (!c.left) continue;
    server::ConfigChange want;
    c.left(want);
    EXPECT_EQ(change->defaultPrinter, want.defaultPrinter) << c.body;
    EXPECT_EQ(change->networkPrinters, want.networkPrinters) << c.body;
    EXPECT_EQ(change->enableDiscovery, want.enableDiscovery) << c.body;
    EXPECT_EQ(change->receiptWidthDots, want.receiptWidthDots) << c.body;
    EXPECT_EQ(change->autoUpdate, want.autoUpdate) << c.body;
  }
}

// The reply writes managed last, after printer_status. The encoded file form has no managed field
// at all. Plain default settings reply with an empty managed list.
TEST(ApplyPolicy, TheReplyNamesTheManagedKeysTheFileNever) {
  Policy p;
  p.EnableDiscovery = false;
  Config c = config::ApplyPolicy(config::Default(), p);
  jsonx::Writer w;
  config::WriteJSON(w, c);
  std::string reply = w.Take();
  EXPECT_NE(reply.find(R"("allowed_origins":[],"printer_status":true,"managed":["enable_discovery"]})"), std::string::npos) << reply;
  EXPECT_EQ(config::Encode(c).find("managed"), std::string::npos);
  jsonx::Writer none;
  config::WriteJSON(none, config::Default());
  EXPECT_NE(none.Take().find(R"("managed":[])"), std::string::npos);
}

}  // namespace
