// GET/POST /config (the settings) and /log (the end of the agent's log).
#include <mutex>
#include <unordered_map>

#include "internal/base/text.h"
#include "internal/config/config.h"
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
    if (!v.isString()) return std::unexpected(jsonx::TypeError(key, "a string", v));
    *out = v.text;
    return {};
  });
}

jsonx::Field optionalBool(std::string_view key, std::optional<bool>* out) {
  return jsonx::CustomField(key, [key, out](const jsonx::Value& v) -> base::Status {
    if (v.type != jsonx::Value::Type::Bool) return std::unexpected(jsonx::TypeError(key, "a boolean", v));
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

// The pinned printers of a change request: names to address texts. A pin
// without an address (null, or only blanks) could never print, and saving it
// would hide the mistake until the first job: it is refused by name.
jsonx::Field addressMap(std::string_view key, std::optional<std::map<std::string, std::string>>* out) {
  return jsonx::CustomField(key, [key, out](const jsonx::Value& v) -> base::Status {
    if (!v.isObject()) return std::unexpected(jsonx::TypeError(key, "an object of address strings", v));
    std::map<std::string, std::string> m;
    for (const auto& [name, value] : v.members) {
      if (!value.isNull() && !value.isString())
        return std::unexpected(jsonx::TypeError(key, "an object of address strings", value));
      if (value.isNull() || base::TrimSpace(value.text).empty())
        return base::Errorf("{}: pinned printer {} has no address", key, base::Quote(name));
      m[name] = value.text;
    }
    *out = std::move(m);
    return {};
  });
}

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
                                         addressMap("network_printers", &ch.networkPrinters),
                                         optionalBool("enable_discovery", &ch.enableDiscovery),
                                         optionalInt64("receipt_width_dots", &ch.receiptWidthDots),
                                         optionalBool("auto_update", &ch.autoUpdate),
                                     });
  if (!s) return base::Fail(s.error());
  return ch;
}

void applyConfigChange(config::Config& c, const ConfigChange& ch,
                       const std::function<std::string(std::string_view host)>& lookupMAC) {
  if (ch.defaultPrinter) c.DefaultPrinter = *ch.defaultPrinter;
  if (ch.networkPrinters) c.NetworkPrinters = printing::buildPinnedMapWith(c.NetworkPrinters, *ch.networkPrinters, lookupMAC);
  if (ch.enableDiscovery) c.EnableDiscovery = *ch.enableDiscovery;
  if (ch.receiptWidthDots && *ch.receiptWidthDots > 0) c.ReceiptWidthDots = *ch.receiptWidthDots;
  if (ch.autoUpdate) c.AutoUpdate = *ch.autoUpdate;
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
  auto saved = postConfig(
      *change, settings, [&printing](std::string_view host) { return printing.LookupMAC(host); }, config::Update);
  // A change of the setting discovers afresh at the next list with it on.
  if (change->enableDiscovery) printing.ForgetDiscovered();
  if (!saved) return writeErr(res, 500, base::Error("could not save settings: " + saved.error().message()));
  logx::Logf("/config updated \u2014 default printer {}", base::Quote(saved->DefaultPrinter));
  replyJSON(res, *saved);
}

void handleLog(const Request&, Response& res, const config::Config&, printing::Printing&) {
  auto tail = logx::Tail(300);
  if (!tail) return writeErr(res, 404, base::Error("log not available: " + tail.error().message()));
  res.status = 200;
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(*tail);
}

}  // namespace server
