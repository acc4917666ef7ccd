// /discover: a fresh discovery, whatever the settings say.
#include "internal/jsonx/writer.h"
#include "internal/server/routes.h"

namespace server {

void handleDiscover(const Request& req, Response& res, const config::Config&, printing::Printing& printing) {
  auto found = printing.Discover(req.context);
  jsonx::Writer w;
  printer::WriteJSONList(w, found);
  res.Set("Content-Type", "application/json");
  res.body = w.Take();
  res.body += '\n';
}

}  // namespace server
