#include "internal/base/acl.h"

#include <fmt/format.h>

namespace base {

namespace {

std::vector<AllowEntry> adminsAndReaders(bool inheritable) {
  return {
      {kSidSystem, kFileAllAccess, inheritable},
      {kSidAdministrators, kFileAllAccess, inheritable},
      {kSidUsers, kFileReadExecute, inheritable},
  };
}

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

}  // namespace base
