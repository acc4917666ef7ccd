// File operations with the semantics the settings and the log rely on.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace base {

// ReadFile returns the whole content of the file at path.
Result<std::string> ReadFile(const std::string& path);
// WriteFile creates or truncates the file at path and writes data.
Status WriteFile(const std::string& path, const std::string& data);
// RenameFile renames from to to, replacing an existing file at to atomically.
Status RenameFile(const std::string& from, const std::string& to);
// MakeDirs creates path and its missing parents.
Status MakeDirs(const std::string& path);
// FileSize returns the size of a regular file, or an error when it is absent.
Result<unsigned long long> FileSize(const std::string& path);
// FileMissing tells whether a lookup of path reports that it does not exist
// (the file or one of its folders); access errors do not count as missing.
bool FileMissing(const std::string& path);
// JoinPath joins a folder and a name with the platform's separator.
std::string JoinPath(const std::string& dir, const std::string& name);
// DirName returns the folder part of a path.
std::string DirName(const std::string& path);
// ErrnoText is the C library's text for an errno value.
std::string ErrnoText(int err);
// OsErrorText is the system's text for an error code of the platform's own
// calls and sockets (errno on Linux, a Win32/Winsock code on Windows).
std::string OsErrorText(int code);

}  // namespace base
