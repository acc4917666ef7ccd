// A small DNS-SD browser over multicast DNS: asks for the instances of a
// service type with one-shot queries (repeated with back-off), follows up
// for missing SRV and address records, and hands each resolved instance to
// the caller's queue until the caller's context ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/mdns/packet.h"

namespace mdns {

// Entry is one resolved service instance.
struct Entry {
  std::string instance;  // the instance label, e.g. "Kitchen Printer"
  std::string service;   // e.g. "_ipp._tcp"
  std::string host;      // the SRV target, e.g. "printer.local."
  uint16_t port = 0;     // the announced port
  // IPv4 addresses as 4-byte strings (an IPv4-mapped 16-byte form also counts).
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;  // 16-byte strings
  // The instance's TXT strings ("key=value"), as far as an answer held them
  // by the time the instance resolved.
  std::vector<std::string> txt;
};

// EntryQueue is a bounded queue that the browser fills and closes.
class EntryQueue {
 public:
  explicit EntryQueue(size_t capacity) : capacity_(capacity) {}
  // Push waits while the queue is full; it gives up (returning false) once
  // the context has ended or the queue is closed.
  bool Push(Entry e, const base::Context& ctx);
  // Pop waits for an entry; nullopt once the queue is closed and empty.
  std::optional<Entry> Pop();
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> items_;
  size_t capacity_;
  bool closed_ = false;
};

// The wire side of a browser: sends queries and collects responses. The
// real one uses UDP sockets; tests hand in their own.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void Send(const std::string& query) = 0;
  // Wait returns the datagrams that arrive within the timeout (maybe none).
  virtual std::vector<std::string> Wait(std::chrono::milliseconds timeout) = 0;
};

// BrowseState follows one service type's records and tells which instances
// have become resolved. It holds no sockets, so it is tested directly.
class BrowseState {
 public:
  BrowseState(Name service);
  // Ingest takes one response; returns the instances newly resolved by it.
  std::vector<Entry> Ingest(const Message& m);
  // Questions lists what to ask now: the service's PTR, plus SRV/TXT for
  // instances without SRV and A/AAAA for hosts without addresses.
  std::vector<Question> Questions() const;

 private:
  struct Instance {
    Name name;
    std::optional<Name> host;
    uint16_t port = 0;
    bool delivered = false;
    std::vector<std::string> txt;
  };
  struct Host {
    Name name;
    std::vector<std::string> ipv4, ipv6;
  };
  Instance* instance(const Name& n);
  Host* host(const Name& n, bool create);

  Name service_;
  std::vector<Instance> instances_;
  std::vector<Host> hosts_;
};

class Browser {
 public:
  // Create opens the browser's IPv4 and IPv6 sockets (one of them is enough).
  static base::Result<std::unique_ptr<Browser>> Create();
  // ForTransport builds a browser on a given transport (tests).
  static std::unique_ptr<Browser> ForTransport(std::unique_ptr<Transport> transport);
  ~Browser();

  // Browse starts browsing service (e.g. "_ipp._tcp") in domain ("local.")
  // on a thread of its own, delivering into queue until ctx ends; the queue
  // is closed then.
  base::Status Browse(const base::Context::Ptr& ctx, const std::string& service, const std::string& domain,
                      std::shared_ptr<EntryQueue> queue);

 private:
  explicit Browser(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}
  std::shared_ptr<Transport> transport_;
};

}  // namespace mdns
