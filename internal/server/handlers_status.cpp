// /status: the agent's version and health in one object.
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
  w.Key("version").String(ReportedVersion());
  w.Key("windows_printers").Int(printers ? static_cast<int64_t>(printers->size()) : 0);
  w.EndObject();

  res.status = 200;
  res.Set("Content-Type", "application/json");
  res.body = w.Take() + "\n";
}

}  // namespace server
