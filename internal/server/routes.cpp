#include "internal/server/routes.h"

#include "internal/server/server.h"

namespace server {

namespace {
// Routes whose handlers are not part of this build answer like unknown paths.
void notAvailable(const Request&, Response& res, const config::Config&) { notFound(res); }
}  // namespace

void handlePing(const Request&, Response& res, const config::Config&) {
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.body = "pong";
}

void handleVersion(const Request&, Response& res, const config::Config&) {
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.body = ReportedVersion();
}

std::vector<Route> Routes() {
  return {
      {"/ping", handlePing},
      {"/version", handleVersion},
      {"/status", notAvailable},
      {"/printers", notAvailable},
      {"/printers/v2", notAvailable},
      {"/discover", notAvailable},
      {"/config", notAvailable},
      {"/print-image", notAvailable},
      {"/print-images-batch", notAvailable},
      {"/test-print", notAvailable},
      {"/log", notAvailable},
      {"/", notAvailable},
  };
}

}  // namespace server
