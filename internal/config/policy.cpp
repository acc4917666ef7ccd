#include "internal/config/policy.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "internal/base/text.h"
#include "internal/jsonx/decode.h"
#include "internal/jsonx/value.h"
#include "internal/logx/logx.h"

namespace config {

namespace {

// The policy values the agent reads. The administrative template
// (installer/policy) must carry exactly these names; CI compares the two.
constexpr std::array<PolicyEntry, 7> kEntries = {{
    {"AllowedOrigins", PolicyKind::kList, "allowed_origins"},
    {"AllowedOriginsOnly", PolicyKind::kSwitch, "allowed_origins_only"},
    {"DefaultPrinter", PolicyKind::kText, "default_printer"},
    {"EnableDiscovery", PolicyKind::kSwitch, "enable_discovery"},
    {"NetworkPrinters", PolicyKind::kNamedList, "network_printers"},
    {"ReceiptWidthDots", PolicyKind::kNumber, "receipt_width_dots"},
    {"UpdateURL", PolicyKind::kText, "update_url"},
}};

// numberedFirst orders a list's values as an administrator numbered them:
// "2" before "10"; other names after the numbers, by name.
bool numberedFirst(const std::string& a, const std::string& b) {
  auto number = [](const std::string& s) -> std::optional<uint64_t> {
    if (s.empty() || s.size() > 18) return std::nullopt;
    uint64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
  };
  auto na = number(a), nb = number(b);
  if (na && nb) return *na < *nb;
  if (na || nb) return na.has_value();
  return a < b;
}

// build turns the values that a source gave into a policy. Every check that
// does not depend on the source is made here, once for both systems;
// problems name the value as the source does (label).
void build(const PolicyEntry& e, std::string_view label, const PolicyValue& v, PolicyRead& out) {
  Policy& p = out.policy;
  auto problem = [&](std::string_view what) { out.problems.push_back(fmt::format("{}: {}; ignored", label, what)); };
  if (e.name == "AllowedOrigins") {
    auto items = *v.items;
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return numberedFirst(a.first, b.first); });
    std::vector<std::string> origins;
    for (const auto& [name, text] : items) {
      if (!text) {
        problem(fmt::format("entry {} is not a text", base::Quote(name)));
        continue;
      }
      std::string origin(base::TrimSpace(*text));
      if (!origin.empty()) origins.push_back(std::move(origin));
    }
    p.AllowedOrigins = std::move(origins);
  } else if (e.name == "AllowedOriginsOnly") {
    p.AllowedOriginsOnly = *v.flag;
  } else if (e.name == "DefaultPrinter") {
    p.DefaultPrinter = *v.text;
  } else if (e.name == "EnableDiscovery") {
    p.EnableDiscovery = *v.flag;
  } else if (e.name == "NetworkPrinters") {
    std::map<std::string, PinnedPrinter> pins;
    for (const auto& [name, text] : *v.items) {
      std::string address = text ? std::string(base::TrimSpace(*text)) : "";
      if (name.empty() || address.empty()) {
        problem(fmt::format("printer {} {}", base::Quote(name),
                            !text ? "has an address that is not a text" : name.empty() ? "has no name" : "has no address"));
        continue;
      }
      PinnedPrinter pin{address, ""};
      if (auto k = v.printerKeys.find(name); k != v.printerKeys.end()) {
        if (auto checked = CheckPrinterKeys(k->second); !checked) {
          problem(fmt::format("printer {}: {}", base::Quote(name), checked.error().message()));
          continue;
        }
        pin.Language = k->second.Language;
        pin.Dpi = k->second.Dpi;
        pin.WidthDots = k->second.WidthDots;
      }
      pins[name] = std::move(pin);
    }
    p.NetworkPrinters = std::move(pins);
  } else if (e.name == "ReceiptWidthDots") {
    if (*v.number <= 0) return problem(fmt::format("{} is not a width in dots", *v.number));
    p.ReceiptWidthDots = *v.number;
  } else if (e.name == "UpdateURL") {
    p.UpdateURL = std::string(base::TrimSpace(*v.text));
  }
}

// fileValue reads one member of the policy file as its entry's kind wants it.
base::Result<std::optional<PolicyValue>> fileValue(const PolicyEntry& e, const jsonx::Value& v) {
  if (v.isNull()) return std::nullopt;
  PolicyValue out;
  auto wrongType = [&](std::string_view want) { return base::Fail(jsonx::TypeError(e.fileKey, want, v)); };
  switch (e.kind) {
    case PolicyKind::kText:
      if (!v.isString()) return wrongType("a string");
      out.text = v.text;
      break;
    case PolicyKind::kNumber:
      if (v.type != jsonx::Value::Type::Number || !v.isInteger || !v.fitsInt64) return wrongType("an integer");
      out.number = v.integer;
      break;
    case PolicyKind::kSwitch:
      if (v.type != jsonx::Value::Type::Bool) return wrongType("a boolean");
      out.flag = v.boolean;
      break;
    case PolicyKind::kList: {
      if (!v.isArray()) return wrongType("an array of strings");
      out.items.emplace();
      size_t n = 0;
      for (const auto& item : v.items) {
        ++n;
        out.items->emplace_back(std::to_string(n), item.isString() ? std::optional(item.text) : std::nullopt);
      }
      break;
    }
    case PolicyKind::kNamedList:
      if (!v.isObject()) return wrongType("an object of address strings");
      out.items.emplace();
      for (const auto& [name, item] : v.members) {
        PinnedPrinter pin;
        if (item.isObject() && UnmarshalPinned(item, &pin)) {
          out.items->emplace_back(name, pin.Address);
          out.printerKeys[name] = std::move(pin);
          continue;
        }
        out.items->emplace_back(name, item.isString() ? std::optional(item.text) : std::nullopt);
      }
      break;
  }
  return out;
}

}  // namespace

std::span<const PolicyEntry> PolicyEntries() { return kEntries; }

PolicyRead ReadPolicyStore(const PolicyStore& store) {
  PolicyRead out;
  for (const PolicyEntry& e : kEntries) {
    auto v = store.Value(e);
    if (!v) {
      out.problems.push_back(fmt::format("{}: {}; ignored", e.name, v.error().message()));
      continue;
    }
    // A list without entries is what Group Policy leaves behind when the
    // policy is switched off again: not set.
    if (*v && !((*v)->items && (*v)->items->empty())) build(e, e.name, **v, out);
  }
  return out;
}

PolicyRead DecodePolicyFile(std::string_view text) {
  PolicyRead out;
  auto doc = jsonx::Parse(text, jsonx::Trailing::Refuse);
  if (!doc) {
    out.problems.push_back(fmt::format("not read: {}", doc.error().message()));
    return out;
  }
  if (!doc->isObject()) {
    out.problems.push_back(fmt::format("not read: the policy must be a JSON object, not {}", jsonx::TypeName(*doc)));
    return out;
  }
  std::vector<jsonx::Field> fields;
  for (const PolicyEntry& e : kEntries) {
    fields.push_back(jsonx::CustomField(e.fileKey, [&e, &out](const jsonx::Value& v) -> base::Status {
      auto value = fileValue(e, v);
      if (!value)
        out.problems.push_back(fmt::format("{}; ignored", value.error().message()));
      else if (*value)
        build(e, e.fileKey, **value, out);
      return {};
    }));
  }
  (void)jsonx::DecodeObject(*doc, fields);
  // A misspelt key would otherwise leave the setting to each PC unnoticed.
  for (const auto& [key, value] : doc->members) {
    bool known = std::any_of(kEntries.begin(), kEntries.end(),
                             [&key](const PolicyEntry& e) { return base::EqualFold(e.fileKey, key); });
    if (!known) out.problems.push_back(fmt::format("unknown key {}; ignored", base::Quote(key)));
  }
  return out;
}

Config ApplyPolicy(Config c, const Policy& p) {
  c.Managed.clear();
  c.TrustedDomains = true;
  if (p.DefaultPrinter) {
    c.DefaultPrinter = *p.DefaultPrinter;
    c.Managed.push_back("default_printer");
  }
  if (p.NetworkPrinters) {
    std::map<std::string, PinnedPrinter> pins = *p.NetworkPrinters;
    for (auto& [name, pin] : pins) {
      auto learned = c.NetworkPrinters.find(name);
      if (pin.MAC.empty() && learned != c.NetworkPrinters.end() && learned->second.Address == pin.Address)
        pin.MAC = learned->second.MAC;
    }
    c.NetworkPrinters = std::move(pins);
    c.Managed.push_back("network_printers");
  }
  if (p.EnableDiscovery) {
    c.EnableDiscovery = *p.EnableDiscovery;
    c.Managed.push_back("enable_discovery");
  }
  if (p.ReceiptWidthDots) {
    c.ReceiptWidthDots = *p.ReceiptWidthDots;
    c.Managed.push_back("receipt_width_dots");
  }
  if (p.UpdateURL) {
    c.UpdateURL = *p.UpdateURL;
    // Without an address there is nothing to check: the switch is off too,
    // and shown so, rather than on and doing nothing.
    if (c.UpdateURL.empty()) {
      c.AutoUpdate = false;
      c.Managed.push_back("auto_update");
    }
    c.Managed.push_back("update_url");
  }
  if (p.AllowedOrigins || p.AllowedOriginsOnly) {
    std::vector<std::string> origins;
    if (!p.AllowedOriginsOnly && c.AllowedOrigins) origins = *c.AllowedOrigins;
    for (const auto& origin : p.AllowedOrigins.value_or(std::vector<std::string>{})) {
      bool listed = std::any_of(origins.begin(), origins.end(),
                                [&origin](const std::string& o) { return base::EqualFold(o, origin); });
      if (!listed) origins.push_back(origin);
    }
    c.AllowedOrigins = std::move(origins);
    c.TrustedDomains = !p.AllowedOriginsOnly;
    c.Managed.push_back("allowed_origins");
  }
  return c;
}

namespace {

// The last reading's summary, so that a policy read at every request is
// logged once per change rather than once per request.
std::mutex reportMu;
std::string lastReport;

std::string summary(const Config& applied, const PolicyRead& read) {
  std::string text = applied.Managed.empty() ? "" : "manages " + base::ListText(applied.Managed);
  for (const auto& problem : read.problems) text += "\n" + problem;
  return text;
}

}  // namespace

// Load lives here rather than beside LoadFrom: what applies is the file with
// the policy over it, and tools that only decode settings files need none of this.
Config Load() { return WithPolicy(LoadFrom(Path())); }

Config WithPolicy(Config file) {
  PolicyRead read = ReadPolicy();
  Config applied = ApplyPolicy(std::move(file), read.policy);
  std::string report = summary(applied, read);
  std::lock_guard lock(reportMu);
  if (report != lastReport) {
    if (applied.Managed.empty() && lastReport.starts_with("manages"))
      logx::Log("policy: no setting is managed any more");
    if (!applied.Managed.empty())
      logx::Logf("policy: the administrator's policy manages {}{}", base::ListText(applied.Managed),
                 applied.TrustedDomains ? "" : " (only its origins may call)");
    for (const auto& problem : read.problems) logx::Logf("policy: {}", problem);
    lastReport = std::move(report);
  }
  return applied;
}

}  // namespace config
