// Windows: the policy is what Group Policy (or Intune) writes under
// HKLM\SOFTWARE\Policies\Tovrin\PrintAgent. Only administrators and SYSTEM
// may write below HKLM\SOFTWARE\Policies, so whatever is there is the
// administrator's.
#include <cstring>
#include <vector>

#include "internal/base/win32.h"
#include "internal/config/policy.h"

namespace config {

namespace {

class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  // open opens a subkey for reading; ERROR_FILE_NOT_FOUND when it is missing.
  LSTATUS open(HKEY parent, const std::wstring& path) {
    return RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key_);
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

std::unexpected<base::Error> regError(std::string_view what, LSTATUS err) {
  return base::Errorf("cannot read {}: {}", what, base::SystemMessage(static_cast<DWORD>(err)));
}

// text turns REG_SZ data into UTF-8, without the terminating NULs.
std::string text(const std::vector<BYTE>& data) {
  std::wstring_view w(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
  while (!w.empty() && w.back() == L'\0') w.remove_suffix(1);
  return base::Narrow(w);
}

bool isText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

// query reads one value's type and data; nullopt when it is missing.
base::Result<std::optional<std::pair<DWORD, std::vector<BYTE>>>> query(HKEY key, const std::wstring& name) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0, size = 0;
    LSTATUS err = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    if (err == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (err != ERROR_SUCCESS) return regError("the value", err);
    std::vector<BYTE> data(size);
    err = RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size);
    if (err == ERROR_MORE_DATA) continue;  // changed in between: ask again
    if (err == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (err != ERROR_SUCCESS) return regError("the value", err);
    data.resize(size);
    return std::pair{type, std::move(data)};
  }
  return base::Fail("cannot read the value: it keeps changing");
}

class RegistryStore : public PolicyStore {
 public:
  explicit RegistryStore(HKEY key) : key_(key) {}

  base::Result<std::optional<PolicyValue>> Value(const PolicyEntry& e) const override {
    std::wstring name = base::Widen(e.name);
    if (e.kind == PolicyKind::kList || e.kind == PolicyKind::kNamedList) return list(name);
    auto v = query(key_, name);
    if (!v) return base::Fail(v.error());
    if (!*v) return std::nullopt;
    auto& [type, data] = **v;
    PolicyValue out;
    if (e.kind == PolicyKind::kText) {
      if (!isText(type)) return base::Fail("not a text (REG_SZ)");
      out.text = text(data);
    } else {
      if (type != REG_DWORD || data.size() != sizeof(DWORD)) return base::Fail("not a number (REG_DWORD)");
      DWORD n = 0;
      memcpy(&n, data.data(), sizeof n);
      if (e.kind == PolicyKind::kSwitch)
        out.flag = n != 0;
      else
        out.number = static_cast<int64_t>(n);
    }
    return out;
  }

 private:
  // list reads the values of the subkey name, as (value name, text).
  base::Result<std::optional<PolicyValue>> list(const std::wstring& name) const {
    Key sub;
    LSTATUS err = sub.open(key_, name);
    if (err == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (err != ERROR_SUCCESS) return regError("the subkey", err);
    PolicyValue out;
    out.items.emplace();
    for (DWORD i = 0;; ++i) {
      // Value names are at most 16,383 characters.
      std::wstring valueName(16384, L'\0');
      DWORD nameLen = static_cast<DWORD>(valueName.size());
      err = RegEnumValueW(sub.get(), i, valueName.data(), &nameLen, nullptr, nullptr, nullptr, nullptr);
      if (err == ERROR_NO_MORE_ITEMS) break;
      if (err != ERROR_SUCCESS) return regError("the subkey's values", err);
      valueName.resize(nameLen);
      auto v = query(sub.get(), valueName);
      if (!v) return base::Fail(v.error());
      if (!*v) continue;  // removed while we listed
      auto& [type, data] = **v;
      out.items->emplace_back(base::Narrow(valueName), isText(type) ? std::optional(text(data)) : std::nullopt);
    }
    return out;
  }

  HKEY key_;
};

}  // namespace

PolicyRead ReadPolicyKey(std::string_view keyPath) {
  const std::string where = "HKLM\\" + std::string(keyPath);
  Key key;
  LSTATUS err = key.open(HKEY_LOCAL_MACHINE, base::Widen(keyPath));
  if (err == ERROR_FILE_NOT_FOUND) return {};
  if (err != ERROR_SUCCESS) {
    PolicyRead out;
    out.problems.push_back(fmt::format("{} ignored: {}", where, regError("it", err).error().message()));
    return out;
  }
  PolicyRead read = ReadPolicyStore(RegistryStore(key.get()));
  for (auto& problem : read.problems) problem = where + "\\" + problem;
  return read;
}

PolicyRead ReadPolicy() { return ReadPolicyKey(kPolicyKey); }

}  // namespace config
