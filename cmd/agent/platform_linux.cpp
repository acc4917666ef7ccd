// Linux: the service runs under systemd (Type=notify). Started by systemd
// means NOTIFY_SOCKET or INVOCATION_ID is set.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "cmd/agent/platform.h"
#include "cmd/agent/service_host.h"
#include "internal/server/server.h"

namespace agent {

void PrepareConsole() {}

namespace {

// sd_notify without libsystemd: one datagram to $NOTIFY_SOCKET.
void notifySystemd(const char* state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t len = std::strlen(path);
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  ::close(fd);
}

class SystemdLink : public ServiceManagerLink {
 public:
  void Report(ServiceState state, int) override {
    if (state == ServiceState::Running) notifySystemd("READY=1");
    if (state == ServiceState::StopPending) notifySystemd("STOPPING=1");
  }
  void Resend() override {}
};

}  // namespace

ServiceOutcome RunIfService() {
  const char* notify = std::getenv("NOTIFY_SOCKET");
  const char* invocation = std::getenv("INVOCATION_ID");
  if ((!notify || !*notify) && (!invocation || !*invocation)) return {};

  // SIGTERM (systemctl stop) and SIGINT become the stop control.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  static ControlQueue controls;  // outlives the signal thread
  std::thread([set]() {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) controls.Push(kControlStop);
  }).detach();

  SystemdLink link;
  ServiceOutcome outcome;
  outcome.kind = ServiceOutcome::Kind::Stopped;
  outcome.exitCode = Execute(link, controls, server::kAgentAddress);
  return outcome;
}

}  // namespace agent
