// Test doubles for the tray: an in-process HTTP stand-in for the agent whose
// replies each test sets, and an icon library that records what the tray
// shows and hands clicks to the tray.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tray/icon_library.h"
#include "internal/server/http_server.h"

namespace tray_test {

using namespace std::chrono_literals;

// Poll until cond holds or the limit passes.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// ---- the agent stand-in ------------------------------------------------------

struct StubReply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

struct SeenRequest {
  std::string method, path, body, contentType;
  bool hasOrigin = false;
  std::chrono::steady_clock::time_point at;  // arrival
  std::chrono::milliseconds delay{0};        // the delay its reply had
};

class AgentStub {
 public:
  explicit AgentStub(server::Limits limits = {}) {
    srv_ = std::make_unique<server::HttpServer>(
        "127.0.0.1:0", [this](const server::Request& req, server::Response& res) { handle(req, res); }, limits);
    if (!srv_->Listen()) throw std::runtime_error("stand-in cannot listen");
    serving_ = std::async(std::launch::async, [this] { return srv_->Serve(); });
    Set("/ping", {200, "{\"status\":\"ok\"}\n"});
  }
  ~AgentStub() { Stop(); }

  int Port() const { return srv_->Port(); }

  void Set(const std::string& path, StubReply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }

  // SetDynamic makes each request to path ask next for its reply.
  void SetDynamic(const std::string& path, std::function<StubReply()> next) {
    std::lock_guard lock(mu_);
    dynamic_[path] = std::move(next);
  }

  // Hold makes requests to path wait, once seen, until Release: an agent
  // that takes as long as a test needs.
  void Hold(const std::string& path) {
    std::lock_guard lock(mu_);
    held_.insert(path);
  }
  void Release(const std::string& path) {
    {
      std::lock_guard lock(mu_);
      held_.erase(path);
    }
    released_.notify_all();
  }

  // Stop closes the port: later requests are refused.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    {
      std::lock_guard lock(mu_);
      held_.clear();
    }
    released_.notify_all();
    srv_->Shutdown(5000ms);
    serving_.wait();
  }

  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t Count(const std::string& path) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& r : seen_) n += r.path == path;
    return n;
  }

 private:
  void handle(const server::Request& req, server::Response& res) {
    StubReply reply{404, "404 page not found\n"};
    {
      std::unique_lock lock(mu_);
      if (auto it = replies_.find(req.path); it != replies_.end()) reply = it->second;
      if (auto it = dynamic_.find(req.path); it != dynamic_.end()) reply = it->second();
      seen_.push_back({req.method, req.path, req.body, req.Header("Content-Type"), req.HasHeader("Origin"),
                       std::chrono::steady_clock::now(), reply.delay});
      released_.wait(lock, [&] { return !held_.contains(req.path); });
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    res.body = reply.body;
  }

  std::mutex mu_;
  std::map<std::string, StubReply> replies_;
  std::map<std::string, std::function<StubReply()>> dynamic_;
  std::vector<SeenRequest> seen_;
  std::set<std::string> held_;
  std::condition_variable released_;
  std::unique_ptr<server::HttpServer> srv_;
  std::future<base::Status> serving_;
  bool stopped_ = false;
};

// ---- the icon library --------------------------------------------------------

struct EntryState {
  std::string title, tooltip;
  bool checked = false, hidden = false, disabled = false;
};

class FakeLibrary;

class FakeEntry : public tray::MenuEntry {
 public:
  FakeEntry(FakeLibrary& lib, std::mutex& mu, std::atomic<int>& slowness, std::string title, std::string tooltip)
      : lib_(lib), mu_(mu), slowness_(slowness) {
    state_.title = std::move(title);
    state_.tooltip = std::move(tooltip);
  }
  void SetTitle(const std::string& t) override { with([&](EntryState& s) { s.title = t; }); }
  void SetTooltip(const std::string& t) override { with([&](EntryState& s) { s.tooltip = t; }); }
  void Disable() override { with([](EntryState& s) { s.disabled = true; }); }
  void Enable() override { with([](EntryState& s) { s.disabled = false; }); }
  void Check() override { with([](EntryState& s) { s.checked = true; }); }
  void Uncheck() override { with([](EntryState& s) { s.checked = false; }); }
  void Hide() override { with([](EntryState& s) { s.hidden = true; }); }
  void Show() override { with([](EntryState& s) { s.hidden = false; }); }
  tray::MenuEntry* AddSubEntry(const std::string& title, const std::string& tooltip) override {
    std::lock_guard lock(mu_);
    subs_.push_back(std::make_unique<FakeEntry>(lib_, mu_, slowness_, title, tooltip));
    return subs_.back().get();
  }
  EntryState State() {
    std::lock_guard lock(mu_);
    return state_;
  }
  std::vector<FakeEntry*> Subs() {
    std::lock_guard lock(mu_);
    std::vector<FakeEntry*> out;
    for (auto& s : subs_) out.push_back(s.get());
    return out;
  }
  // Click clicks the entry, as the library does (see FakeLibrary::Click).
  bool Click();

 private:
  void with(const std::function<void(EntryState&)>& f) {
    if (int us = slowness_.load(); us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
    std::lock_guard lock(mu_);
    f(state_);
  }
  FakeLibrary& lib_;
  std::mutex& mu_;
  std::atomic<int>& slowness_;
  EntryState state_;
  std::vector<std::unique_ptr<FakeEntry>> subs_;
};

class FakeLibrary : public tray::IconLibrary {
 public:
  // Run plays the icon's thread: onReady, then each click on this thread in
  // the order they came, until Quit; then onExit.
  void Run(std::function<void()> onReady, std::function<bool(tray::MenuEntry*)> onClick,
           std::function<void()> onExit) override {
    {
      std::lock_guard lock(mu_);
      running_ = true;  // clicks wait until onReady is done, as messages do
    }
    onReady();
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return quits_ > 0 || !clicks_.empty(); });
      if (clicks_.empty()) break;
      PendingClick c = std::move(clicks_.front());
      clicks_.pop_front();
      lock.unlock();
      c.taken.set_value(onClick(c.entry));
      lock.lock();
    }
    running_ = false;
    lock.unlock();
    onExit();
  }

  // Click hands a click on entry to the tray and gives its answer: to Run's
  // thread while Run runs, else on the calling thread to the handler of
  // SetClickHandler (the test plays the icon's thread). False when nobody
  // takes clicks.
  bool Click(FakeEntry* entry) {
    std::unique_lock lock(mu_);
    if (running_) {
      std::promise<bool> taken;
      std::future<bool> answer = taken.get_future();
      clicks_.push_back({entry, std::move(taken)});
      cv_.notify_all();
      lock.unlock();
      return answer.get();
    }
    auto handler = handler_;
    lock.unlock();
    return handler ? handler(entry) : false;
  }
  void SetClickHandler(std::function<bool(tray::MenuEntry*)> handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  void SetIcon(std::string_view ico) override {
    if (int us = slowness_.load(); us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
    std::lock_guard lock(mu_);
    icon_ = std::string(ico);
  }
  void SetTooltip(const std::string& t) override {
    std::lock_guard lock(mu_);
    tooltip_ = t;
  }
  tray::MenuEntry* AddEntry(const std::string& title, const std::string& tooltip) override {
    std::lock_guard lock(mu_);
    entries_.push_back(std::make_unique<FakeEntry>(*this, mu_, slowness_, title, tooltip));
    return entries_.back().get();
  }
  void AddSeparator() override {
    std::lock_guard lock(mu_);
    entries_.push_back(nullptr);
  }
  void Notify(const std::string& title, const std::string& text) override {
    std::lock_guard lock(mu_);
    balloons_.push_back(title + ": " + text);
  }
  void Quit() override {
    std::lock_guard lock(mu_);
    ++quits_;
    handler_ = nullptr;
    cv_.notify_all();
  }

  // SetSlowness makes every change of the icon or an entry take a while, so
  // that changes from several threads interleave.
  void SetSlowness(std::chrono::microseconds d) { slowness_ = static_cast<int>(d.count()); }

  std::string Icon() {
    std::lock_guard lock(mu_);
    return icon_;
  }
  std::string Tooltip() {
    std::lock_guard lock(mu_);
    return tooltip_;
  }
  // Balloons shown so far, as "title: text".
  std::vector<std::string> Balloons() {
    std::lock_guard lock(mu_);
    return balloons_;
  }
  int Quits() {
    std::lock_guard lock(mu_);
    return quits_;
  }
  // Entries in menu order; nullptr stands for a separator.
  std::vector<FakeEntry*> Entries() {
    std::lock_guard lock(mu_);
    std::vector<FakeEntry*> out;
    for (auto& e : entries_) out.push_back(e.get());
    return out;
  }
  FakeEntry* Find(const std::string& title) {
    for (FakeEntry* e : Entries()) {
      if (e && e->State().title == title) return e;
    }
    return nullptr;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string icon_, tooltip_;
  std::vector<std::unique_ptr<FakeEntry>> entries_;
  std::vector<std::string> balloons_;
  int quits_ = 0;
  std::atomic<int> slowness_{0};
  struct PendingClick {
    FakeEntry* entry;
    std::promise<bool> taken;
  };
  bool running_ = false;
  std::deque<PendingClick> clicks_;
  std::function<bool(tray::MenuEntry*)> handler_;
};

inline bool FakeEntry::Click() { return lib_.Click(this); }

}  // namespace tray_test
