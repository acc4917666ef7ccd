#include <gtest/gtest.h>

#include <string>

#include "internal/mdns/browser.h"
#include "internal/mdns/packet.h"
#include "tests/unit/test_dir.h"

namespace {

using namespace std::chrono_literals;

// Responses of a third-party responder to our one-shot queries, recorded
// by tests/data/mdns/capture.py.
std::string capture(const std::string& name) { return testing_support::ReadData("mdns/" + name); }

std::string ip4(const mdns::Record& r) {
  return std::to_string(r.ip[0]) + "." + std::to_string(r.ip[1]) + "." + std::to_string(r.ip[2]) + "." +
         std::to_string(r.ip[3]);
}

TEST(MdnsPacket, ReadsCapturedResponses) {
  auto m = mdns::Parse(capture("ptr-pdl.bin"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->IsResponse());
  bool ptr = false, srv = false, a = false;
  for (const auto& r : m->answers) {
    if (r.type == mdns::kPTR) {
      EXPECT_EQ(mdns::NameText(r.name), "_pdl-datastream._tcp.local.");
      EXPECT_EQ(mdns::NameText(r.target), "Kitchen Printer._pdl-datastream._tcp.local.");
      ptr = true;
    }
    if (r.type == mdns::kSRV) {
      EXPECT_EQ(r.port, 9100);
      EXPECT_EQ(mdns::NameText(r.target), "kitchen-prn.local.");
      srv = true;
    }
    if (r.type == mdns::kA) {
      EXPECT_EQ(ip4(r), "10.77.0.50");
      a = true;
    }
  }
  EXPECT_TRUE(ptr && srv && a);
  for (const char* f : {"ptr-ipp.bin", "srv-pdl.bin", "a-host.bin"}) {
    auto other = mdns::Parse(capture(f));
    EXPECT_TRUE(other) << f << ": " << other.error().message();
  }
}

TEST(MdnsPacket, BuildsQueries) {
  std::string q = mdns::BuildQuery({{mdns::NameFromText("_ipp._tcp.local."), mdns::kPTR, false}});
  std::string want("\0\0\0\0\0\1\0\0\0\0\0\0\4_ipp\4_tcp\5local\0\0\x0c\0\1", 33);
  EXPECT_EQ(q, want);
  auto back = mdns::Parse(q);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_EQ(mdns::NameText(back->questions[0].name), "_ipp._tcp.local.");
  EXPECT_EQ(mdns::NameText(mdns::NameFromText("a\\.b.local")), "a\\.b.local.");
}

TEST(MdnsPacket, RefusesMalformedPackets) {
  std::string header = std::string("\0\0\x84\0\0\0\0\1\0\0\0\0", 12);  // response, one answer
  auto rr = [](std::string name, uint16_t type, std::string rdata) {
    std::string s = name;
    s += static_cast<char>(type >> 8);
    s += static_cast<char>(type & 0xff);
    s += std::string("\0\1\0\0\0\x78", 6);
    s += static_cast<char>(rdata.size() >> 8);
    s += static_cast<char>(rdata.size() & 0xff);
    return s + rdata;
  };
  std::string longName;
  for (int i = 0; i < 5; ++i) longName += '\x3f' + std::string(63, 'a');
  struct Case {
    const char* what;
    std::string packet;
  } cases[] = {
      {"short header", std::string("\0\0\x84", 3)},
      {"counts beyond the packet", std::string("\0\0\x84\0\xff\xff\xff\xff\0\0\0\0", 12)},
      {"pointer forward", header + rr(std::string("\xc0\x20", 2), 1, "1234")},
      {"pointer to itself", header + rr(std::string("\xc0\x0c", 2), 1, "1234")},
      {"pointer loop", header + rr(std::string("\1a\xc0\x0c", 4), 1, "1234")},
      {"reserved label type", header + rr(std::string("\x41" "a\0", 3), 1, "1234")},
      {"name over 255 bytes", header + rr(longName + '\0', 1, "1234")},
      {"label past the end", header + std::string("\x10" "abc", 4)},
      {"rdata past the end", header + rr(std::string("\0", 1), 1, "1234").substr(0, 13)},
      {"A of the wrong size", header + rr(std::string("\0", 1), 1, "123")},
      {"SRV name past its record", header + rr(std::string("\0", 1), 33, std::string("\0\0\0\0\0\x50\5local", 12))},
      {"TXT string past its record", header + rr(std::string("\0", 1), 16, "\x09" "abc")},
  };
  for (const auto& c : cases) EXPECT_FALSE(mdns::Parse(c.packet)) << c.what;
  // A backward pointer into an earlier name is fine.
  std::string ok = std::string("\0\0\x84\0\0\0\0\2\0\0\0\0", 12) + rr(std::string("\5local\0", 7), 1, "1234") +
                   rr(std::string("\4host\xc0\x0c", 7), 1, "5678");
  auto m = mdns::Parse(ok);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(mdns::NameText(m->answers[1].name), "host.local.");
}

TEST(MdnsBrowseState, ResolvesInstancesAndAsksForWhatIsMissing) {
  mdns::BrowseState state(mdns::NameFromText("_pdl-datastream._tcp.local."));
  EXPECT_EQ(state.Questions().size(), 1u);
  auto entries = state.Ingest(*mdns::Parse(capture("ptr-pdl.bin")));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].instance, "Kitchen Printer");
  EXPECT_EQ(entries[0].service, "_pdl-datastream._tcp");
  EXPECT_EQ(entries[0].port, 9100);
  ASSERT_EQ(entries[0].ipv4.size(), 1u);
  EXPECT_EQ(entries[0].ipv4[0], std::string("\x0a\x4d\x00\x32", 4));
  // Delivered once only.
  EXPECT_TRUE(state.Ingest(*mdns::Parse(capture("ptr-pdl.bin"))).empty());

  // A PTR without SRV or address: ask for SRV/TXT, then for the address.
  // Each answer below is one response of the records given.
  auto response = [](std::vector<mdns::Record> records) {
    mdns::Message m;
    m.flags = 0x8400;
    m.answers = std::move(records);
    return m;
  };
  auto record = [](std::string_view name, uint16_t type) {
    mdns::Record r;
    r.name = mdns::NameFromText(name);
    r.type = type;
    r.ttl = 120;
    return r;
  };
  mdns::BrowseState partial(mdns::NameFromText("_pdl-datastream._tcp.local."));
  mdns::Record ptr = record("_pdl-datastream._tcp.local.", mdns::kPTR);
  ptr.target = mdns::NameFromText("Bar._pdl-datastream._tcp.local.");
  EXPECT_TRUE(partial.Ingest(response({ptr})).empty());
  auto qs = partial.Questions();
  ASSERT_EQ(qs.size(), 3u);
  EXPECT_EQ(qs[1].type, mdns::kSRV);
  EXPECT_EQ(mdns::NameText(qs[1].name), "Bar._pdl-datastream._tcp.local.");
  mdns::Record s = record("Bar._pdl-datastream._tcp.local.", mdns::kSRV);
  s.port = 9100;
  s.target = mdns::NameFromText("bar.local.");
  mdns::Message srv = response({s});
  EXPECT_TRUE(partial.Ingest(srv).empty());
  qs = partial.Questions();
  ASSERT_EQ(qs.size(), 3u);
  EXPECT_EQ(qs[1].type, mdns::kA);
  EXPECT_EQ(mdns::NameText(qs[1].name), "bar.local.");
  // Queries are ignored, and so are goodbyes (TTL 0).
  mdns::Message query = srv;
  query.flags = 0;
  EXPECT_TRUE(partial.Ingest(query).empty());

  // The TXT strings that came before the instance resolved go with it.
  mdns::Record txt = record("Bar._pdl-datastream._tcp.local.", mdns::kTXT);
  txt.txt = {"txtvers=1", "pdl=application/octet-stream"};
  mdns::Record a = record("bar.local.", mdns::kA);
  a.ip = {10, 0, 0, 7};
  auto resolved = partial.Ingest(response({txt, a}));
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].txt, txt.txt);
}

// A transport that answers every query with the recorded responses.
class ReplayTransport : public mdns::Transport {
 public:
  explicit ReplayTransport(std::vector<std::string> replies) : replies_(std::move(replies)) {}
  void Send(const std::string&) override { ++sent; pending_ = true; }
  std::vector<std::string> Wait(std::chrono::milliseconds timeout) override {
    if (!pending_) {
      std::this_thread::sleep_for(timeout);
      return {};
    }
    pending_ = false;
    return replies_;
  }
  std::atomic<int> sent{0};

 private:
  std::vector<std::string> replies_;
  bool pending_ = false;
};

TEST(MdnsBrowser, DeliversUntilTheContextEndsThenCloses) {
  auto transport = std::make_unique<ReplayTransport>(
      std::vector<std::string>{"\x01garbage", capture("ptr-pdl.bin"), capture("ptr-ipp.bin")});
  auto browser = mdns::Browser::ForTransport(std::move(transport));
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 300ms);
  auto queue = std::make_shared<mdns::EntryQueue>(32);
  ASSERT_TRUE(browser->Browse(ctx, "_pdl-datastream._tcp", "local.", queue));
  std::vector<mdns::Entry> got;
  while (auto e = queue->Pop()) got.push_back(*e);
  ASSERT_EQ(got.size(), 1u);  // the IPP instance is another service type
  EXPECT_EQ(got[0].instance, "Kitchen Printer");
  EXPECT_TRUE(ctx->Done());
  EXPECT_FALSE(browser->Browse(ctx, "bad", "", queue));
}

}  // namespace
