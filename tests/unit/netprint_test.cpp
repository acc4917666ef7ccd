// SendRaw, Probe and the socket layer against listeners on 127.0.0.1.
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

#include <string>
#include <thread>

#include "internal/netprinter/netconn.h"
#include "internal/netprinter/netprint.h"

namespace {

#ifdef _WIN32
using Sock = SOCKET;
constexpr Sock kBad = INVALID_SOCKET;
void closeSock(Sock s) { closesocket(s); }
#else
using Sock = int;
constexpr Sock kBad = -1;
void closeSock(Sock s) { ::close(s); }
#endif

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Listener {
  Sock fd = kBad;
  int port = 0;

  explicit Listener(int rcvbuf = 0) {
#ifdef _WIN32
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
#endif
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvbuf), sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd != kBad) closeSock(fd);
    fd = kBad;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }

  // acceptAll reads one connection to its end.
  std::string acceptAll() {
    Sock c = ::accept(fd, nullptr, nullptr);
    std::string got;
    char buf[65536];
    for (;;) {
      int n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    closeSock(c);
    return got;
  }
};

TEST(SendRaw, DeliversEveryByteOnOneConnection) {
  Listener l;
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + (i >> 9));
  std::string got;
  std::thread reader([&] { got = l.acceptAll(); });
  auto s = netprinter::SendRaw(l.address(), data);
  reader.join();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(SendRaw, Refusals) {
  EXPECT_EQ(netprinter::SendRaw("127.0.0.1:9", "").error().message(), "no data to print");

  Listener closed;
  std::string address = closed.address();
  closed.Close();  // nothing listens there any more
  auto s = netprinter::SendRaw(address, "x");
  ASSERT_FALSE(s);
  std::string want = "cannot reach printer at " + address + ": dial tcp " + address + ": ";
  EXPECT_EQ(s.error().message().substr(0, want.size()), want) << s.error().message();
  EXPECT_GT(s.error().message().size(), want.size());

  auto noPort = netprinter::SendRaw("127.0.0.1", "x");
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().message(),
            "cannot reach printer at 127.0.0.1: dial tcp: address 127.0.0.1: missing port in address");
}

TEST(Probe, TellsWhetherAConnectionStands) {
  Listener l;
  EXPECT_TRUE(netprinter::Probe(l.address(), std::chrono::milliseconds(500)));
  std::string address = l.address();
  l.Close();
  EXPECT_FALSE(netprinter::Probe(address, std::chrono::milliseconds(500)));
  EXPECT_FALSE(netprinter::Probe("no-port", std::chrono::milliseconds(500)));
}

// A peer that accepts and never reads: the write stops at its deadline and
// reports how far it got. (SendRaw's deadline is 15 s; the layer takes any.)
TEST(NetConn, WriteStopsAtTheDeadline) {
  Listener l(4096);
  auto conn = netprinter::net::Dial(l.address(), std::chrono::milliseconds(1200));
  ASSERT_TRUE(conn) << conn.error().message();
  std::string data(64 << 20, 'x');
  size_t written = 0;
  auto s = conn->WriteAll(data, std::chrono::steady_clock::now() + std::chrono::milliseconds(300), &written);
  ASSERT_FALSE(s);
  EXPECT_LT(written, data.size());
  const std::string& m = s.error().message();
  EXPECT_EQ(m.substr(0, 20), "write tcp 127.0.0.1:") << m;
  EXPECT_NE(m.find("->" + l.address() + ": i/o timeout"), std::string::npos) << m;
}

// A peer that resets every connection as soon as it takes it: whether the
// reset reaches the dial or only the write, the error names the printer's
// address, also when the reset came before the socket could be asked for
// its peer.
TEST(NetConn, ErrorsNameThePeerAfterAnImmediateReset) {
  Listener l;
  std::thread resetter([&] {
    for (int i = 0; i < 20; ++i) {
      Sock c = ::accept(l.fd, nullptr, nullptr);
      if (c == kBad) return;
      linger off{1, 0};
      setsockopt(c, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off), sizeof off);
      closeSock(c);
    }
  });
  const std::string data(4 << 20, 'x');
  for (int i = 0; i < 20; ++i) {
    auto conn = netprinter::net::Dial(l.address(), std::chrono::milliseconds(1200));
    if (!conn) {
      const std::string want = "dial tcp " + l.address() + ": c";  // connect: / connectex:
      EXPECT_EQ(conn.error().message().substr(0, want.size()), want) << conn.error().message();
      continue;
    }
    size_t written = 0;
    auto s = conn->WriteAll(data, std::chrono::steady_clock::now() + std::chrono::seconds(5), &written);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("->" + l.address() + ": "), std::string::npos) << s.error().message();
    EXPECT_EQ(s.error().message().find("i/o timeout"), std::string::npos) << s.error().message();
  }
  resetter.join();
}

}  // namespace
