// Shared libraries opened on first use. The agent links only what it needs at
// start; a library that only some operations use (the print server's client,
// the HTTPS client, the digest) is opened by its soname the first time such
// an operation runs and stays loaded for the life of the process.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace base {

class DynLibrary {
 public:
  // Load opens the library soname (e.g. "libcups.so.2"). Each soname is
  // opened once per process, whatever the thread; later calls return the
  // same handle or the same error: "cannot load <soname>: <cause>".
  static Result<DynLibrary> Load(const std::string& soname);

  const std::string& soname() const { return soname_; }

  // Address returns the address of symbol, or the error
  // "cannot find <symbol> in <soname>: <cause>".
  Result<void*> Address(const char* symbol) const;

  // Bind stores the address of the function symbol into slot, typed as the
  // declaration that slot was made from (decltype(&::symbol)).
  template <typename F>
  Status Bind(const char* symbol, F*& slot) const {
    auto address = Address(symbol);
    if (!address) return std::unexpected(address.error());
    slot = reinterpret_cast<F*>(*address);
    return {};
  }

 private:
  DynLibrary(std::string soname, void* handle) : soname_(std::move(soname)), handle_(handle) {}

  std::string soname_;
  void* handle_ = nullptr;
};

}  // namespace base
