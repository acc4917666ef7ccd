// The agent's settings, kept whole in config.json in the data directory.
// Every request reads them afresh (Load), with the administrator's policy
// over the file's values (policy.h); a change is written whole through a
// temporary file and a rename (Save), or, where a change must not undo
// another one made meanwhile, through Update. Writes carry the file's own
// values only: the policy never ends up in the file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace jsonx {
struct Value;
class Writer;
}  // namespace jsonx

namespace config {

// A pinned network printer: its address ("host:port" or a bare host),
// once learned its MAC address, and the language it prints images in. The
// optional keys are left out of the JSON while they are unset, so that a
// file keeps the keys it had.
struct PinnedPrinter {
  PinnedPrinter() = default;
  PinnedPrinter(std::string address, std::string mac) : Address(std::move(address)), MAC(std::move(mac)) {}

  std::string Address;
  std::string MAC;        // empty until learned
  std::string Language;   // "language": one of kLanguages; empty: ESC/POS
  int64_t Dpi = 0;        // "dpi": dots per inch of a label printer; 0: kDefaultDpi
  int64_t WidthDots = 0;  // "width_dots": a receipt printer's own width; 0: the settings' receipt width
  // Read from a bare address text: written back as one while it holds
  // nothing but the address.
  bool Bare = false;

  bool operator==(const PinnedPrinter&) const = default;
};

// The languages a network printer may speak, the default first.
inline constexpr std::string_view kLanguages[] = {"escpos", "zpl", "epl", "tspl", "cpcl"};
inline constexpr int64_t kDefaultDpi = 203;
inline constexpr int64_t kMinDpi = 100;
inline constexpr int64_t kMaxDpi = 1200;
// The widest receipt: the most an ESC/POS raster row can describe.
inline constexpr int64_t kMaxWidthDots = 65535;

// CanonicalLanguage gives the language of a name in any case ("" is
// "escpos"), or "" for a name that is none of kLanguages.
std::string_view CanonicalLanguage(std::string_view name);
// CheckPrinterKeys says what is wrong with a pinned printer's language,
// dpi or width, as "language must be one of escpos, zpl, epl, tspl, cpcl"
// and the like.
base::Status CheckPrinterKeys(const PinnedPrinter& p);

struct Config {
  std::string DefaultPrinter;
  std::map<std::string, PinnedPrinter> NetworkPrinters;  // ascending byte order of names
  bool EnableDiscovery = true;
  int64_t ReceiptWidthDots = 576;
  bool AutoUpdate = true;
  std::string UpdateURL;
  // Absent when the file says null; written back as null.
  std::optional<std::vector<std::string>> AllowedOrigins;
  // Whether a network printer is asked for its state around each job
  // (PrinterStatusOn). Absent from the file means on; a file that never
  // named it is written back without it.
  std::optional<bool> PrinterStatus;

  // Never read from or written to the file: what the policy decided.
  // Managed lists the settings' keys that the policy sets, in the record's
  // order; TrustedDomains is false when the policy lets only its own
  // origins call.
  std::vector<std::string> Managed;
  bool TrustedDomains = true;

  bool operator==(const Config&) const = default;
};

inline constexpr int64_t kDefaultReceiptWidthDots = 576;

inline bool PrinterStatusOn(const Config& c) { return c.PrinterStatus.value_or(true); }

// DefaultUpdateURL is the HTTPS address of the update manifest on the maker's
// update host (a build setting).
std::string DefaultUpdateURL();

Config Default();
// DataDir is the fixed data directory of both programs.
std::string DataDir();
// Path is config.json in the data directory.
std::string Path();

// Load returns the settings that apply: those in the file (or the defaults
// when the file is missing, unreadable or holds anything it can't decode),
// with this system's policy over them. Never fails.
Config Load();
// Save writes the whole record through config.json.tmp and a rename.
base::Status Save(const Config& c);

// Update applies change to the settings as they stand in the file and saves
// them, all under one lock, so that two updates never undo each other. The
// change returns false when it has nothing to change; nothing is saved then.
// Returns the settings as they stand afterwards.
base::Result<Config> Update(const std::function<bool(Config&)>& change);

// The same operations on an explicit path (for tests and tools). LoadFrom
// reads the file alone, without the policy.
Config LoadFrom(const std::string& path);
base::Status SaveTo(const Config& c, const std::string& path);
base::Result<Config> UpdateAt(const std::string& path, const std::function<bool(Config&)>& change);

// Decode reads a settings text over the defaults; any error is reported.
base::Result<Config> Decode(std::string_view text);
// Encode gives the settings file's text: two-space indentation, no final line feed.
std::string Encode(const Config& c);
// WriteJSON writes the record as one JSON object for the /config reply:
// the file's keys, then "managed" with the keys that the policy sets.
void WriteJSON(jsonx::Writer& w, const Config& c);
// UnmarshalPinned reads one network_printers value: an address string or an
// object with "address", "mac", "language", "dpi" and "width_dots". The
// values are only checked for their JSON type (CheckPrinterKeys says more).
base::Status UnmarshalPinned(const jsonx::Value& v, PinnedPrinter* out);

}  // namespace config
