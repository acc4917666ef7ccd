// tovrin-print-agent: the agent's entry point. Opens the log, publishes the
// version, makes sure the settings file exists, then runs a command, the
// service, or prints the usage text.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/agent/agent.h"
#include "cmd/agent/allocator.h"
#include "cmd/agent/install.h"
#include "cmd/agent/platform.h"
#include "internal/base/acl.h"
#include "internal/base/files.h"
#include "internal/config/config.h"
#include "internal/logx/logx.h"
#include "internal/printing/printing.h"
#include "internal/server/server.h"

namespace agent {

namespace {

void writeOut(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

int runConsole() {
  logx::Logf("=== console mode v{} on {} ===", Version(), server::kAgentAddress);
  writeOut(stdout, fmt::format("Tovrin Print Agent v{} \u2014 listening on {} (Ctrl+C to stop)\n", Version(),
                               server::kAgentAddress));
  auto srv = server::New(server::kAgentAddress, printing::System());
  srv->SetRequestDone(ReleaseMemorySoon);
  auto status = srv->ListenAndServe();
  if (!status) {
    writeOut(stderr, fmt::format("ERROR: {}\n", status.error().message()));
    return 1;
  }
  return 0;
}

int runUsage() {
  writeOut(stdout, fmt::format("Tovrin Print Agent v{}\n\n", Version()) +
                       "This program runs as a Windows service and is managed by the installer.\n"
                       "  install-service    register and start the service (Administrator)\n"
                       "  uninstall-service  stop and remove the service (Administrator)\n"
                       "  console            run in this window for troubleshooting\n");
  return 0;
}

}  // namespace

std::string logPath() { return base::JoinPath(config::DataDir(), "print-agent.log"); }

int Main(int argc, char** argv) {
  PrepareConsole();
  auto adopted = AdoptDataDir();
  if (!adopted) {
    writeOut(stderr, fmt::format("ERROR: {}\n", adopted.error().message()));
    return 1;
  }
  // Before the log is opened: it then lands in a data directory that only
  // administrators may change.
  auto prepared = PrepareDataDir();
  logx::Init(logPath());
  if (*adopted) logx::Log(**adopted);
  if (!prepared) logx::Logf("warning: cannot protect the data directory: {}", prepared.error().message());
  server::SetReportedVersion(Version());
  if (base::FileMissing(config::Path())) (void)config::Save(config::Default());

  std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "console") return runConsole();
  if (command == "version") {
    writeOut(stdout, fmt::format("{}\n", Version()));
    return 0;
  }
  if (command == "install-service") {
    if (auto s = installService(); !s) {
      writeOut(stderr, fmt::format("ERROR: {}\n", s.error().message()));
      logx::Logf("install-service failed: {}", s.error().message());
      return 1;
    }
    writeOut(stdout, "Tovrin Print Agent service installed and started.\n");
    return 0;
  }
  if (command == "uninstall-service") {
    if (auto s = uninstallService(); !s) {
      writeOut(stderr, fmt::format("ERROR: {}\n", s.error().message()));
      return 1;
    }
    writeOut(stdout, "Tovrin Print Agent service removed.\n");
    return 0;
  }

  ServiceOutcome outcome = RunIfService();
  switch (outcome.kind) {
    case ServiceOutcome::Kind::Stopped:
      return outcome.exitCode;
    case ServiceOutcome::Kind::Failed:
      logx::Logf("service run failed: {}", outcome.error.message());
      return 1;
    case ServiceOutcome::Kind::Unknown:
      logx::Logf("cannot determine service context: {}", outcome.error.message());
      return runUsage();
    case ServiceOutcome::Kind::ByHand:
      break;
  }
  return runUsage();
}

}  // namespace agent

int main(int argc, char** argv) {
  // The allocator's settings hold for the whole process, so they are the
  // program's to make, before any thread starts (allocator.h).
  agent::TuneAllocator();
  return agent::Main(argc, argv);
}
