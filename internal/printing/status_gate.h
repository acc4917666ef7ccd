// The printer's own word around a network job: a job for a printer that
// says it can't print (no paper, cover open, offline) is refused before a
// byte is sent, and one that stopped while taking the job turns the reply
// into an error, so that a receipt is never lost behind an "OK".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/netstatus/cache.h"
#include "internal/printer/printer.h"
#include "internal/printing/printing.h"

namespace printing {

// The memory of printer states that every request of the process shares.
std::shared_ptr<netstatus::Cache> SystemStatusCache();

// statusLanguage is the language the printer that a request names is asked
// in: a pinned printer's own, else what the request said it speaks
// (requestLanguage, "" for ESC/POS).
netstatus::Language statusLanguage(const std::string& requested, const config::Config& settings,
                                   std::string_view requestLanguage = "");

// statusLabel names the printer in the cashier's text: the pinned name the
// request gave, else its host:port.
std::string statusLabel(const std::string& requested, const printer::Target& target, const config::Config& settings);

// sendWithStatus runs send between a look at the printer's state (from the
// cache, asked when not fresh) and a fresh question afterwards. Without a
// cache, or with the printer_status setting off, it only sends.
// requestLanguage is the language a request gave for a printer named by
// its address.
base::Status sendWithStatus(netstatus::Cache* cache, const std::string& requested, const printer::Target& target,
                            const config::Config& settings, const std::function<base::Status()>& send,
                            std::string_view requestLanguage = "");

// statesFrom answers Printing::States from cache. Only a private network
// address is ever asked; any other printer reads as unknown.
std::vector<PrinterState> statesFrom(netstatus::Cache& cache, const std::vector<printer::Printer>& printers,
                                     const config::Config& settings);

// ListedState is the state shown in the printer lists: silence is shown as
// "unknown", since many printers print without ever answering.
std::string ListedState(netstatus::State state);

}  // namespace printing
