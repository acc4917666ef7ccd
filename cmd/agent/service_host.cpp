#include "cmd/agent/service_host.h"

#include <memory>
#include <thread>

#include "cmd/agent/agent.h"
#include "cmd/agent/allocator.h"
#include "internal/logx/logx.h"
#include "internal/printing/printing.h"
#include "internal/server/server.h"
#include "internal/updater/updater.h"

namespace agent {

void ControlQueue::Push(int control) {
  {
    std::lock_guard lock(mu_);
    controls_.push_back(control);
  }
  cv_.notify_all();
}

std::optional<int> ControlQueue::Pop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !controls_.empty(); })) return std::nullopt;
  int c = controls_.front();
  controls_.pop_front();
  return c;
}

namespace {

// One slot for the server's failure; the server task never blocks on it.
struct FailureSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Error> failure;

  void Put(base::Error e) {
    {
      std::lock_guard lock(mu);
      if (failure) return;
      failure = std::move(e);
    }
    cv.notify_all();
  }
  std::optional<base::Error> WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, d, [&] { return failure.has_value(); });
    auto f = std::move(failure);
    failure.reset();
    return f;
  }
};

}  // namespace

int Execute(ServiceManagerLink& link, ControlQueue& controls, const char* address, ServiceTimings timings) {
  link.Report(ServiceState::StartPending, 0);
  std::shared_ptr<server::HttpServer> srv = server::New(address, printing::System());
  srv->SetRequestDone(ReleaseMemorySoon);
  auto slot = std::make_shared<FailureSlot>();
  std::thread([srv, slot, address]() {
    logx::Logf("=== Tovrin Print Agent v{} listening on {} ===", Version(), address);
    auto status = srv->ListenAndServe();
    if (!status && status.error().message() != server::HttpServer::kErrServerClosed) slot->Put(status.error());
  }).detach();

  if (auto failure = slot->WaitFor(timings.bindCheck)) {
    logx::Logf("FATAL: cannot bind {}: {}", address, failure->message());
    return 1;
  }
  link.Report(ServiceState::Running, kAcceptStopAndShutdown);
  logx::Log("service reported Running");
  // The update loop runs on its own thread and ends with the process.
  std::thread([] { updater::Run(Version()); }).detach();

  for (;;) {
    if (auto failure = slot->WaitFor(std::chrono::milliseconds(0))) {
      logx::Logf("FATAL: server stopped unexpectedly: {}", failure->message());
      link.Report(ServiceState::StopPending, 0);
      return 1;
    }
    auto control = controls.Pop(std::chrono::milliseconds(200));
    if (!control) continue;
    switch (*control) {
      case kControlStop:
      case kControlShutdown:
        logx::Log("stop requested \u2014 draining in-flight print jobs");
        link.Report(ServiceState::StopPending, 0);
        srv->Shutdown(timings.drainLimit);
        logx::Log("=== service stopped ===");
        return 0;
      case kControlInterrogate:
        link.Resend();
        break;
      default:
        logx::Logf("unexpected service control: {}", *control);
    }
  }
}

}  // namespace agent
