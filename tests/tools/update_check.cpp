// tovrin-update-check: runs the agent's update check the way the service
// host does, for the system tests (the agent itself has no option for it).
//
//   tovrin-update-check <running version>
//       one check (CheckOnce) with the agent's log and settings
//   tovrin-update-check --download <version> <url> <sha256>
//       the download step alone, into the agent's updates folder; prints
//       "path=<installer>" on success, logs the failure as a check would
//
// Both print "peak_rss_kb=<n>" at the end on Linux.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "internal/base/files.h"
#include "internal/config/config.h"
#include "internal/logx/logx.h"
#include "internal/updater/updater.h"

namespace {

void printPeakMemory() {
#ifndef _WIN32
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) {
      std::printf("peak_rss_kb=%lld\n", std::stoll(line.substr(6)));
      break;
    }
  }
#endif
}

int usage() {
  std::fputs("usage: tovrin-update-check <running version>\n"
             "       tovrin-update-check --download <version> <url> <sha256>\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  logx::Init(base::JoinPath(config::DataDir(), "print-agent.log"));
  int rc = 0;
  if (argc == 2 && std::string_view(argv[1]) != "--download") {
    updater::CheckOnce(argv[1]);
  } else if (argc == 5 && std::string_view(argv[1]) == "--download") {
    updater::Manifest m{argv[2], argv[3], argv[4], ""};
    auto installer = updater::download(m);
    if (installer) {
      std::printf("path=%s\n", installer->Path.c_str());
    } else {
      logx::Logf("update: download failed: {}", installer.error());
      rc = 1;
    }
  } else {
    return usage();
  }
  printPeakMemory();
  std::fflush(stdout);
  return rc;
}
