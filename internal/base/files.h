// File operations with the semantics the settings and the log rely on.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace base {

// ReadFile returns the whole content of the file at path.
Result<std::string> ReadFile(const std::string& path);
// Whether an operation returns only once its result is on the disk, so that
// it survives a power cut. Flushing costs a disk round trip: the settings
// need it, the log does not.
enum class Flush { kNo, kToDisk };

// WriteFile creates or truncates the file at path and writes data; with
// Flush::kToDisk the data is on the disk before the file is closed.
Status WriteFile(const std::string& path, const std::string& data, Flush flush = Flush::kNo);
// RenameFile renames from to to, replacing an existing file at to atomically.
// With Flush::kToDisk the new name is on the disk when it returns (Linux
// syncs the folder; Windows moves with write-through). Flush the file's data
// first, or a power cut may leave the new name on an empty file.
Status RenameFile(const std::string& from, const std::string& to, Flush flush = Flush::kNo);
// RemoveFile deletes the file at path.
Status RemoveFile(const std::string& path);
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
