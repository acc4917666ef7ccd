#include "internal/mdns/browser.h"

#include <algorithm>
#include <thread>

#include "internal/mdns/udp.h"
#include "internal/netif/netif.h"

namespace mdns {

using namespace std::chrono_literals;

bool EntryQueue::Push(Entry e, const base::Context& ctx) {
  std::unique_lock lock(mu_);
  while (!closed_ && items_.size() >= capacity_) {
    if (ctx.Done()) return false;
    cv_.wait_for(lock, 50ms);
  }
  if (closed_) return false;
  items_.push_back(std::move(e));
  cv_.notify_all();
  return true;
}

std::optional<Entry> EntryQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  Entry e = std::move(items_.front());
  items_.pop_front();
  cv_.notify_all();
  return e;
}

void EntryQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

BrowseState::BrowseState(Name service) : service_(std::move(service)) {}

BrowseState::Instance* BrowseState::instance(const Name& n) {
  for (auto& i : instances_) {
    if (SameName(i.name, n)) return &i;
  }
  return nullptr;
}

BrowseState::Host* BrowseState::host(const Name& n, bool create) {
  for (auto& h : hosts_) {
    if (SameName(h.name, n)) return &h;
  }
  if (!create) return nullptr;
  hosts_.push_back(Host{n, {}, {}});
  return &hosts_.back();
}

std::vector<Entry> BrowseState::Ingest(const Message& m) {
  if (!m.IsResponse()) return {};
  // Instances first: SRV and address records may come before or after
  // the PTR that names their instance.
  for (const auto& r : m.answers) {
    if (r.type != kPTR || r.ttl == 0 || !SameName(r.name, service_)) continue;
    // An instance name is one label in front of the service name.
    if (r.target.size() != service_.size() + 1) continue;
    Name tail(r.target.begin() + 1, r.target.end());
    if (!SameName(tail, service_)) continue;
    if (!instance(r.target) && instances_.size() < 256) instances_.push_back(Instance{r.target, std::nullopt, 0, false, {}});
  }
  for (const auto& r : m.answers) {
    if (r.ttl == 0) continue;
    if (r.type == kSRV) {
      if (Instance* i = instance(r.name)) {
        i->host = r.target;
        i->port = r.port;
      }
    } else if (r.type == kTXT) {
      // A record holds at most 64 KiB of strings; 32 is plenty for hints.
      if (Instance* i = instance(r.name)) i->txt.assign(r.txt.begin(), r.txt.begin() + std::min<size_t>(r.txt.size(), 32));
    } else if (r.type == kA || r.type == kAAAA) {
      if (hosts_.size() >= 256 && !host(r.name, false)) continue;
      Host* h = host(r.name, true);
      auto& list = r.type == kA ? h->ipv4 : h->ipv6;
      std::string ip(reinterpret_cast<const char*>(r.ip.data()), r.type == kA ? 4 : 16);
      if (std::find(list.begin(), list.end(), ip) == list.end() && list.size() < 16) list.push_back(ip);
    }
  }
  std::vector<Entry> resolved;
  for (auto& i : instances_) {
    if (i.delivered || !i.host) continue;
    Host* h = host(*i.host, false);
    if (!h || h->ipv4.empty()) continue;
    i.delivered = true;
    Entry e;
    e.instance = i.name.front();
    Name svc(service_.begin(), service_.end() - std::min<size_t>(service_.size(), 1));
    e.service = NameText(svc);
    if (!e.service.empty() && e.service.back() == '.') e.service.pop_back();
    e.host = NameText(*i.host);
    e.port = i.port;
    e.ipv4 = h->ipv4;
    e.ipv6 = h->ipv6;
    e.txt = i.txt;
    resolved.push_back(std::move(e));
  }
  return resolved;
}

std::vector<Question> BrowseState::Questions() const {
  std::vector<Question> qs{{service_, kPTR, false}};
  for (const auto& i : instances_) {
    if (i.delivered) continue;
    if (!i.host) {
      qs.push_back({i.name, kSRV, false});
      qs.push_back({i.name, kTXT, false});
      continue;
    }
    bool known = false;
    for (const auto& h : hosts_) {
      if (SameName(h.name, *i.host) && !h.ipv4.empty()) known = true;
    }
    if (!known) {
      qs.push_back({*i.host, kA, false});
      qs.push_back({*i.host, kAAAA, false});
    }
  }
  // Keep each query within one ordinary datagram.
  if (qs.size() > 20) qs.resize(20);
  return qs;
}

namespace {

constexpr std::array<uint8_t, 4> kGroup4 = {224, 0, 0, 251};
constexpr std::array<uint8_t, 16> kGroup6 = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};
constexpr uint16_t kPort = 5353;

// UdpTransport sends each query on every multicast interface, over IPv4 and
// IPv6, from ephemeral ports: responders answer such one-shot queries by
// unicast, so nothing needs the shared port 5353.
class UdpTransport : public Transport {
 public:
  std::unique_ptr<UdpSocket> v4, v6;

  void Send(const std::string& query) override {
    auto interfaces = netif::List();
    bool sent4 = false;
    if (interfaces) {
      for (const auto& i : *interfaces) {
        if (!i.up || i.loopback || !i.multicast) continue;
        if (v4) {
          for (const auto& a : i.ipv4) sent4 = v4->SendMulticast4(query, kGroup4, kPort, a.address).has_value() || sent4;
        }
        if (v6 && i.hasIPv6 && i.index) (void)v6->SendMulticast6(query, kGroup6, kPort, i.index);
      }
    }
    if (v4 && !sent4) (void)v4->SendMulticast4(query, kGroup4, kPort, std::nullopt);
  }

  std::vector<std::string> Wait(std::chrono::milliseconds timeout) override {
    std::vector<UdpSocket*> sockets;
    if (v4) sockets.push_back(v4.get());
    if (v6) sockets.push_back(v6.get());
    std::vector<std::string> out;
    if (!UdpSocket::WaitAny(sockets, timeout)) return out;
    for (auto* s : sockets) {
      while (auto d = s->Receive()) {
        out.push_back(std::move(*d));
        if (out.size() >= 64) return out;
      }
    }
    return out;
  }
};

void browseLoop(std::shared_ptr<Transport> transport, base::Context::Ptr ctx, Name service,
                std::shared_ptr<EntryQueue> queue) {
  BrowseState state(service);
  auto interval = 1s;
  auto nextQuery = base::Context::Clock::now();
  size_t asked = 0;
  while (!ctx->Done()) {
    auto now = base::Context::Clock::now();
    if (now >= nextQuery) {
      auto qs = state.Questions();
      asked = qs.size();
      transport->Send(BuildQuery(qs));
      nextQuery = now + interval;
      interval = std::min<std::chrono::seconds>(interval * 2, 60s);
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextQuery - base::Context::Clock::now());
    wait = std::clamp(wait, 0ms, 100ms);
    for (const auto& datagram : transport->Wait(wait)) {
      auto m = Parse(datagram);
      if (!m) continue;  // not a message we can read: ignore it
      for (auto& e : state.Ingest(*m)) {
        if (!queue->Push(std::move(e), *ctx)) break;
      }
    }
    // New instances or hosts to resolve: ask for them now rather than at
    // the next retransmission.
    if (state.Questions().size() > asked) nextQuery = base::Context::Clock::now();
  }
  queue->Close();
}

}  // namespace

base::Result<std::unique_ptr<Browser>> Browser::Create() {
  auto t = std::make_shared<UdpTransport>();
  auto v4 = UdpSocket::Open(UdpSocket::Family::IPv4);
  auto v6 = UdpSocket::Open(UdpSocket::Family::IPv6);
  if (!v4 && !v6) return base::Fail(v4.error());
  if (v4) t->v4 = std::move(*v4);
  if (v6) t->v6 = std::move(*v6);
  return std::unique_ptr<Browser>(new Browser(std::move(t)));
}

std::unique_ptr<Browser> Browser::ForTransport(std::unique_ptr<Transport> transport) {
  return std::unique_ptr<Browser>(new Browser(std::shared_ptr<Transport>(std::move(transport))));
}

Browser::~Browser() = default;

base::Status Browser::Browse(const base::Context::Ptr& ctx, const std::string& service, const std::string& domain,
                             std::shared_ptr<EntryQueue> queue) {
  Name name = NameFromText(service);
  for (auto& label : NameFromText(domain)) name.push_back(label);
  if (name.size() < 3) return base::Errorf("invalid service type {}", service);
  for (const auto& label : name) {
    if (label.empty() || label.size() > kMaxLabelBytes) return base::Errorf("invalid service type {}", service);
  }
  std::thread(browseLoop, transport_, ctx, std::move(name), std::move(queue)).detach();
  return {};
}

}  // namespace mdns
