// The tray's menu and its refresh. The clicks and the actions are in
// tray_actions.cpp.
#include "cmd/tray/tray.h"

#include <algorithm>

#include "internal/base/build_info.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/logx/logx.h"

namespace tray {

namespace {

const std::string kProduct = "Tovrin Print Agent";

// What a blocking state keeps the printer from, as the balloon says it.
std::optional<std::string> Blocked(const std::string& state) {
  // Only these four states count as blocking; any other, such as "paper near end" or "unknown",
  // gives nothing, so no balloon follows.
  if (state == "paper out") return "is out of paper";
  if (state == "cover open") return "has its cover open";
  if (state == "offline") return "is offline";
  if (state == "ribbon out") return "is out of ribbon";
  return std::nullopt;
}

}  // namespace

std::string PrinterTitle(const PrinterInfo& p) {
  std::string title = p.Name;
  // ESC/POS is what a receipt printer speaks anyway; a label language tells
  // which printer takes labels.
  const std::string language = base::ToLowerASCII(p.Language);
  // Both sides are lowercased, so a Language of "zpl" or "Zpl" adds " (ZPL)"; a Language outside
  // the four adds nothing.
  for (const char* label : {"ZPL", "EPL", "TSPL", "CPCL"}) {
    if (language == base::ToLowerASCII(label)) title += fmt::format(" ({})", label);
  }
  if (p.Kind == "network") title += "  (network)";
  // A printer's own report says more than the list's status ("pinned").
  if (!p.State.empty() && p.State != "ready" && p.State != "unknown") {
    title += "  — " + p.State;
  } else if (!p.Status.empty() && p.Status != "ready") {
    title += "  — " + p.Status;
  }
  return title;
}

std::optional<std::string> AttentionText(const std::string& name, const std::string& before, const std::string& now) {
  // A printer first seen in a blocking state has a before of "", so it is not reported.
  if (before != "ready" && before != "paper near end") return std::nullopt;
  auto blocked = Blocked(now);
  if (!blocked) return std::nullopt;
  return name + " " + *blocked;
}

Tray::Tray(IconLibrary& library, AgentClient& client, System system, Icons icons, std::string dataDir, Timing timing)
    : library_(library),
      client_(client),
      system_(std::move(system)),
      icons_(std::move(icons)),
      dataDir_(std::move(dataDir)),
      timing_(timing) {}

// Close comes before Join so the worker takes no new job and only the running one is waited for.
Tray::~Tray() {
  worker_.Close();
  worker_.Join();
}

config::Config Tray::settings() const {
  // The file is read again on every call, so a changed file or policy shows at the next refresh.
  config::Config file = config::LoadFrom(dataPath("config.json"));
  return system_.policy ? config::ApplyPolicy(std::move(file), system_.policy()) : file;
}

std::string Tray::dataPath(const std::string& name) const {
  // With no folder, the bare name is used; a trailing separator is not doubled, so "C:\data\" with
  // "config.json" gives "C:\data\config.json".
  if (dataDir_.empty()) return name;
  char last = dataDir_.back();
  if (last == '/' || last == '\\') return dataDir_ + name;
#ifdef _WIN32
  return dataDir_ + "\\" + name;
#else
  return dataDir_ + "/" + name;
#endif
}

void Tray::onReady() {
  library_.SetIcon(icons_.grey);
  library_.SetTooltip(kProduct);

  library_.AddEntry(kProduct + " " + base::ProgramVersion(), "")->Disable();
  statusItem = library_.AddEntry("Checking service…", "Current state of the print service");
  statusItem->Disable();
  library_.AddSeparator();
  MenuEntry* printersMenu = library_.AddEntry("Printers", "Printers available to this PC");
  refreshItem = library_.AddEntry("Refresh printer list", "Re-read printers from Windows");
  discoverItem = library_.AddEntry(kScanTitle, "Search the local network for printers on port 9100");
  library_.AddSeparator();
  testItem = library_.AddEntry(kTestTitle, "Send a test page to the default printer");
  logItem = library_.AddEntry("View log", "Open the agent log file");
  settingsItem = library_.AddEntry("Open settings folder", "Open the folder holding config.json");
  library_.AddSeparator();
  restartItem = library_.AddEntry(kRestartTitle, "Requires administrator rights");
  quitItem = library_.AddEntry("Quit", "Close the tray icon (printing keeps working)");

  // The printer entries are a fixed pool of sub-entries under Printers, built once and hidden;
  // refresh only retitles, shows and hides them.
  for (size_t i = 0; i < kPrinterSlots; ++i) {
    printerSlot[i] = printersMenu->AddSubEntry("", "");
    printerSlot[i]->Hide();
  }

  // The worker starts only after every entry exists, because refresh checks statusItem alone
  // before it touches the slots.
  worker_.Start(timing_.tick, [this] { refresh(); });
}

void Tray::onExit() {
  logx::Log("tray: exiting");
  // This only closes the worker; the destructor waits for a job still running.
  worker_.Close();
}

std::vector<PrinterInfo> Tray::printersNow() {
  std::lock_guard lock(mu);
  return printers;
}

void Tray::refresh() {
  // Refresh returns at once when it runs before onReady has set the entries.
  if (!statusItem) return;  // the menu isn't built yet

  // Whoever else holds the agent's address would answer as the agent: it
  // is shown as the service not running, with who holds it.
  auto guard = client_.Guard();
  // A failed guard means another process holds the agent's address, and its message is appended to
  // the tooltip and the status line. The printers are cleared, so printersNow returns nothing and
  // every slot is hidden.
  if (!guard || !client_.ServiceUp()) {
    const std::string reason = guard ? "" : ": " + guard.error().message();
    std::lock_guard display(displayMu_);
    library_.SetIcon(icons_.red);
    library_.SetTooltip(kProduct + " — service not running" + reason);
    statusItem->SetTitle(guard ? "● Print service is NOT running" : "● Print service is NOT running — " + guard.error().message());
    {
      std::lock_guard lock(mu);
      printers.clear();
    }
    for (MenuEntry* slot : printerSlot) slot->Hide();
    return;
  }

  auto list = client_.FetchPrinters();
  // On a failed read, the printers and slots keep their last values; only the icon, tooltip and
  // status line change.
  if (!list) {
    std::lock_guard display(displayMu_);
    library_.SetIcon(icons_.grey);
    library_.SetTooltip(kProduct + " — cannot read printers");
    statusItem->SetTitle("● Running, but printer list unavailable");
    logx::Logf("tray: fetch printers failed: {}", list.error());
    return;
  }

  const size_t n = list->size();
  const config::Config current = settings();
  const std::string& defaultPrinter = current.DefaultPrinter;
  const bool managed = std::find(current.Managed.begin(), current.Managed.end(), "default_printer") != current.Managed.end();
  // This is set before displayMu_ is taken; it is atomic for that reason.
  defaultManaged_ = managed;

  std::lock_guard display(displayMu_);
  // This runs under displayMu_ because watchedName_ and watchedState_ are guarded by it.
  notifyIfStopped(*list, defaultPrinter);
  library_.SetIcon(icons_.blue);
  library_.SetTooltip(fmt::format("{} — {} printer(s)", kProduct, n));
  statusItem->SetTitle(fmt::format("● Running — {} printer(s)", n));
  // The shown slice is copied before the list is moved into printers, which keeps all n printers.
  std::vector<PrinterInfo> shown(list->begin(), list->begin() + std::min(n, kPrinterSlots));
  {
    std::lock_guard lock(mu);
    printers = std::move(*list);
  }
  for (size_t i = 0; i < kPrinterSlots; ++i) {
    MenuEntry* slot = printerSlot[i];
    if (i >= shown.size()) {
      slot->Hide();
      continue;
    }
    const PrinterInfo& p = shown[i];
    slot->SetTitle(PrinterTitle(p));
    if (managed) {
      slot->SetTooltip(kManagedDefault);
      slot->Disable();
    } else {
      slot->SetTooltip(p.Port);
      slot->Enable();
    }
    slot->Show();
    // A configured default printer name wins over the default flag of the read; an empty name
    // falls back to p.Default.
    bool checked = defaultPrinter.empty() ? p.Default : defaultPrinter == p.Name;
    if (checked) {
      slot->Check();
    } else {
      slot->Uncheck();
    }
  }
  // This is logged on every refresh while the list stays too long.
  if (n > kPrinterSlots) logx::Logf("tray: {} printers exceeds {} menu slots — extra hidden", n, kPrinterSlots);
}

// The default printer is the one the check mark shows. A balloon comes
// only when the same printer was seen before and has just stopped: a change
// of default printer starts watching afresh.
void Tray::notifyIfStopped(const std::vector<PrinterInfo>& list, const std::string& defaultPrinter) {
  // When several printers match, the first one is chosen.
  auto chosen = std::find_if(list.begin(), list.end(), [&](const PrinterInfo& p) {
    return defaultPrinter.empty() ? p.Default : defaultPrinter == p.Name;
  });
  std::optional<std::string> attention;
  // States are compared only for the same printer, so a new default starts with no balloon:
  // "Kitchen" going from "ready" to "paper out" gives "Kitchen is out of paper".
  if (chosen != list.end() && chosen->Name == watchedName_) {
    attention = AttentionText(chosen->Name, watchedState_, chosen->State);
  }
  // When no default printer is found, both fields are cleared, and the printer is watched afresh
  // once it reappears.
  watchedName_ = chosen != list.end() ? chosen->Name : "";
  watchedState_ = chosen != list.end() ? chosen->State : "";
  if (!attention) return;
  logx::Logf("tray: {}", *attention);
  library_.Notify(kAttentionTitle, *attention);
}

}  // namespace tray
