// The installer on disk. It is written once while it downloads; afterwards it
// is held open for reading only, with writers, renames and deletes shut out
// (on Windows), from its verification until the installer has been started.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"

namespace updater {

// FileWriter writes a new file; other programs may read it meanwhile but not
// write it.
class FileWriter {
 public:
  virtual ~FileWriter() = default;
  virtual base::Status Write(const char* data, size_t n) = 0;
  // Close flushes and closes the file; later calls do nothing.
  virtual base::Status Close() = 0;
};

// createFile creates path, truncating a file of the same name.
base::Result<std::unique_ptr<FileWriter>> createFile(const std::string& path);

// InstallerLock is the installer file open for reading. While it is held,
// nobody can write, rename or delete the file (Windows); the installer can
// still be started.
class InstallerLock {
 public:
  virtual ~InstallerLock() = default;
  // Read gives up to cap bytes from the current position; 0 at the end.
  virtual base::Result<size_t> Read(char* buf, size_t cap) = 0;
  // ReadAt gives up to cap bytes from offset, wherever Read stands; 0 at the
  // end.
  virtual base::Result<size_t> ReadAt(uint64_t offset, char* buf, size_t cap) = 0;
};

base::Result<std::shared_ptr<InstallerLock>> lockInstaller(const std::string& path);

}  // namespace updater
