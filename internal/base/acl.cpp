/*
 * Builds the access rules for the data folder and its files, writes them as SDDL text, and
 * searches a data directory tree for entries whose owner is not trusted, moving the whole tree
 * aside when one is found. Descriptors share one base list: SYSTEM and Administrators with full
 * access, Users with read-execute. The tree is reached only through the caller's TreeOps callbacks
 * (inspect, list, lock, moveAside). FindForeign checks the root and findIn walks below it.
 * SetAsideUntrusted runs that search and, only when mayProtect is set, locks folders during the
 * walk and moves the root aside.
 */
#include "internal/base/acl.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "internal/base/files.h"

namespace base {

namespace {

// The folder and file descriptors use the same three entries; inheritable decides whether they
// carry OICI and so flow on to children.
std::vector<AllowEntry> adminsAndReaders(bool inheritable) {
  return {
      {kSidSystem, kFileAllAccess, inheritable},
      {kSidAdministrators, kFileAllAccess, inheritable},
      {kSidUsers, kFileReadExecute, inheritable},
  };
}

// The full-access mask prints as the SDDL right FA; any other mask prints as hex, e.g. 0x1f as
// 0x1f.
std::string maskText(uint32_t mask) {
  if (mask == kFileAllAccess) return "FA";
  return fmt::format("0x{:x}", mask);
}

}  // namespace

Descriptor ProtectedFolder() { return {kSidAdministrators, adminsAndReaders(true)}; }

Descriptor ProtectedFile() { return {kSidAdministrators, adminsAndReaders(false)}; }

Descriptor SharedLogFile() {
  Descriptor d = ProtectedFile();
  d.entries.push_back({kSidInteractive, kFileReadWrite, false});
  return d;
}

// Example: owner X and one inheritable full-access entry for sid Y give O:XD:PAI(A;OICI;FA;;;Y).
// An empty owner leaves out the O: part.
std::string ToSddl(const Descriptor& d) {
  std::string out;
  if (!d.owner.empty()) out += "O:" + d.owner;
  // P: protected (nothing inherited from the parent). AI: entries flow on
  // to children by automatic inheritance.
  out += "D:PAI";
  for (const AllowEntry& e : d.entries) {
    out += fmt::format("(A;{};{};;;{})", e.inheritable ? "OICI" : "", maskText(e.mask), e.sid);
  }
  return out;
}

namespace {

// Deeper than this the tree is not looked at, so it isn't trusted either.
constexpr int kMaxTrustDepth = 32;

// SYSTEM, the Administrators, TrustedInstaller.
constexpr std::array<std::string_view, 3> kTrustedSids = {
    "S-1-5-18",
    "S-1-5-32-544",
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
};

// Upper-cases ASCII letters only before comparing, so s-1-5-18 equals S-1-5-18.
bool sameSid(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Walks depth-first and returns the first entry that is untrusted, or cannot be listed or
// inspected; for the latter, the error in parentheses stands as the owner. An empty optional means
// nothing foreign. A failed lock is the only hard error.
Result<std::optional<ForeignEntry>> findIn(const TreeOps& ops, const std::string& folder, int depth,
                                           const std::vector<std::string>& sharedFiles) {
  // Past the depth cap, the folder counts as foreign instead of being walked.
  if (depth > kMaxTrustDepth) return ForeignEntry{folder, "unknown (too deep to check)"};
  if (ops.lock) {
    if (auto s = ops.lock(folder); !s) return Fail(s.error());
  }
  auto names = ops.list(folder);
  if (!names) return ForeignEntry{folder, "unknown (" + names.error().message() + ")"};
  for (const std::string& name : *names) {
    std::string path = JoinPath(folder, name);
    auto entry = ops.inspect(path);
    if (!entry) return ForeignEntry{path, "unknown (" + entry.error().message() + ")"};
    if (!entry->exists) continue;  // gone since it was listed
    // Shared files are skipped only directly under the root, and only when they are not folders.
    if (depth == 1 && !entry->folder && std::find(sharedFiles.begin(), sharedFiles.end(), name) != sharedFiles.end())
      continue;
    if (!entry->trusted) return ForeignEntry{path, entry->owner};
    if (!entry->folder) continue;
    auto found = findIn(ops, path, depth + 1, sharedFiles);
    // Stops at the first error or foreign entry found deeper; an empty result moves on to the next
    // name.
    if (!found || *found) return found;
  }
  return std::optional<ForeignEntry>{};
}

}  // namespace

// An empty sid is never trusted, even when self is empty too.
bool TrustedWindowsOwner(std::string_view sid, std::string_view self) {
  if (sid.empty()) return false;
  for (std::string_view trusted : kTrustedSids) {
    if (sameSid(sid, trusted)) return true;
  }
  return sameSid(sid, self);
}

bool TrustedUnixOwner(uint32_t uid, uint32_t self, uint32_t serviceUid) {
  return uid == 0 || uid == self || (serviceUid != static_cast<uint32_t>(-1) && uid == serviceUid);
}

// An uninspectable root is reported as foreign, and a missing one as clean.
Result<std::optional<ForeignEntry>> FindForeign(const TreeOps& ops, const std::string& root,
                                                const std::vector<std::string>& sharedFiles) {
  auto top = ops.inspect(root);
  if (!top) return ForeignEntry{root, "unknown (" + top.error().message() + ")"};
  if (!top->exists) return std::optional<ForeignEntry>{};
  if (!top->trusted) return ForeignEntry{root, top->owner};
  // A link in place of the folder, made by a trusted owner, is theirs to
  // point anywhere; what lies behind it is not walked.
  if (!top->folder) return std::optional<ForeignEntry>{};
  return findIn(ops, root, 1, sharedFiles);
}

// The name is root followed by .untrusted-YYYYMMDD-hhmmss, taken from when; an n of 2 or more
// appends -n.
std::string AsideName(const std::string& root, const std::tm& when, int n) {
  std::string name = fmt::format("{}.untrusted-{:04}{:02}{:02}-{:02}{:02}{:02}", root, when.tm_year + 1900,
                                 when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
  if (n > 1) name += fmt::format("-{}", n);
  return name;
}

Result<std::optional<std::string>> SetAsideUntrusted(const TreeOps& ops, const std::string& root, bool mayProtect,
                                                     const std::vector<std::string>& sharedFiles) {
  TreeOps checking = ops;
  // Without mayProtect, the walk only reads: lock is dropped from the copy, while ops keeps it for
  // moveAside.
  if (!mayProtect) checking.lock = nullptr;
  auto found = FindForeign(checking, root, sharedFiles);
  if (!found) return Fail(found.error());
  if (!*found) return std::optional<std::string>{};
  const ForeignEntry& f = **found;
  if (!mayProtect) {
    return Errorf("data directory {} is not trusted: {} is owned by {}; the service sets it aside at its next start",
                  root, f.path, f.owner);
  }
  auto aside = ops.moveAside(root);
  if (!aside) {
    return Errorf("data directory {} is not trusted ({} is owned by {}) and cannot be set aside: {}", root, f.path,
                  f.owner, aside.error().message());
  }
  return fmt::format("untrusted data directory set aside: {} is owned by {}; {} was moved to {} and the agent "
                     "starts from defaults",
                     f.path, f.owner, root, *aside);
}

}  // namespace base
