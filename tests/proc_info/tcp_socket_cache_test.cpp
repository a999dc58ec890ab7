#include "proc_info/tcp_socket_cache.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace oxlan::proc_info {
namespace {

// A table the test writes; counts how often it is read. Exact look-ups find a row by its two
// ends, as the kernel does.
class ScriptedTable : public TcpSocketSource {
 public:
  std::vector<DiagSocket> rows;
  bool refused = false;
  bool answers_look_ups = true;
  common::Expected<std::vector<DiagSocket>> tcp_sockets() override {
    if (refused) return common::Error{"refused", ProcInfoError::kRefused};
    return rows;
  }
  std::optional<std::vector<bool>> still_connected(const std::vector<DiagSocket>& asked) override {
    if (!answers_look_ups) return std::nullopt;
    std::vector<bool> same;
    for (const DiagSocket& seen : asked) {
      const auto found = std::find_if(rows.begin(), rows.end(), [&](const DiagSocket& row) {
        return row.local_ip == seen.local_ip && row.local_port == seen.local_port && row.remote_ip == seen.remote_ip &&
               row.remote_port == seen.remote_port;
      });
      same.push_back(found != rows.end() && found->inode == seen.inode && found->state == seen.state);
    }
    return same;
  }
};

// A socket of this process, closed at the end of the test.
struct OwnSocket {
  explicit OwnSocket(int domain, int type) : fd(::socket(domain, type, 0)) {
    struct stat status {};
    ::fstat(fd, &status);
    inode = status.st_ino;
  }
  ~OwnSocket() { ::close(fd); }
  HeldSocket held() const { return HeldSocket{inode, ::getpid(), fd}; }
  int fd;
  std::uint64_t inode;
};

TEST(TcpSocketCache, DumpsOnlyForNewOrUnsettledTcpSocketsAndToRefresh) {
  const OwnSocket tcp(AF_INET, SOCK_STREAM), udp(AF_INET, SOCK_DGRAM), local(AF_UNIX, SOCK_STREAM);
  const OwnSocket connecting(AF_INET6, SOCK_STREAM), listener(AF_INET, SOCK_STREAM);
  auto table = std::make_shared<ScriptedTable>();
  const DiagSocket established{"127.0.0.1", 40000, "127.0.0.1", 8080, 1, tcp.inode};
  table->rows = {established, {"0.0.0.0", 9000, "0.0.0.0", 0, kTcpListen, listener.inode}};
  common::ManualClock clock;
  TcpSocketCache cache(table, "/proc", clock);

  const std::vector<HeldSocket> held = {tcp.held(), udp.held(), local.held(), listener.held(), tcp.held()};
  auto rows = cache.rows_for(held);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);  // the listener has no row; each socket once
  EXPECT_EQ((*rows)[0].remote_port, 8080);
  EXPECT_EQ(cache.dumps(), 1);
  clock.advance(1.0);
  EXPECT_EQ(cache.rows_for(held)->size(), 1u);
  EXPECT_EQ(cache.dumps(), 1);  // settled: UDP and UNIX sockets never need the TCP table
  clock.advance(5.0);
  EXPECT_EQ(cache.rows_for(held)->size(), 1u);
  EXPECT_EQ(cache.dumps(), 2);  // refreshed after five seconds

  // A new TCP socket is looked up at once, and again while it is still connecting.
  table->rows.push_back({"::1", 40001, "::1", 8443, 2, connecting.inode});
  std::vector<HeldSocket> more = held;
  more.push_back(connecting.held());
  EXPECT_EQ(cache.rows_for(more)->size(), 2u);
  EXPECT_EQ(cache.rows_for(more)->size(), 2u);
  EXPECT_EQ(cache.dumps(), 4);
  table->rows.back().state = 1;
  ASSERT_TRUE(cache.rows_for(more).ok());
  EXPECT_EQ(cache.rows_for(more)->size(), 2u);
  EXPECT_EQ(cache.dumps(), 5);

  EXPECT_TRUE(cache.rows_for({})->empty());
  const int dumps = cache.dumps();
  table->answers_look_ups = false;  // a source that cannot ask socket by socket dumps instead
  EXPECT_EQ(cache.rows_for(held)->size(), 1u);
  EXPECT_EQ(cache.dumps(), dumps + 1);
  table->refused = true;
  clock.advance(10.0);
  EXPECT_EQ(cache.rows_for(held).error_code(), ProcInfoError::kRefused);
}

}  // namespace
}  // namespace oxlan::proc_info

namespace oxlan::proc_info {
namespace {

// A settled socket that is disconnected and connected to another peer between two looks is
// seen with its new peer at the second look, long before the refresh.
TEST(TcpSocketCache, ASocketConnectedToAnotherPeerIsSeenAtTheNextLook) {
  const OwnSocket tcp(AF_INET, SOCK_STREAM);
  auto table = std::make_shared<ScriptedTable>();
  table->rows = {{"127.0.0.1", 40000, "127.0.0.1", 8080, 1, tcp.inode}};
  common::ManualClock clock;
  TcpSocketCache cache(table, "/proc", clock);
  const std::vector<HeldSocket> held = {tcp.held()};
  ASSERT_EQ(cache.rows_for(held)->size(), 1u);
  clock.advance(0.5);
  ASSERT_EQ(cache.rows_for(held)->size(), 1u);
  EXPECT_EQ(cache.dumps(), 1);  // still where it was: asked about, not dumped

  table->rows = {{"127.0.0.1", 40002, "127.0.0.1", 9999, 1, tcp.inode}};
  clock.advance(0.5);
  const auto rows = cache.rows_for(held);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].remote_port, 9999);
  EXPECT_EQ(cache.dumps(), 2);
}

// The kernel answers an exact look-up of a socket by its two ends; once the socket is
// connected elsewhere, its old ends find nothing.
TEST(NetlinkTcpSource, ASocketIsFoundWhereItIsAndNotWhereItWas) {
  const auto listen_on_loopback = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(fd, 4);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return std::make_pair(fd, address);
  };
  const auto [first, first_address] = listen_on_loopback();
  const auto [second, second_address] = listen_on_loopback();
  const OwnSocket client(AF_INET, SOCK_STREAM);
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<const sockaddr*>(&first_address), sizeof first_address), 0);
  const std::unique_ptr<TcpSocketSource> source = make_netlink_tcp_source();
  const auto rows = source->tcp_sockets();
  if (!rows.ok()) {
    ::close(first);
    ::close(second);
    GTEST_SKIP() << "no socket table here: " << rows.error();
  }
  const auto row =
      std::find_if(rows->begin(), rows->end(), [&](const DiagSocket& r) { return r.inode == client.inode; });
  ASSERT_NE(row, rows->end());
  EXPECT_EQ(source->still_connected({*row}), std::vector<bool>{true});

  sockaddr none{};
  none.sa_family = AF_UNSPEC;
  ASSERT_EQ(::connect(client.fd, &none, sizeof none), 0);
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<const sockaddr*>(&second_address), sizeof second_address), 0);
  EXPECT_EQ(source->still_connected({*row}), std::vector<bool>{false});
  ::close(first);
  ::close(second);
}

}  // namespace
}  // namespace oxlan::proc_info
