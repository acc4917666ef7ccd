/*
 * Answers /ping and /version straight from memory and builds the route table; only these two
 * entries set quick, so IsQuick sends just them to the I/O thread.
 */
#include "internal/server/routes.h"

#include "internal/server/server.h"

namespace server {

void handlePing(const Request&, Response& res, const config::Config&, printing::Printing&) {
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.body = "pong";
}

void handleVersion(const Request&, Response& res, const config::Config&, printing::Printing&) {
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.body = ReportedVersion();
}

// "/" matches every path no other entry matches, so "/printers/v2" needs an entry of its own.
std::vector<Route> Routes() {
  return {
      {"/ping", handlePing, true},
      {"/version", handleVersion, true},
      {"/status", handleStatus},
      {"/printers", handlePrinters},
      {"/printers/v2", handlePrintersV2},
      {"/printer-status", handlePrinterStatus},
      {"/discover", handleDiscover},
      {"/config", handleConfig},
      {"/print-image", handlePrintImage},
      {"/print-images-batch", handlePrintImagesBatch},
      {"/test-print", handleTestPrint},
      {"/log", handleLog},
      {"/", handleRaw},
  };
}

}  // namespace server
