// Settings that an administrator manages for a whole fleet of PCs: on
// Windows the values under HKLM\SOFTWARE\Policies\Tovrin\PrintAgent (Group
// Policy, Intune), on Linux the file /etc/tovrin/print-agent-policy.json
// (configuration management). A value that the policy sets wins over
// config.json, /config shows it as managed and refuses to change it. The
// policy is read together with the settings, at every request, so a change
// applies at once and a removed policy hands the settings back to the file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace config {

// Policy holds what the administrator set; a value left unset leaves the
// file's setting in charge.
struct Policy {
  std::optional<std::string> DefaultPrinter;
  std::optional<std::map<std::string, PinnedPrinter>> NetworkPrinters;
  std::optional<bool> EnableDiscovery;
  std::optional<int64_t> ReceiptWidthDots;
  // An empty address turns the update check off.
  std::optional<std::string> UpdateURL;
  // Added to the trusted domains and the file's list; with
  // AllowedOriginsOnly set, these origins alone may call.
  std::optional<std::vector<std::string>> AllowedOrigins;
  bool AllowedOriginsOnly = false;

  bool operator==(const Policy&) const = default;
};

// PolicyRead is one reading of the policy: the values, and what was wrong
// with it (a value in error is left unset; an unusable source leaves all).
struct PolicyRead {
  Policy policy;
  std::vector<std::string> problems;
};

// How a policy value is stored: in the registry a text is a REG_SZ, a
// number or a switch a REG_DWORD, and a list is a subkey of that name with
// one REG_SZ per entry: numbered values ("1", "2", …) for a plain list,
// named ones (printer name = address) for a named list. The Linux file
// holds a string, an integer, a boolean, an array of strings and an object
// of strings (whose entries may also be printer objects, as in config.json).
enum class PolicyKind { kText, kNumber, kSwitch, kList, kNamedList };

struct PolicyEntry {
  std::string_view name;     // registry value (or subkey) under the policy key
  PolicyKind kind;
  std::string_view fileKey;  // key in the Linux policy file
};

// PolicyEntries lists every policy value that the agent reads: the one list
// that both readers and the administrative template's check go by.
std::span<const PolicyEntry> PolicyEntries();

// The registry key, below HKEY_LOCAL_MACHINE, and the Linux file.
inline constexpr std::string_view kPolicyKey = "SOFTWARE\\Policies\\Tovrin\\PrintAgent";
inline constexpr std::string_view kPolicyFile = "/etc/tovrin/print-agent-policy.json";

// One value as a source gives it.
struct PolicyValue {
  std::optional<std::string> text;
  std::optional<int64_t> number;
  std::optional<bool> flag;
  // Lists: (name, text) in the source's order; a list value of another type
  // is kept with no text and reported.
  std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> items;
  // A named list's entries given as printer objects (the file only): their
  // language, dpi and width, by name; the address is the item's text.
  std::map<std::string, PinnedPrinter> printerKeys;
};

// PolicyStore is the registry as the reader sees it (a fake in tests).
class PolicyStore {
 public:
  virtual ~PolicyStore() = default;
  // Value returns the value of that name and kind under the policy key,
  // nothing when it is not there, or why it can't be read (another type).
  virtual base::Result<std::optional<PolicyValue>> Value(const PolicyEntry& entry) const = 0;
};

// ReadPolicyStore reads every entry of PolicyEntries from a store.
PolicyRead ReadPolicyStore(const PolicyStore& store);
// DecodePolicyFile reads the Linux policy file's text. A file that is not a
// JSON object is ignored whole; a key the agent doesn't know is reported.
PolicyRead DecodePolicyFile(std::string_view text);

// ReadPolicy reads this system's policy: the registry key on Windows, the
// file on Linux (ignored whole unless root owns it and only root may write
// it). Never fails; what was wrong is in problems.
PolicyRead ReadPolicy();
#ifdef _WIN32
// ReadPolicyKey is ReadPolicy on another key below HKEY_LOCAL_MACHINE (for tests).
PolicyRead ReadPolicyKey(std::string_view keyPath);
#else
// ReadPolicyFile is ReadPolicy on another path (for tests).
PolicyRead ReadPolicyFile(const std::string& path);
#endif

// ApplyPolicy puts the policy over the file's settings and fills Managed and
// TrustedDomains. A pinned printer of the policy keeps the MAC address that
// the file has learned for the same name at the same address.
Config ApplyPolicy(Config file, const Policy& policy);

// WithPolicy reads this system's policy, logs what it manages and what is
// wrong with it whenever that differs from the last reading, and applies it.
Config WithPolicy(Config file);

}  // namespace config
