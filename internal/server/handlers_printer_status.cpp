// /printer-status: what one network printer says of itself, for a page that
// wants to warn the cashier before a sale rather than after it.
#include "internal/base/text.h"
#include "internal/jsonx/writer.h"
#include "internal/printer/resolve.h"
#include "internal/server/routes.h"
#include "internal/server/server.h"

namespace server {

void handlePrinterStatus(const Request& req, Response& res, const config::Config& settings,
                         printing::Printing& printing) {
  if (req.method != "GET") return notFound(res);
  const std::string requested(base::TrimSpace(req.QueryValue("printer")));
  if (requested.empty()) return writeErr(res, 400, base::Error("no printer specified"));

  // A pinned name or a private address; installed printers report to their
  // spooler, and only a network printer is asked here.
  printer::Printer asked;
  asked.Name = requested;
  asked.Kind = printer::Kind::Network;
  std::string address;
  if (auto it = settings.NetworkPrinters.find(requested); it != settings.NetworkPrinters.end()) {
    if (!printer::looksLikeAddress(it->second.Address, &address))
      return writeErr(res, 400,
                      base::Errorf("pinned printer {} has an invalid or non-private address {}",
                                   base::Quote(requested), base::Quote(it->second.Address))
                          .error());
  } else if (!printer::looksLikeAddress(requested, &address)) {
    return writeErr(res, 404,
                    base::Error(fmt::format("printer {} is not a pinned network printer or a private network address",
                                            base::Quote(requested))));
  } else {
    asked.Name = address;
  }
  asked.Address = address;
  auto states = printing.States({asked}, settings);
  const printing::PrinterState state = states.empty() ? printing::PrinterState{"unknown", ""} : states[0];

  jsonx::Writer w;
  w.BeginObject();
  w.Key("printer").String(asked.Name);
  w.Key("state").String(state.state);
  w.Key("text").String(state.text);
  w.EndObject();
  res.status = 200;
  res.Set("Content-Type", "application/json");
  res.body = w.Take() + "\n";
}

}  // namespace server
