// The service's lifecycle, shared by the Windows service and the Linux
// (systemd) service: start the API, report running once the address is
// bound, serve control requests, drain requests in flight on a stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace agent {

// Service states and controls use the service manager's numbers.
enum class ServiceState { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };
inline constexpr int kControlStop = 1;
inline constexpr int kControlPause = 2;
inline constexpr int kControlInterrogate = 4;
inline constexpr int kControlShutdown = 5;
inline constexpr int kAcceptStopAndShutdown = 1 | 4;

// The platform's side of a running service.
class ServiceManagerLink {
 public:
  virtual ~ServiceManagerLink() = default;
  // Report sends a status with the controls it accepts.
  virtual void Report(ServiceState state, int acceptedControls) = 0;
  // Resend sends the current status again (the answer to interrogate).
  virtual void Resend() = 0;
};

// A queue of control requests, filled by the platform's control handler.
class ControlQueue {
 public:
  void Push(int control);
  // Pop waits up to timeout for a control.
  std::optional<int> Pop(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> controls_;
};

struct ServiceTimings {
  std::chrono::milliseconds bindCheck{500};
  std::chrono::milliseconds drainLimit{20'000};
};

// Execute runs the service until a stop; returns the exit code (0 after a
// requested stop, 1 when the server could not bind or failed).
int Execute(ServiceManagerLink& link, ControlQueue& controls, const char* address, ServiceTimings timings = {});

}  // namespace agent
