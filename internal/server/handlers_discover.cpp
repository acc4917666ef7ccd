// /discover: a fresh discovery, whatever the settings say.
#include "internal/jsonx/writer.h"
#include "internal/printing/discovery_cache.h"
#include "internal/server/routes.h"

namespace server {

void handleDiscover(const Request& req, Response& res, const config::Config&) {
  printing::Discovery().invalidate();
  auto found = printing::Discovery().get(req.context, true);
  jsonx::Writer w;
  printer::WriteJSONList(w, found);
  res.Set("Content-Type", "application/json");
  res.body = w.Take();
  res.body += '\n';
}

}  // namespace server
