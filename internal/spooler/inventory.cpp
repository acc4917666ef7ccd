// The parts of the printer inventory that don't depend on the platform.
#include "internal/logx/logx.h"
#include "internal/spooler/spooler.h"

namespace spooler {

// Returns the text of the first bit in order that is set in word, so the most urgent condition
// wins. For example, 0x410 (busy and paper out) gives "paper out". A word of zero, or one holding
// only bits not in the table, gives "ready".
std::string printerStatusText(uint32_t word) {
  struct Bit {
    uint32_t mask;
    const char* text;
  };
  static constexpr Bit order[] = {
      {status::kError, "error"},         {status::kOffline, "offline"},  {status::kPaperOut, "paper out"},
      {status::kPaperJam, "paper jam"},  {status::kDoorOpen, "door open"}, {status::kPaused, "paused"},
      {status::kBusy, "busy"},           {status::kPendingDeletion, "pending deletion"},
  };
  for (const auto& bit : order) {
    if (word & bit.mask) return bit.text;
  }
  return "ready";
}

// Only states 4 and 5 add bits; any other state adds none. Each reason loses one severity suffix
// before matching. "media-jam-error" sets kPaperJam, and an unknown "toner-low-error" sets kError.
// "toner-low-warning" sets nothing.
uint32_t cupsStatusWord(int state, const std::vector<std::string>& reasons) {
  uint32_t word = 0;
  if (state == 4) word |= status::kBusy;
  if (state == 5) word |= status::kPaused;
  for (std::string_view reason : reasons) {
    // Keywords may carry a severity suffix; the condition is the same.
    bool severe = false;
    // At most one suffix is removed, the first in this list that matches.
    for (std::string_view suffix : {"-error", "-warning", "-report"}) {
      if (reason.ends_with(suffix)) {
        severe = suffix == "-error";
        reason.remove_suffix(suffix.size());
        break;
      }
    }
    if (reason == "offline")
      word |= status::kOffline;
    else if (reason == "media-empty" || reason == "media-needed")
      word |= status::kPaperOut;
    else if (reason == "media-jam")
      word |= status::kPaperJam;
    else if (reason == "door-open" || reason == "cover-open" || reason == "interlock-open")
      word |= status::kDoorOpen;
    else if (reason == "paused")
      word |= status::kPaused;
    else if (severe)
      word |= status::kError;
  }
  return word;
}

std::string withoutUserInfo(std::string_view uri) {
  size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return std::string(uri);
  size_t start = scheme + 3;
  size_t end = uri.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = uri.size();
  size_t at = uri.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  return std::string(uri.substr(0, start)) + std::string(uri.substr(start + at + 1));
}

// Names come in ListPrinters' order, duplicates included.
std::vector<std::string> EnumPrinterNames() {
  auto printers = ListPrinters();
  if (!printers) {
    logx::Logf("EnumPrinterNames: {}", printers.error().message());
    return {};
  }
  std::vector<std::string> names;
  names.reserve(printers->size());
  for (const auto& p : *printers) names.push_back(p.Name);
  return names;
}

}  // namespace spooler
