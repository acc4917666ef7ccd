// The verified installer is the one that starts: while the lock is held,
// nobody can write, rename or delete the file, and it can still be started.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/win32.h"
#include "internal/updater/installer_file.h"
#include "internal/updater/updater.h"
#include "internal/updater/version_info.h"
#include "tests/unit/test_dir.h"

namespace {

// The build gives the stand-in installer's Unix path; Wine maps / to Z:.
std::string fakeInstaller() {
  std::string path = TOVRIN_FAKE_INSTALLER;
  if (path.starts_with("/")) path = "Z:" + path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

DWORD openForWriting(const std::string& path) {
  HANDLE h = CreateFileW(base::Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  CloseHandle(h);
  return 0;
}

TEST(UpdaterInstallerLock, RefusesWritersRenamesAndDeletesButStarts) {
  testing_support::TempDir dir;
  std::string path = dir.File("TovrinPrintAgentSetup-9.9.9.exe");
  ASSERT_TRUE(std::filesystem::copy_file(fakeInstaller(), path));

  {
    // While the download writes, others may read but not write.
    auto writer = updater::createFile(path);
    ASSERT_TRUE(writer) << writer.error().message();
    EXPECT_EQ(openForWriting(path), DWORD{ERROR_SHARING_VIOLATION});
    auto again = updater::lockInstaller(path);  // a writer still holds it: no lock
    EXPECT_FALSE(again);
  }
  ASSERT_TRUE(std::filesystem::copy_file(fakeInstaller(), path, std::filesystem::copy_options::overwrite_existing));

  auto lock = updater::lockInstaller(path);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(openForWriting(path), DWORD{ERROR_SHARING_VIOLATION});
  EXPECT_FALSE(DeleteFileW(base::Widen(path).c_str()));
  EXPECT_FALSE(MoveFileW(base::Widen(path).c_str(), base::Widen(dir.File("moved.exe")).c_str()));
  EXPECT_FALSE(updater::createFile(path));

  // Its version resource is read through the lock (the resource compiler's
  // layout, the stand-in's unstamped placeholder).
  auto info = updater::readVersionInfo(
      [&](uint64_t offset, char* buf, size_t n) { return (*lock)->ReadAt(offset, buf, n); });
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->ProductName, "Tovrin Print Agent");
  EXPECT_EQ(info->FileDescription, "Tovrin Print Agent Setup");
  EXPECT_EQ(info->ProductVersion, "0.0.0-version-placeholder-0123456789");
  EXPECT_EQ(info->FixedProductVersion, "0.0.0.0");

  // Started while still locked, with the single argument /S.
  auto started = updater::apply(updater::Installer{path, *lock});
  ASSERT_TRUE(started) << started.error().message();
  lock->reset();
  std::string record = dir.File("launched.txt");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto args = base::ReadFile(record);
  ASSERT_TRUE(args) << "the installer did not start";
  EXPECT_EQ(*args, "/S\n");

  // Released (and the installer gone), the file can be replaced again.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (openForWriting(path) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(openForWriting(path), DWORD{0});
}

TEST(UpdaterInstallerLock, LaunchFailureNamesTheCause) {
  testing_support::TempDir dir;
  auto started = updater::apply(updater::Installer{dir.File("missing.exe"), nullptr});
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message().starts_with("cannot launch installer: ")) << started.error().message();
}

}  // namespace
