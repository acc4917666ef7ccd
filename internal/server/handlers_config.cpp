// GET/POST /config (the settings) and /log (the end of the agent's log).
#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/config/policy.h"
#include "internal/jsonx/decode.h"
#include "internal/jsonx/value.h"
#include "internal/jsonx/writer.h"
#include "internal/logx/logx.h"
#include "internal/server/config_change.h"
#include "internal/printing/delivery.h"
#include "internal/server/routes.h"
#include "internal/server/server.h"

namespace server {

namespace {

jsonx::Field optionalString(std::string_view key, std::optional<std::string>* out) {
  return jsonx::CustomField(key, [key, out](const jsonx::Value& v) -> base::Status {
    if (!v.isString()) return base::Fail(jsonx::TypeError(key, "a string", v));
    *out = v.text;
    return {};
  });
}

jsonx::Field optionalBool(std::string_view key, std::optional<bool>* out) {
  return jsonx::CustomField(key, [key, out](const jsonx::Value& v) -> base::Status {
    if (v.type != jsonx::Value::Type::Bool) return base::Fail(jsonx::TypeError(key, "a boolean", v));
    *out = v.boolean;
    return {};
  });
}

jsonx::Field optionalInt64(std::string_view key, std::optional<int64_t>* out) {
  return jsonx::CustomField(key, [key, out](const jsonx::Value& v) -> base::Status {
    int64_t n = 0;
    if (auto s = jsonx::Int64Field(key, &n).set(v); !s) return s;
    *out = n;
    return {};
  });
}

// pinnedKeys reads the object form of a pinned printer in a change
// request: its address, and its language, dpi and width, each checked.
base::Status pinnedKeys(std::string_view key, const std::string& name, const jsonx::Value& v, std::string* address,
                        config::PinnedPrinter* keys) {
  std::optional<std::string> given, language;
  std::optional<int64_t> dpi, width;
  auto s = jsonx::DecodeObject(v, {optionalString("address", &given), optionalString("language", &language),
                                   optionalInt64("dpi", &dpi), optionalInt64("width_dots", &width)});
  if (!s) return base::Errorf("{}.{}: {}", key, name, s.error().message());
  *address = given.value_or("");
  if (language) keys->Language = *language;
  if (dpi) keys->Dpi = *dpi;
  if (width) keys->WidthDots = *width;
  // Given as 0, dpi and width would read as unset: refuse them as any value out of range.
  if (dpi && *dpi == 0) keys->Dpi = -1;
  if (width && *width == 0) keys->WidthDots = -1;
  if (auto checked = config::CheckPrinterKeys(*keys); !checked)
    return base::Errorf("{}.{}: {}", key, name, checked.error().message());
  if (language) keys->Language = std::string(config::CanonicalLanguage(*language));
  return {};
}

// The pinned printers of a change request: names to address texts, or to
// objects with an address and the printer's keys. A pin without an address
// (null, or only blanks) could never print, and saving it would hide the
// mistake until the first job: it is refused by name.
jsonx::Field pinnedMap(std::string_view key, ConfigChange* change) {
  return jsonx::CustomField(key, [key, change](const jsonx::Value& v) -> base::Status {
    auto wrongType = [&](const jsonx::Value& got) {
      return base::Fail(jsonx::TypeError(key, "an object of address strings or printer objects", got));
    };
    if (!v.isObject()) return wrongType(v);
    std::map<std::string, std::string> m;
    std::map<std::string, config::PinnedPrinter> keys;
    for (const auto& [name, value] : v.members) {
      std::string address = value.isString() ? value.text : "";
      if (value.isObject()) {
        config::PinnedPrinter k;
        if (auto s = pinnedKeys(key, name, value, &address, &k); !s) return s;
        keys[name] = std::move(k);
      } else if (!value.isNull() && !value.isString()) {
        return wrongType(value);
      }
      if (base::TrimSpace(address).empty())
        return base::Errorf("{}: pinned printer {} has no address", key, base::Quote(name));
      m[name] = std::move(address);
    }
    change->networkPrinters = std::move(m);
    change->printerKeys = std::move(keys);
    return {};
  });
}

bool managed(const config::Config& settings, std::string_view key) {
  return std::find(settings.Managed.begin(), settings.Managed.end(), key) != settings.Managed.end();
}

bool samePins(const std::map<std::string, config::PinnedPrinter>& pinned,
              const std::map<std::string, std::string>& requested,
              const std::map<std::string, config::PinnedPrinter>& keys) {
  if (pinned.size() != requested.size()) return false;
  for (const auto& [name, address] : requested) {
    auto it = pinned.find(name);
    if (it == pinned.end() || it->second.Address != base::TrimSpace(address)) return false;
    if (auto k = keys.find(name);
        k != keys.end() && (k->second.Language != it->second.Language || k->second.Dpi != it->second.Dpi ||
                            k->second.WidthDots != it->second.WidthDots))
      return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> managedChange(ConfigChange& change, const config::Config& settings) {
  std::optional<std::string> refused;
  // Each present managed key either asks for the value the policy already
  // gives (dropped: the file keeps its own) or for another (refused).
  auto judge = [&](std::string_view key, auto& field, auto differs) {
    if (!field || !managed(settings, key)) return;
    if (differs(*field) && !refused) refused = std::string(key);
    field.reset();
  };
  judge("default_printer", change.defaultPrinter, [&](const std::string& v) { return v != settings.DefaultPrinter; });
  judge("network_printers", change.networkPrinters, [&](const std::map<std::string, std::string>& v) {
    return !samePins(settings.NetworkPrinters, v, change.printerKeys);
  });
  judge("enable_discovery", change.enableDiscovery, [&](bool v) { return v != settings.EnableDiscovery; });
  // A width of 0 or less is ignored anyway: it asks for no change.
  judge("receipt_width_dots", change.receiptWidthDots,
        [&](int64_t v) { return v > 0 && v != settings.ReceiptWidthDots; });
  judge("auto_update", change.autoUpdate, [&](bool v) { return v != settings.AutoUpdate; });
  return refused;
}

namespace {

void replyJSON(Response& res, const config::Config& c) {
  jsonx::Writer w;
  config::WriteJSON(w, c);
  res.status = 200;
  res.Set("Content-Type", "application/json");
  res.body = w.Take();
  res.body.push_back('\n');
}

}  // namespace

base::Result<ConfigChange> decodeConfigChange(std::string_view body) {
  auto doc = jsonx::Parse(body, jsonx::Trailing::Ignore);
  if (!doc) return base::Fail(doc.error());
  ConfigChange ch;
  auto s = jsonx::DecodeObject(*doc, {
                                         optionalString("default_printer", &ch.defaultPrinter),
                                         pinnedMap("network_printers", &ch),
                                         optionalBool("enable_discovery", &ch.enableDiscovery),
                                         optionalInt64("receipt_width_dots", &ch.receiptWidthDots),
                                         optionalBool("auto_update", &ch.autoUpdate),
                                         optionalBool("printer_status", &ch.printerStatus),
                                     });
  if (!s) return base::Fail(s.error());
  return ch;
}

void applyConfigChange(config::Config& c, const ConfigChange& ch,
                       const std::function<std::string(std::string_view host)>& lookupMAC) {
  if (ch.defaultPrinter) c.DefaultPrinter = *ch.defaultPrinter;
  if (ch.networkPrinters) {
    auto pins = printing::buildPinnedMapWith(c.NetworkPrinters, *ch.networkPrinters, lookupMAC);
    for (auto& [name, pin] : pins) {
      const config::PinnedPrinter* from = nullptr;
      if (auto k = ch.printerKeys.find(name); k != ch.printerKeys.end()) {
        from = &k->second;
        pin.Bare = false;
      } else if (auto old = c.NetworkPrinters.find(name); old != c.NetworkPrinters.end()) {
        from = &old->second;  // an address text moves a printer; it speaks as before
      }
      if (!from) continue;
      pin.Language = from->Language;
      pin.Dpi = from->Dpi;
      pin.WidthDots = from->WidthDots;
    }
    c.NetworkPrinters = std::move(pins);
  }
  if (ch.enableDiscovery) c.EnableDiscovery = *ch.enableDiscovery;
  if (ch.receiptWidthDots && *ch.receiptWidthDots > 0) c.ReceiptWidthDots = *ch.receiptWidthDots;
  if (ch.autoUpdate) c.AutoUpdate = *ch.autoUpdate;
  if (ch.printerStatus) c.PrinterStatus = *ch.printerStatus;
}

base::Result<config::Config> postConfig(
    const ConfigChange& change, const config::Config& snapshot,
    const std::function<std::string(std::string_view host)>& lookupMAC,
    const std::function<base::Result<config::Config>(const std::function<bool(config::Config&)>&)>& update) {
  // A MAC lookup may wait for the network; do it before taking the settings
  // lock, against the settings as this request saw them. Under the lock the
  // answers are reused; an address that appeared meanwhile is looked up there.
  std::unordered_map<std::string, std::string> known;
  auto remember = [&](std::string_view host) {
    std::string key(host);
    if (auto it = known.find(key); it != known.end()) return it->second;
    std::string mac = lookupMAC(host);
    known.emplace(std::move(key), mac);
    return mac;
  };
  if (change.networkPrinters) printing::buildPinnedMapWith(snapshot.NetworkPrinters, *change.networkPrinters, remember);
  // A POST always saves, even when it changes nothing.
  return update([&](config::Config& c) {
    applyConfigChange(c, change, remember);
    return true;
  });
}

void handleConfig(const Request& req, Response& res, const config::Config& settings, printing::Printing& printing) {
  if (req.method == "GET") return replyJSON(res, settings);
  if (req.method != "POST") return notFound(res);
  auto change = decodeConfigChange(req.body);
  if (!change) return writeErr(res, 400, change.error());
  if (auto key = managedChange(*change, settings))
    return writeErr(res, 403, base::Errorf("cannot change {}: it is managed by an administrator", *key).error());
  auto saved = postConfig(
      *change, settings, [&printing](std::string_view host) { return printing.LookupMAC(host); }, config::Update);
  // A change of the setting discovers afresh at the next list with it on.
  if (change->enableDiscovery) printing.ForgetDiscovered();
  if (!saved) return writeErr(res, 500, base::Error("could not save settings: " + saved.error().message()));
  // The file holds its own values; the reply shows what applies.
  config::Config applied = config::WithPolicy(std::move(*saved));
  logx::Logf("/config updated \u2014 default printer {}", base::Quote(applied.DefaultPrinter));
  replyJSON(res, applied);
}

void handleLog(const Request&, Response& res, const config::Config&, printing::Printing&) {
  auto tail = logx::Tail(300);
  if (!tail) return writeErr(res, 404, base::Error("log not available: " + tail.error().message()));
  res.status = 200;
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(*tail);
}

}  // namespace server
