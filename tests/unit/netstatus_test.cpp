// Printer status: reading each language's replies, the prober against fake
// printers on 127.0.0.1, the shared memory of states, and the texts.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/netstatus/cache.h"
#include "internal/netstatus/query.h"
#include "internal/netstatus/status.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using netstatus::Language;
using netstatus::State;

// bytes narrows each int to char, keeping its bit pattern, so tables can hold raw reply bytes such
// as 0x00. A string literal passed as const char* would end at that byte.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

// A ~HS reply: three framed strings, with the given fields of strings 1 and 2.
std::string hostStatus(const std::string& one, const std::string& two) {
  // Each of the three strings is framed by 0x02 before and 0x03 CR LF after. The third string is
  // fixed, so cases vary only the first two. The "\x02" "1234" split stops the hex escape from
  // swallowing the digits that follow it.
  return "\x02" + one + "\x03\r\n\x02" + two +
         "\x03\r\n\x02"
         "1234,0\x03\r\n";
}
// These two strings are the baseline that ParseReply reads as ready. Each ZPL case changes one
// comma-separated field of a copy: the second field of string one gives paper out, its third gives
// paused, its last gives over temperature. In string two, the third field gives head up and the
// fourth gives ribbon out.
const std::string kZplOne = "030,0,0,1245,000,0,0,0,000,0,0,0";
const std::string kZplTwo = "001,0,0,0,1,2,6,0,00000000,1,000";

// One reply per case; what labels the failure message only.
struct ReplyCase {
  Language language;
  std::string reply;
  std::optional<State> want;  // nullopt: more bytes are awaited
  const char* what;
};

// The cases cover three outcomes: a complete reply maps to a State, a cut-off reply yields nullopt
// so the caller keeps reading, and a malformed one yields kUnknown. For ESC/POS exactly three
// bytes make a reply, so two give nullopt and four give kUnknown.
TEST(ParseReply, EachLanguagesConditions) {
  // Where several conditions are set at once, the table fixes a priority. ZPL head up beats paper
  // out and ribbon out. TSPL 0x05, which is 0x04 with 0x01, gives kCoverOpen, as does CPCL 0x06.
  // ZPL's 600 unterminated characters must give kUnknown, not nullopt, so a reply cannot grow
  // without end.
  const std::vector<ReplyCase> cases = {
      // ESC/POS: the replies to DLE EOT 1, 2 and 4, in that order.
      {Language::kEscPos, bytes({0x16, 0x12, 0x12}), State::kReady, "ready (drawer pin high)"},
      {Language::kEscPos, bytes({0x12, 0x12, 0x1e}), State::kPaperNearEnd, "near-end sensor"},
      {Language::kEscPos, bytes({0x1a, 0x32, 0x7e}), State::kPaperOut, "roll empty, printer offline"},
      {Language::kEscPos, bytes({0x12, 0x12, 0x72}), State::kPaperOut, "end sensor alone"},
      {Language::kEscPos, bytes({0x1a, 0x16, 0x12}), State::kCoverOpen, "cover open"},
      {Language::kEscPos, bytes({0x1a, 0x36, 0x72}), State::kCoverOpen, "cover open and no paper"},
      {Language::kEscPos, bytes({0x1a, 0x52, 0x12}), State::kOffline, "error stop"},
      {Language::kEscPos, bytes({0x1a, 0x12, 0x12}), State::kOffline, "offline"},
      {Language::kEscPos, bytes({0x16, 0x12}), std::nullopt, "two of three bytes"},
      {Language::kEscPos, "OK\r\n", State::kUnknown, "text"},
      {Language::kEscPos, "O", State::kUnknown, "a first byte that is no status"},
      {Language::kEscPos, bytes({0x16, 0x12, 0x12, 0x12}), State::kUnknown, "a byte too many"},
      {Language::kEscPos, bytes({0x00, 0x00, 0x00}), State::kUnknown, "fixed bits wrong"},
      // ZPL ~HS.
      {Language::kZpl, hostStatus(kZplOne, kZplTwo), State::kReady, "ready"},
      {Language::kZpl, hostStatus("030,1,0,1245,000,0,0,0,000,0,0,0", kZplTwo), State::kPaperOut, "paper out"},
      {Language::kZpl, hostStatus("030,0,1,1245,000,0,0,0,000,0,0,0", kZplTwo), State::kOffline, "paused"},
      {Language::kZpl, hostStatus("030,0,0,1245,000,0,0,0,000,0,0,1", kZplTwo), State::kOffline, "over temperature"},
      {Language::kZpl, hostStatus(kZplOne, "001,0,1,0,1,2,6,0,00000000,1,000"), State::kCoverOpen, "head up"},
      {Language::kZpl, hostStatus(kZplOne, "001,0,0,1,1,2,6,0,00000000,1,000"), State::kRibbonOut, "ribbon out"},
      {Language::kZpl, hostStatus("030,1,1,1245,000,0,0,0,000,0,0,0", "001,0,1,1,1,2,6,0,00000000,1,000"),
       State::kCoverOpen, "head up comes first"},
      {Language::kZpl, hostStatus(kZplOne, kZplTwo).substr(0, 40), std::nullopt, "cut in the first string"},
      {Language::kZpl, "\x02" + kZplOne + "\x03\r\n", std::nullopt, "one string of three"},
      {Language::kZpl, "ERROR", State::kUnknown, "text"},
      {Language::kZpl, hostStatus("030,x,0,1245", kZplTwo), State::kUnknown, "flag not 0 or 1"},
      {Language::kZpl, hostStatus("030", kZplTwo), State::kUnknown, "too few fields"},
      {Language::kZpl, "\x02" + std::string(600, '0'), State::kUnknown, "endless string"},
      // TSPL <ESC>!?: one byte.
      {Language::kTspl, bytes({0x00}), State::kReady, "ready"},
      {Language::kTspl, bytes({0x20}), State::kReady, "printing"},
      {Language::kTspl, bytes({0x01}), State::kCoverOpen, "head opened"},
      {Language::kTspl, bytes({0x40}), State::kCoverOpen, "cover opened"},
      {Language::kTspl, bytes({0x04}), State::kPaperOut, "out of paper"},
      {Language::kTspl, bytes({0x05}), State::kCoverOpen, "out of paper, head opened"},
      {Language::kTspl, bytes({0x08}), State::kRibbonOut, "out of ribbon"},
      {Language::kTspl, bytes({0x10}), State::kOffline, "pause"},
      {Language::kTspl, bytes({0x02}), State::kOffline, "paper jam"},
      {Language::kTspl, "", std::nullopt, "nothing yet"},
      {Language::kTspl, "OK", State::kUnknown, "more than one byte"},
      // CPCL ESC h: one byte.
      {Language::kCpcl, bytes({0x00}), State::kReady, "ready"},
      {Language::kCpcl, bytes({0x19}), State::kReady, "busy, battery low, reset"},
      {Language::kCpcl, bytes({0x02}), State::kPaperOut, "out of paper"},
      {Language::kCpcl, bytes({0x04}), State::kCoverOpen, "latch open"},
      {Language::kCpcl, bytes({0x06}), State::kCoverOpen, "latch open, no paper"},
      {Language::kCpcl, "A", State::kUnknown, "unused bits set"},
      {Language::kCpcl, bytes({0x00, 0x00}), State::kUnknown, "more than one byte"},
      // EPL: nothing is asked, so nothing is understood.
      {Language::kEpl, "00\r\n", State::kUnknown, "any bytes"},
  };
  // StateName needs a State, so a nullopt result is printed as "more awaited".
  for (const auto& c : cases) {
    auto got = netstatus::ParseReply(c.language, c.reply);
    EXPECT_EQ(got, c.want) << netstatus::LanguageName(c.language) << ": " << c.what << " gave "
                           << (got ? netstatus::StateName(*got) : "more awaited");
  }
}

TEST(Status, NamesQueriesAndBlocking) {
  // Each name must parse and map back to the same text, so ParseLanguage and LanguageName stay
  // inverse.
  for (auto name : {"escpos", "zpl", "epl", "tspl", "cpcl"}) {
    auto l = netstatus::ParseLanguage(name);
    ASSERT_TRUE(l) << name;
    EXPECT_EQ(netstatus::LanguageName(*l), name);
  }
  // Upper case and empty names are refused, so the match is exact.
  EXPECT_FALSE(netstatus::ParseLanguage("ESCPOS"));
  EXPECT_FALSE(netstatus::ParseLanguage(""));

  // The ESC/POS query is three three-byte commands, one per status byte that ParseReply expects.
  // The EPL query is empty, matching EPL replies always being kUnknown.
  EXPECT_EQ(netstatus::QueryBytes(Language::kEscPos), bytes({0x10, 4, 1, 0x10, 4, 2, 0x10, 4, 4}));
  EXPECT_EQ(netstatus::QueryBytes(Language::kZpl), "~HS");
  EXPECT_EQ(netstatus::QueryBytes(Language::kTspl), "\x1b!?");
  EXPECT_EQ(netstatus::QueryBytes(Language::kCpcl), "\x1bh");
  EXPECT_EQ(netstatus::QueryBytes(Language::kEpl), "");

  // Blocking splits the states in two: these four stop a job, while ready, near-end, unknown and
  // silent do not.
  for (State s : {State::kPaperOut, State::kCoverOpen, State::kOffline, State::kRibbonOut})
    EXPECT_TRUE(netstatus::Blocking(s)) << netstatus::StateName(s);
  for (State s : {State::kReady, State::kPaperNearEnd, State::kUnknown, State::kSilent})
    EXPECT_FALSE(netstatus::Blocking(s)) << netstatus::StateName(s);
}

TEST(StatusText, BeforeAndAfterAJob) {
  using netstatus::Moment;
  struct Case {
    State state;
    Moment moment;
    std::string want;
  };
  // Before a job a blocking state reads as a present condition. After a job it reads as a change
  // during the print, with a warning that the output may be incomplete. Near-end reads the same at
  // both moments. Ready, silent and unknown give an empty text.
  const std::vector<Case> cases = {
      {State::kPaperOut, Moment::kBeforeJob, R"(printer "Kitchen" is out of paper)"},
      {State::kCoverOpen, Moment::kBeforeJob, R"(printer "Kitchen" has its cover open)"},
      {State::kOffline, Moment::kBeforeJob, R"(printer "Kitchen" is offline)"},
      {State::kRibbonOut, Moment::kBeforeJob, R"(printer "Kitchen" is out of ribbon)"},
      {State::kPaperNearEnd, Moment::kBeforeJob, R"(printer "Kitchen" is nearly out of paper)"},
      {State::kPaperOut, Moment::kAfterJob,
       R"(printer "Kitchen" ran out of paper during the print; it may be incomplete)"},
      {State::kCoverOpen, Moment::kAfterJob,
       R"(printer "Kitchen" had its cover opened during the print; it may be incomplete)"},
      {State::kOffline, Moment::kAfterJob, R"(printer "Kitchen" went offline during the print; it may be incomplete)"},
      {State::kPaperNearEnd, Moment::kAfterJob, R"(printer "Kitchen" is nearly out of paper)"},
      {State::kReady, Moment::kBeforeJob, ""},
      {State::kReady, Moment::kAfterJob, ""},
      {State::kSilent, Moment::kBeforeJob, ""},
      {State::kUnknown, Moment::kAfterJob, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(netstatus::StatusText("Kitchen", c.state, c.moment), c.want) << netstatus::StateName(c.state);
}

// ---- the prober against fake printers on 127.0.0.1 ----------------------

#ifdef _WIN32
using Sock = SOCKET;
// serve compares accept's result against this value to detect a failed accept.
constexpr Sock kBad = INVALID_SOCKET;
void closeSock(Sock s) { closesocket(s); }
#else
using Sock = int;
constexpr Sock kBad = -1;
void closeSock(Sock s) { ::close(s); }
#endif

// A fake printer: takes one connection, reads the query, then answers with
// the given pieces (pausing between them), or says nothing, or closes at
// once; it keeps the connection until the client closes it.
class FakePrinter {
 public:
  // kAnswer reads the query, then sends the pieces. kSilent reads the query and sends nothing.
  // kCloseAtOnce closes right after accept without reading.
  enum class Act { kAnswer, kSilent, kCloseAtOnce };

  // queryLength is how many bytes serve reads before it answers; with 0 it answers without
  // waiting.
  FakePrinter(Act act, std::vector<std::string> pieces = {}, size_t queryLength = 0)
      : act_(act), pieces_(std::move(pieces)), queryLength_(queryLength) {
#ifdef _WIN32
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
#endif
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, so bind takes an ephemeral port, which getsockname reads back for
    // address_.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // The thread starts last, so fd_ and address_ are set before serve runs. serve then blocks in
    // accept until a client dials.
    thread_ = std::thread([this] { serve(); });
  }
  // The destructor joins before closing the listener, so it waits until a client has connected and
  // hung up. A FakePrinter must therefore be dialed at least once.
  ~FakePrinter() {
    if (thread_.joinable()) thread_.join();
    closeSock(fd_);
  }
  const std::string& address() const { return address_; }
  // received is what the client sent; asked after the query returned.
  const std::string& received() {
    // Joining first means received_ is read only after serve has stopped writing it. The client
    // must already have closed its connection, or this waits.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  // serve handles exactly one connection.
  void serve() {
    Sock c = ::accept(fd_, nullptr, nullptr);
    if (c == kBad) return;
    if (act_ == Act::kCloseAtOnce) {
      closeSock(c);
      return;
    }
    char buf[256];
    // recv may deliver the query in several parts, so the loop runs until at least queryLength_
    // bytes have arrived or the peer stops.
    while (received_.size() < queryLength_) {
      int n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_.append(buf, static_cast<size_t>(n));
    }
    if (act_ == Act::kAnswer) {
      for (size_t i = 0; i < pieces_.size(); ++i) {
        // The pause spreads the reply over time, so the client must keep reading past a partial
        // reply.
        if (i) std::this_thread::sleep_for(20ms);
        ::send(c, pieces_[i].data(), static_cast<int>(pieces_[i].size()), 0);
      }
    }
    // Draining until recv returns 0 or an error keeps the connection open until the client hangs
    // up. It also records any extra bytes, which received() then exposes.
    for (;;) {  // until the client hangs up
      int n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_.append(buf, static_cast<size_t>(n));
    }
    closeSock(c);
  }

  Act act_;
  std::vector<std::string> pieces_;
  size_t queryLength_;
  Sock fd_ = kBad;
  std::string address_;
  // received_ is written only by the serve thread and read only after the join.
  std::string received_;
  std::thread thread_;
};

TEST(Query, AnswersOfFakePrinters) {
  struct Case {
    Language language;
    std::vector<std::string> pieces;
    State want;
  };
  // A ZPL reply with head up; below it is sent in three pieces, split at bytes 10 and 40.
  const std::string zpl = hostStatus(kZplOne, "001,0,1,0,1,2,6,0,00000000,1,000");
  const std::vector<Case> cases = {
      {Language::kEscPos, {bytes({0x16, 0x12, 0x12})}, State::kReady},
      // One byte per real-time command, as a printer sends them.
      {Language::kEscPos, {bytes({0x1a}), bytes({0x32}), bytes({0x7e})}, State::kPaperOut},
      {Language::kZpl, {zpl.substr(0, 10), zpl.substr(10, 30), zpl.substr(40)}, State::kCoverOpen},
      {Language::kTspl, {bytes({0x08})}, State::kRibbonOut},
      {Language::kCpcl, {bytes({0x02})}, State::kPaperOut},
  };
  for (const auto& c : cases) {
    // The fake waits for exactly the length of the language's query before answering.
    const std::string query(netstatus::QueryBytes(c.language));
    FakePrinter printer(FakePrinter::Act::kAnswer, c.pieces, query.size());
    // A generous budget: this checks the reading, not the speed.
    auto r = netstatus::Query(printer.address(), c.language, 5000ms);
    EXPECT_EQ(r.state, c.want) << netstatus::LanguageName(c.language) << ": " << r.detail;
    // received() returns once Query has closed its connection. Equality shows Query sent the query
    // and nothing more.
    EXPECT_EQ(printer.received(), query) << netstatus::LanguageName(c.language);
  }
}

// Silent means nothing came back: a timeout, a close or a refusal. Unknown means bytes came that
// could not be read. Each detail says which.
TEST(Query, SilentAndUnknownSayWhy) {
  {
    // The 3 is the length of the TSPL query; the detail quotes the 300 ms budget.
    FakePrinter printer(FakePrinter::Act::kSilent, {}, 3);
    auto r = netstatus::Query(printer.address(), Language::kTspl, 300ms);
    EXPECT_EQ(r.state, State::kSilent);
    EXPECT_EQ(r.detail, "status query: no answer within 300 ms");
  }
  {
    FakePrinter printer(FakePrinter::Act::kCloseAtOnce);
    auto r = netstatus::Query(printer.address(), Language::kEscPos, 5000ms);
    EXPECT_EQ(r.state, State::kSilent);
    EXPECT_EQ(r.detail, "status query: connection closed without an answer");
  }
  {
    // Half an ESC/POS reply, then nothing: the printer spoke, so not silent.
    FakePrinter printer(FakePrinter::Act::kAnswer, {bytes({0x16})}, 9);
    // 9 is the ESC/POS query length. The detail lists the received bytes in lowercase hex.
    auto r = netstatus::Query(printer.address(), Language::kEscPos, 300ms);
    EXPECT_EQ(r.state, State::kUnknown);
    EXPECT_EQ(r.detail, "status query: incomplete reply: 16");
  }
  {
    // TSPL expects one byte, so three bytes, shown as 3f 0d 0a, are not a status reply.
    FakePrinter printer(FakePrinter::Act::kAnswer, {"?\r\n"}, 3);
    auto r = netstatus::Query(printer.address(), Language::kTspl, 5000ms);
    EXPECT_EQ(r.state, State::kUnknown);
    EXPECT_EQ(r.detail, "status query: not a status reply: 3f 0d 0a");
  }

  // A port nobody listens on: refused, in the connection's own words.
  std::string address;
  {
    // This printer is dialed once so its thread can accept and its destructor can join. Once the
    // block ends, its port is closed and the next dial is refused.
    FakePrinter gone(FakePrinter::Act::kCloseAtOnce);
    address = gone.address();
    netstatus::Query(address, Language::kCpcl, 5000ms);
  }
  auto refused = netstatus::Query(address, Language::kCpcl, 5000ms);
  EXPECT_EQ(refused.state, State::kSilent);
  // Only the prefix is checked, because the system's wording follows ("connect:" or "connectex:").
  const std::string want = "status query: dial tcp " + address + ": connect";
  EXPECT_EQ(refused.detail.substr(0, want.size()), want) << refused.detail;

  // EPL has no network query: unknown at once, without dialing (a refused
  // port would have made it silent).
  auto epl = netstatus::Query(address, Language::kEpl, 5000ms);
  // An unknown result, rather than the silent that the refused port would give, shows that no dial
  // took place.
  EXPECT_EQ(epl.state, State::kUnknown);
  EXPECT_EQ(epl.detail, "status query: epl printers have none on the network");
}

// ---- the shared memory, with a counting prober and a hand-moved clock ----

struct FakeProbes {
  // Counts prober calls. It is atomic so the count stays exact if the cache probes from another
  // thread.
  std::atomic<int> calls{0};
  State answer = State::kReady;
  // The cache reads this hand-moved time, so freshness is tested without sleeping.
  netstatus::Cache::Clock::time_point now{};

  // Both lambdas capture this, so the FakeProbes must outlive the Cache. The prober gives a detail
  // only when silent.
  netstatus::Cache make() {
    return netstatus::Cache(
        [this](const std::string&, Language, std::chrono::milliseconds) {
          ++calls;
          return netstatus::Reading{answer, answer == State::kSilent ? "status query: no answer within 300 ms" : ""};
        },
        [this] { return now; });
  }
};

TEST(Cache, ReusesRecentAnswers) {
  FakeProbes p;
  auto cache = p.make();
  EXPECT_EQ(cache.Get("10.0.0.5:9100", Language::kEscPos).state, State::kReady);
  p.answer = State::kPaperOut;
  p.now += 2s;
  // At +2 s the stored ready is reused; at +3 s a new call sees paper out. The fresh window ends
  // after 2 s and by 3 s.
  EXPECT_EQ(cache.Get("10.0.0.5:9100", Language::kEscPos).state, State::kReady);  // still fresh
  EXPECT_EQ(p.calls, 1);
  p.now += 1s;  // kFresh has passed
  EXPECT_EQ(cache.Get("10.0.0.5:9100", Language::kEscPos).state, State::kPaperOut);
  EXPECT_EQ(p.calls, 2);

  // Another printer, or the same one asked in another language, is asked.
  cache.Get("10.0.0.6:9100", Language::kEscPos);
  // Entries are keyed by address and language, so each of these costs one call, bringing the count
  // to 4.
  cache.Get("10.0.0.5:9100", Language::kZpl);
  EXPECT_EQ(p.calls, 4);

  // Forget: the next Get asks again, as after a job.
  cache.Forget("10.0.0.5:9100");
  p.answer = State::kReady;
  // Forget dropped the entry, so this is call 5.
  EXPECT_EQ(cache.Get("10.0.0.5:9100", Language::kZpl).state, State::kReady);
  EXPECT_EQ(p.calls, 5);
}

TEST(Cache, RemembersPrintersThatNeverAnswered) {
  FakeProbes p;
  auto cache = p.make();
  p.answer = State::kSilent;
  EXPECT_EQ(cache.Get("10.0.0.7:9100", Language::kZpl).state, State::kSilent);
  p.now += 59s;
  // A silence is reused at +59 s even after Forget, and asked again at +60 s.
  cache.Forget("10.0.0.7:9100");  // the silence is kept through a Forget
  auto again = cache.Get("10.0.0.7:9100", Language::kZpl);
  EXPECT_EQ(again.state, State::kSilent);
  EXPECT_EQ(again.detail, "status query: no answer within 300 ms");
  EXPECT_EQ(p.calls, 1);
  p.now += 1s;  // kSilentMemory has passed
  cache.Get("10.0.0.7:9100", Language::kZpl);
  EXPECT_EQ(p.calls, 2);

  // A printer that answered before and is silent now is asked again soon.
  p.answer = State::kReady;
  // Call 3 answers ready. At +3 s call 4 is silent, and at +6 s call 5 asks again. A silence after
  // an answer is held only for the fresh window, not for kSilentMemory.
  cache.Get("10.0.0.8:9100", Language::kZpl);
  p.answer = State::kSilent;
  p.now += 3s;
  EXPECT_EQ(cache.Get("10.0.0.8:9100", Language::kZpl).state, State::kSilent);
  p.now += 3s;
  cache.Get("10.0.0.8:9100", Language::kZpl);
  EXPECT_EQ(p.calls, 5);
}

// Many handlers asking about one printer at once share one query; different
// printers are asked side by side (each fake query waits until all three are
// under way, which a one-by-one GetAll would never reach).
TEST(Cache, ConcurrentCallersShareAQuery) {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool allRan = true;
  netstatus::Cache cache([&](const std::string& address, Language, std::chrono::milliseconds) {
    std::unique_lock lock(mu);
    ++calls;
    cv.notify_all();
    if (!cv.wait_for(lock, 10s, [&] { return calls >= 3; })) allRan = false;
    return netstatus::Reading{address.ends_with(":1") ? State::kPaperOut : State::kReady, ""};
  });
  std::vector<netstatus::Cache::Target> targets;
  for (int i = 0; i < 8; ++i) targets.push_back({"10.0.0." + std::to_string(i % 2) + ":1", Language::kTspl});
  targets.push_back({"10.0.0.9:2", Language::kTspl});
  // The 20 s budget leaves room for the fake's 10 s wait.
  auto got = cache.GetAll(targets, 20000ms);
  ASSERT_EQ(got.size(), targets.size());
  for (size_t i = 0; i < targets.size(); ++i)
    EXPECT_EQ(got[i].state, i < 8 ? State::kPaperOut : State::kReady) << targets[i].address;
  EXPECT_EQ(calls, 3);  // one query per printer
  EXPECT_TRUE(allRan);
}

}  // namespace
