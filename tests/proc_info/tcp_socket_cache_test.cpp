#include "proc_info/tcp_socket_cache.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oxlan::proc_info {
namespace {

// A table the test writes; counts how often it is read.
class ScriptedTable : public TcpSocketSource {
 public:
  std::vector<DiagSocket> rows;
  bool refused = false;
  common::Expected<std::vector<DiagSocket>> tcp_sockets() override {
    if (refused) return common::Error{"refused", kRefused};
    return rows;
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
  table->refused = true;
  clock.advance(10.0);
  EXPECT_EQ(cache.rows_for(held).error_code(), kRefused);
}

}  // namespace
}  // namespace oxlan::proc_info
