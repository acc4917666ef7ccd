// The update loop: 90 s after the start, then 6 hours after the end of each
// check. Nothing cancels a wait or a check; the loop ends with the process.
#include <thread>

#include "internal/updater/updater.h"

namespace updater {

namespace {

class RealSleeper : public Sleeper {
 public:
  void Sleep(std::chrono::seconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

void runSchedule(Sleeper& sleeper, const std::function<void()>& check, const std::function<bool()>& more) {
  sleeper.Sleep(kFirstCheckDelay);
  for (;;) {
    check();
    if (!more()) return;
    sleeper.Sleep(kCheckInterval);
  }
}

void Run(const std::string& runningVersion) {
  RealSleeper sleeper;
  runSchedule(sleeper, [&] { CheckOnce(runningVersion); }, [] { return true; });
}

}  // namespace updater
