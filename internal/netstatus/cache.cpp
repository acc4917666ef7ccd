// The shared memory of printer states.
#include "internal/netstatus/cache.h"

#include <thread>

namespace netstatus {

Cache::Cache(Prober prober, std::function<Clock::time_point()> now)
    : prober_(std::move(prober)), now_(std::move(now)) {}

bool Cache::fresh(const Entry& e, Language language, Clock::time_point now) const {
  if (!e.known || e.language != language) return false;
  const auto keep = e.reading.state == State::kSilent && !e.everAnswered ? kSilentMemory : kFresh;
  return now - e.at < keep;
}

Reading Cache::Get(const std::string& address, Language language, std::chrono::milliseconds budget) {
  std::unique_lock lock(mu_);
  Entry& e = entries_[address];
  if (e.inFlight) {
    // Another handler is asking this printer: its answer serves both, and
    // the printer sees one connection. Waited for a little past its budget;
    // after that this handler asks on its own.
    done_.wait_for(lock, budget + std::chrono::milliseconds(200), [&] { return !e.inFlight; });
  }
  if (fresh(e, language, now_())) return e.reading;

  e.inFlight = true;
  lock.unlock();
  Reading r = prober_(address, language, budget);
  lock.lock();
  e.inFlight = false;
  e.language = language;
  e.reading = r;
  e.at = now_();
  e.known = true;
  if (r.state != State::kSilent) e.everAnswered = true;
  done_.notify_all();
  return r;
}

std::vector<Reading> Cache::GetAll(const std::vector<Target>& targets, std::chrono::milliseconds budget) {
  std::vector<Reading> out(targets.size());
  std::vector<std::thread> threads;
  threads.reserve(targets.size());
  for (size_t i = 0; i < targets.size(); ++i)
    threads.emplace_back([&, i] { out[i] = Get(targets[i].address, targets[i].language, budget); });
  for (auto& t : threads) t.join();
  return out;
}

void Cache::Forget(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (e.reading.state == State::kSilent && !e.everAnswered) return;
  e.known = false;
}

}  // namespace netstatus
