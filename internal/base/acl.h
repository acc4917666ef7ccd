// Who may change what in the agent's data directory.
//
// The service runs as LocalSystem (root on Linux) and reads its settings,
// and starts downloaded installers, from the data directory: nobody but
// administrators may be able to write there. The descriptors below say so
// for Windows; ProtectTree applies them (on Linux: owned by root, folders
// 0755, files 0644).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace base {

// Access masks of file objects (the values of the Windows headers).
inline constexpr uint32_t kFileAllAccess = 0x001F01FF;    // FILE_ALL_ACCESS
inline constexpr uint32_t kFileReadExecute = 0x001200A9;  // FILE_GENERIC_READ | FILE_GENERIC_EXECUTE
inline constexpr uint32_t kFileReadWrite = 0x0012019F;    // FILE_GENERIC_READ | FILE_GENERIC_WRITE

// Well-known accounts by their SDDL aliases.
inline constexpr const char* kSidSystem = "SY";          // LocalSystem
inline constexpr const char* kSidAdministrators = "BA";  // BUILTIN\Administrators
inline constexpr const char* kSidUsers = "BU";           // BUILTIN\Users
inline constexpr const char* kSidInteractive = "IU";     // everybody logged on at the console or remotely

// One "allow" entry of a DACL.
struct AllowEntry {
  std::string sid;
  uint32_t mask = 0;
  bool inheritable = false;  // passed on to files and folders created inside (OI|CI)
};

// An owner plus a protected DACL: nothing is inherited from the parent
// folder, so what C:\ProgramData grants its users does not reach here.
struct Descriptor {
  std::string owner;
  std::vector<AllowEntry> entries;
};

// ProtectedFolder is the data directory, its updates folder and the Tovrin
// folder above it: SYSTEM and Administrators full control, Users read and
// execute, inherited by everything created inside.
Descriptor ProtectedFolder();
// ProtectedFile is any file inside a protected folder: the same entries,
// not inheritable. (Folders inside get ProtectedFolder.)
Descriptor ProtectedFile();
// SharedLogFile is tray.log and tray.log.old: a protected file on which
// interactive users may also write (the tray runs as the logged-on user),
// without the right to delete, rename or re-permission it.
Descriptor SharedLogFile();

// ToSddl renders a descriptor as SDDL, e.g.
// "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)".
std::string ToSddl(const Descriptor& d);

// MayProtect tells whether this process can take ownership and set
// permissions: root on Linux, SYSTEM or an elevated administrator on
// Windows. Others leave permissions alone; the next privileged start (the
// service, install-service) repairs them.
bool MayProtect();

// ProtectFolder gives one folder ProtectedFolder (Linux: owned by root,
// 0755) without looking inside, creating it when it is missing.
Status ProtectFolder(const std::string& path);

// ProtectTree creates root when it is missing and gives it and every folder
// below it ProtectedFolder, every file ProtectedFile, and the files named in
// sharedFiles (directly inside root) SharedLogFile. Linux: everything owned
// by root, folders 0755, files 0644 (shared files too: no tray there yet).
//
// Links: on Windows a link (reparse point) that neither SYSTEM nor the
// Administrators own was planted by a user and is removed (root is then made
// anew); one that they own is trusted, followed at root and left alone
// below. Linux never follows or changes a symbolic link below root and
// refuses one in place of root.
Status ProtectTree(const std::string& root, const std::vector<std::string>& sharedFiles);

// ---- Trust in what the data directory already holds -------------------------
//
// Protecting a folder changes owners and permissions but keeps the content:
// settings that a user wrote before the folder was protected would be read
// by the service as its own. So the content is trusted only when everything
// in it belongs to a trusted owner: on Windows SYSTEM, the Administrators,
// TrustedInstaller or this process's own user (the service runs as SYSTEM);
// on Linux root or this process's own user. Anything else means the tree is
// set aside, never repaired.

// TrustedWindowsOwner tells whether a string SID ("S-1-5-18") is SYSTEM,
// the Administrators, TrustedInstaller or self (this process's user).
bool TrustedWindowsOwner(std::string_view sid, std::string_view self);
// TrustedUnixOwner tells whether a uid is root, self or the service's own
// account (serviceUid; -1 when that account doesn't exist). The service
// runs as that account and owns the tree; root-run commands (console,
// install-service) must not take its settings for a stranger's. Only root
// can make that account, so trusting it opens nothing to other users.
bool TrustedUnixOwner(uint32_t uid, uint32_t self, uint32_t serviceUid = static_cast<uint32_t>(-1));

// One entry as the trust check sees it; links are never followed.
struct OwnedEntry {
  bool exists = false;
  bool folder = false;   // a real folder; a link to a folder is not one
  bool trusted = false;  // its owner is trusted
  std::string owner;     // as a person reads it: "nobody (uid 65534)"
};

// What the trust check does to the file system; LocalTree() is the real one.
struct TreeOps {
  // inspect looks at path itself, never through a link.
  std::function<Result<OwnedEntry>(const std::string& path)> inspect;
  // list returns the names inside a folder.
  std::function<Result<std::vector<std::string>>(const std::string& folder)> list;
  // lock gives a trusted folder ProtectedFolder before its content is
  // listed, so nobody else can add to it meanwhile. Unset: not locked.
  std::function<Status(const std::string& folder)> lock;
  // moveAside renames root to a free sibling name (see AsideName) and
  // returns that name.
  std::function<Result<std::string>(const std::string& root)> moveAside;
};

TreeOps LocalTree();

// An entry whose owner is not trusted.
struct ForeignEntry {
  std::string path;
  std::string owner;
};

// FindForeign walks root top-down and returns the first entry that is not
// proven trusted: one of another owner, one that can't be inspected, a
// folder that can't be listed or lies too deep to check. Nothing when root
// is missing or everything is trusted. With ops.lock set, every trusted
// folder is locked before it is listed.
//
// sharedFiles are the files directly inside root that users may write and
// own (the tray's log, which the tray may have made before the service
// took it over): the service never reads them and ProtectTree re-owns
// them, so a plain file of that name is passed over whoever owns it. A
// folder of that name is judged like any other entry.
Result<std::optional<ForeignEntry>> FindForeign(const TreeOps& ops, const std::string& root,
                                                const std::vector<std::string>& sharedFiles = {});

// AsideName is the name a distrusted tree moves to:
// "<root>.untrusted-YYYYMMDD-HHMMSS", with "-<n>" added for n > 1.
std::string AsideName(const std::string& root, const std::tm& when, int n);

// SetAsideUntrusted adopts nothing from root that is not proven trusted. A
// process that may protect the tree (mayProtect) moves such a tree aside
// and returns the line to log, naming what was found and where the tree
// went; the caller then starts from defaults. Any other process may neither
// move nor repair the tree and gets an error instead: trusting what it
// holds is exactly what must not happen. Nothing to do: no line.
Result<std::optional<std::string>> SetAsideUntrusted(const TreeOps& ops, const std::string& root, bool mayProtect,
                                                     const std::vector<std::string>& sharedFiles = {});

#ifndef _WIN32
// UnixAccountText names a uid as a person reads it: "nobody (uid 65534)",
// or "uid 1234" for a uid without an account.
std::string UnixAccountText(uint32_t uid);
#endif

#ifdef _WIN32
// MakeSharedFile creates an empty file with SharedLogFile when it is
// missing, or gives an existing one SharedLogFile (links as above).
Status MakeSharedFile(const std::string& path);
#endif

}  // namespace base
