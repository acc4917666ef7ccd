// /status: the agent's version and health in one object, with the state of
// each pinned network printer.
#include "internal/jsonx/writer.h"
#include "internal/logx/logx.h"
#include "internal/server/routes.h"
#include "internal/server/server.h"

namespace server {

void handleStatus(const Request&, Response& res, const config::Config& settings, printing::Printing& printing) {
  auto printers = printing.Installed();
  const std::string fallback = printing.DefaultInstalled();

  // Keys in ascending byte order; "error" only when the listing failed.
  jsonx::Writer w;
  w.BeginObject();
  w.Key("default_printer").String(fallback);
  w.Key("discovery").Bool(settings.EnableDiscovery);
  if (!printers) w.Key("error").String(printers.error().message());
  w.Key("log").String(logx::Path());
  // The pinned printers by name, each with what it says of itself.
  std::vector<printer::Printer> pinned;
  for (const auto& [name, p] : settings.NetworkPrinters) {
    printer::Printer record;
    record.Name = name;
    record.Kind = printer::Kind::Network;
    record.Address = p.Address;
    pinned.push_back(std::move(record));
  }
  auto states = printing.States(pinned, settings);
  w.Key("network_printers").BeginObject();
  for (size_t i = 0; i < pinned.size() && i < states.size(); ++i) {
    w.Key(pinned[i].Name).BeginObject();
    w.Key("address").String(pinned[i].Address);
    w.Key("state").String(states[i].state);
    if (!states[i].text.empty()) w.Key("text").String(states[i].text);
    w.EndObject();
  }
  w.EndObject();
  w.Key("version").String(ReportedVersion());
  w.Key("windows_printers").Int(printers ? static_cast<int64_t>(printers->size()) : 0);
  w.EndObject();

  res.status = 200;
  res.Set("Content-Type", "application/json");
  res.body = w.Take() + "\n";
}

}  // namespace server
