// Windows: owners and protected DACLs through the security API. Entries are
// opened without following links, so a junction planted by a user can't
// turn our change of permissions onto another folder.
#include <memory>
#include <mutex>

#include "internal/base/acl.h"
#include "internal/base/text.h"
#include "internal/base/win32.h"
// after <windows.h>, which win32.h includes
#include <aclapi.h>
#include <sddl.h>

namespace base {

namespace {

constexpr int kMaxDepth = 32;

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalSd = std::unique_ptr<void, LocalFreer>;

std::unexpected<Error> winError(std::string_view what, const std::wstring& path, DWORD code) {
  return Errorf("{} {}: {}", what, Narrow(path), SystemMessage(code));
}

// The restore and take-ownership privileges let an administrator's process
// set the owner and DACL of entries whose DACL shuts administrators out.
void enablePrivileges() {
  static std::once_flag once;
  std::call_once(once, [] {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
    for (const wchar_t* name : {SE_RESTORE_NAME, SE_TAKE_OWNERSHIP_NAME, SE_BACKUP_NAME}) {
      TOKEN_PRIVILEGES tp{};
      tp.PrivilegeCount = 1;
      tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
      if (LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid)) {
        AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
      }
    }
    CloseHandle(token);
  });
}

Result<LocalSd> securityDescriptor(const Descriptor& d) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring sddl = Widen(ToSddl(d));
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return Errorf("cannot build security descriptor {}: {}", ToSddl(d), SystemMessage(GetLastError()));
  }
  return LocalSd(sd);
}

// A link owned by SYSTEM or the Administrators was made by an administrator.
bool trustedOwner(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS) {
    return false;
  }
  bool trusted =
      owner && (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  LocalFree(sd);
  return trusted;
}

Handle openEntry(const std::wstring& path, bool followLink) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE h =
      CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER, share, nullptr, OPEN_EXISTING, flags, nullptr);
  return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

Status apply(HANDLE h, const std::wstring& path, const Descriptor& d) {
  auto sd = securityDescriptor(d);
  if (!sd) return Fail(sd.error());
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  GetSecurityDescriptorOwner(sd->get(), &owner, &defaulted);
  GetSecurityDescriptorDacl(sd->get(), &present, &dacl, &defaulted);
  const SECURITY_INFORMATION what =
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  DWORD err = SetSecurityInfo(h, SE_FILE_OBJECT, what, owner, nullptr, dacl, nullptr);
  if (err != ERROR_SUCCESS) return winError("cannot set permissions of", path, err);
  return {};
}

enum class Outcome { Protected, Missing, LinkRemoved, LinkKept };

// protectEntry opens path without following a link and gives it the
// descriptor that kindOf chooses for a folder or a file. An untrusted link
// is removed; a trusted one is followed when followTrusted, else left.
template <typename KindOf>
Result<Outcome> protectEntry(const std::wstring& path, bool followTrusted, KindOf kindOf, bool* isFolder) {
  Handle h = openEntry(path, false);
  if (!h) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Outcome::Missing;
    return winError("cannot open", path, err);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return winError("cannot inspect", path, GetLastError());
  *isFolder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    bool trusted = trustedOwner(h.get());
    h.reset();
    if (!trusted) {
      // Removes the link itself, never what it points to.
      BOOL removed = *isFolder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
      if (!removed) return winError("cannot remove link", path, GetLastError());
      return Outcome::LinkRemoved;
    }
    if (!followTrusted) return Outcome::LinkKept;
    h = openEntry(path, true);
    if (!h) return winError("cannot open", path, GetLastError());
    if (!GetFileInformationByHandle(h.get(), &info)) return winError("cannot inspect", path, GetLastError());
    *isFolder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
  if (auto s = apply(h.get(), path, kindOf(*isFolder)); !s) return base::Fail(s.error());
  return Outcome::Protected;
}

Status createFolder(const std::wstring& path) {
  auto sd = securityDescriptor(ProtectedFolder());
  if (!sd) return Fail(sd.error());
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  if (!CreateDirectoryW(path.c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return winError("cannot create folder", path, GetLastError());
  }
  return {};
}

Status createSharedFile(const std::wstring& path) {
  auto sd = securityDescriptor(SharedLogFile());
  if (!sd) return Fail(sd.error());
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE h =
      CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share, &sa, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("cannot create", path, GetLastError());
  CloseHandle(h);
  return {};
}

// ensureProtected protects a listed entry, making it (anew, after an
// untrusted link was removed) when it is missing.
template <typename KindOf>
Status ensureProtected(const std::wstring& path, KindOf kindOf, Status (*create)(const std::wstring&)) {
  bool isFolder = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto outcome = protectEntry(path, true, kindOf, &isFolder);
    if (!outcome) return Fail(outcome.error());
    if (*outcome == Outcome::Protected || *outcome == Outcome::LinkKept) return {};
    if (auto s = create(path); !s) return s;
  }
  return winError("cannot protect", path, ERROR_ACCESS_DENIED);
}

Descriptor folderOrFile(bool isFolder) { return isFolder ? ProtectedFolder() : ProtectedFile(); }

// walk protects everything inside dir, top-down: a folder is protected
// before its content is listed, so nobody can add to it meanwhile.
void walk(const std::wstring& dir, const std::vector<std::wstring>& shared, int depth, Status* first) {
  if (depth > kMaxDepth) return;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && *first) *first = winError("cannot list", dir, err);
    return;
  }
  std::vector<std::wstring> names;
  do {
    std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(std::move(name));
  } while (FindNextFileW(find, &data));
  FindClose(find);

  for (const std::wstring& name : names) {
    std::wstring path = dir + L"\\" + name;
    bool isShared = false;
    for (const auto& s : shared) isShared = isShared || _wcsicmp(s.c_str(), name.c_str()) == 0;
    auto kindOf = [isShared](bool isFolder) {
      if (isFolder) return ProtectedFolder();
      return isShared ? SharedLogFile() : ProtectedFile();
    };
    bool isFolder = false;
    auto outcome = protectEntry(path, false, kindOf, &isFolder);
    if (!outcome) {
      if (*first) *first = Fail(outcome.error());
      continue;
    }
    if (*outcome == Outcome::Protected && isFolder) walk(path, {}, depth + 1, first);
  }
}

}  // namespace

bool MayProtect() {
  BYTE buf[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buf;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, buf, &size)) return false;
  BOOL member = FALSE;
  if (!CheckTokenMembership(nullptr, buf, &member) || !member) return false;
  enablePrivileges();
  return true;
}

Status ProtectFolder(const std::string& path) {
  return ensureProtected(Widen(path), folderOrFile, createFolder);
}

Status ProtectTree(const std::string& root, const std::vector<std::string>& sharedFiles) {
  std::wstring top = Widen(root);
  if (auto s = ensureProtected(top, folderOrFile, createFolder); !s) return s;
  std::vector<std::wstring> shared;
  for (const auto& name : sharedFiles) shared.push_back(Widen(name));
  Status first;
  walk(top, shared, 1, &first);
  return first;
}

Status MakeSharedFile(const std::string& path) {
  auto shareable = [](bool isFolder) { return isFolder ? ProtectedFolder() : SharedLogFile(); };
  return ensureProtected(Widen(path), shareable, createSharedFile);
}

namespace {

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!sid || !ConvertSidToStringSidW(sid, &text)) return "";
  std::string out = Narrow(text);
  LocalFree(text);
  return out;
}

// The user of this process's token, as a string SID.
const std::string& selfSid() {
  static const std::string self = [] {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::string();
    std::string out;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buf(size);
    if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
      out = sidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
    }
    CloseHandle(token);
    return out;
  }();
  return self;
}

// "DOMAIN\name (S-...)", or the SID alone when it has no name.
std::string accountText(PSID sid, const std::string& text) {
  wchar_t name[256], domain[256];
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use)) return text;
  std::string account = domainLen ? Narrow(domain) + "\\" + Narrow(name) : Narrow(name);
  return account + " (" + text + ")";
}

Result<OwnedEntry> inspectEntry(const std::string& path) {
  std::wstring wide = Widen(path);
  OwnedEntry e;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE raw = CreateFileW(wide.c_str(), READ_CONTROL, share, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return e;
    return winError("cannot open", wide, err);
  }
  Handle h(raw);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return winError("cannot inspect", wide, GetLastError());
  e.exists = true;
  e.folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err = GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (err != ERROR_SUCCESS) return winError("cannot read the owner of", wide, err);
  LocalSd holder(sd);
  std::string text = sidText(owner);
  e.trusted = TrustedWindowsOwner(text, selfSid());
  e.owner = text.empty() ? std::string("nobody") : accountText(owner, text);
  return e;
}

Result<std::vector<std::string>> listFolder(const std::string& path) {
  std::wstring dir = Widen(path);
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  std::vector<std::string> names;
  if (find == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return names;
    return winError("cannot list", dir, err);
  }
  do {
    std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(Narrow(name));
  } while (FindNextFileW(find, &data));
  DWORD err = GetLastError();
  FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return winError("cannot list", dir, err);
  return names;
}

Result<std::string> moveAside(const std::string& root) {
  const std::tm now = LocalNow();
  std::wstring from = Widen(root);
  for (int n = 1; n <= 100; ++n) {
    std::string aside = AsideName(root, now, n);
    // Without MOVEFILE_REPLACE_EXISTING: an earlier tree set aside stays.
    if (MoveFileExW(from.c_str(), Widen(aside).c_str(), 0)) return aside;
    DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) return winError("cannot rename", from, err);
  }
  return winError("cannot rename", from, ERROR_ALREADY_EXISTS);
}

}  // namespace

TreeOps LocalTree() {
  TreeOps ops;
  ops.inspect = inspectEntry;
  ops.list = listFolder;
  ops.lock = ProtectFolder;
  ops.moveAside = moveAside;
  return ops;
}

}  // namespace base
