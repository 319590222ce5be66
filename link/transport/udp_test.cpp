/*
 * Checks the buffer ladder and its warning against simulated systems, then binds real sockets and
 * compares their sizes with the kernel's limits. FakeSystem plays the system's part behind
 * BufferOption, and the logging test captures its text through a sink of its own. The last test
 * needs Linux's /proc/sys/net/core files and a working IPv6 stack.
 */
#include "link/transport/udp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/log.h"

namespace tessary::link {
namespace {

// A buffer option of a system that keeps at most `cap` bytes. Linux never refuses: it caps and
// reports twice what it keeps; a refusing system turns down sizes above the cap.
struct FakeSystem {
  int cap;
  bool linux_like;
  int kept = 212992;  // the default before any change
  std::vector<int> asked;

  // Both closures point back at this object, so it must outlive the option made from it.
  BufferOption option() {
    return {[this](int size) {
              asked.push_back(size);
              // A refusal leaves `kept` alone, which is how the default of 212992 survives when
              // every size is turned down.
              if (!linux_like && size > cap) return false;
              kept = std::min(size, cap);
              return true;
            },
            [this] { return linux_like ? 2 * kept : kept; }};
  }
};

TEST(SocketBuffers, LadderAsSystemsReallyBehave) {
  struct Case {
    const char* name;
    int cap;
    bool linux_like;
    int expect;
    bool capped;
  };
  // With a cap of 2097152 the Linux-like system takes the first request, reports 4194304 and is
  // halved to 2097152; the refusing one turns down two sizes and takes the third. A cap of exactly
  // 4194304 is not counted as capped, since the comparison is strict.
  const Case cases[] = {
      {"linux, everything granted", 16 << 20, true, 8388608, false},
      {"linux capped at 2 MiB reports double; we see 2 MiB", 2097152, true, 2097152, true},
      {"linux capped at 4 MiB is just enough", 4194304, true, 4194304, false},
      {"refusing system takes 2 MiB", 2097152, false, 2097152, true},
      {"refusing system takes nothing: its own size stays", 1000, false, 212992, true},
  };
  for (const auto& c : cases) {
    FakeSystem recv{c.cap, c.linux_like}, send{c.cap, c.linux_like};
    // Passed explicitly so that both kinds of system can be tested on either platform.
    int factor = c.linux_like ? 2 : 1;
    SocketBuffers b{apply_buffer_ladder(recv.option(), factor), apply_buffer_ladder(send.option(), factor)};
    EXPECT_EQ(b.recv, c.expect) << c.name;
    EXPECT_EQ(b.send, c.expect) << c.name;
    EXPECT_EQ(buffers_capped(b), c.capped) << c.name;
  }
  // A system that accepts at once is asked once.
  FakeSystem s{16 << 20, true};
  apply_buffer_ladder(s.option(), 2);
  EXPECT_EQ(s.asked, std::vector<int>{8388608});
}

TEST(SocketBuffers, UnreadableSizeCountsAsZeroAndCapped) {
  BufferOption broken{[](int) { return true; }, [] { return -1; }};
  // The send side is at its full size: the smaller of the two decides.
  SocketBuffers b{apply_buffer_ladder(broken, 2), 8388608};
  EXPECT_EQ(b.recv, 0);
  EXPECT_TRUE(buffers_capped(b));
}

TEST(SocketBuffers, WarnsOnceForTheFirstCappedSocket) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // The filter must let DEBUG through, because the line with the sizes is logged at that level.
  log::install(*log::Filter::parse("tessary_link::udp=debug"), sink, {.timestamp = false});
  // A flag of its own keeps the count independent of sockets bound elsewhere in the process.
  std::atomic<bool> warned{false};
  report_socket_buffers("[::]:0", {2097152, 2097152}, nullptr);  // a server's socket: never
  // Large enough, so the flag must stay unset for the next call, which is the one that warns.
  report_socket_buffers("[::]:0", {8388608, 8388608}, &warned);
  report_socket_buffers("[::]:0", {2097152, 2097152}, &warned);
  report_socket_buffers("[::]:0", {2097152, 2097152}, &warned);
  log::flush();
  // The sink refers to the local `out`, so it is replaced before that stream goes away.
  log::install(log::Filter::default_filter(), std::make_shared<spdlog::sinks::null_sink_mt>(), {});
  std::string text = out.str();
  auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  };
  // Each of the four reports logs its sizes, whatever the flag says.
  EXPECT_EQ(count("UDP socket buffers addr="), 4u) << text;
  EXPECT_EQ(count("the system capped the UDP socket buffers (Linux: raise net.core.rmem_max and "
                  "net.core.wmem_max to 8388608); high bitrates may drop packets"),
            1u)
      << text;
}

// Gives 0 when the file can't be opened or read, and the size comparison that uses it then fails.
int read_sysctl(const char* path) {
  std::ifstream f(path);
  int v = 0;
  f >> v;
  return v;
}

// This machine: whatever net.core.rmem_max says, the size we report is what the kernel keeps.
TEST(SocketBuffers, RealSocketReportsWhatTheKernelKeeps) {
  int rmax = read_sysctl("/proc/sys/net/core/rmem_max");
  int wmax = read_sysctl("/proc/sys/net/core/wmem_max");
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  auto s = bind_udp_socket(reinterpret_cast<sockaddr*>(&any), sizeof any, true);
  ASSERT_TRUE(s) << s.error().to_string();
  // The ladder starts at 8388608, so a limit of 212992 gives 212992 and a limit of 16 MiB gives
  // 8388608.
  EXPECT_EQ(s->buffers.recv, std::min(8388608, rmax));
  EXPECT_EQ(s->buffers.send, std::min(8388608, wmax));

  // Port chosen by the system, dual-stack: reachable over IPv4 loopback.
  sockaddr_in6 local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(::getsockname(s->fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
  EXPECT_EQ(local.sin6_family, AF_INET6);
  EXPECT_NE(local.sin6_port, 0);
  auto other = bind_punch_socket(false);
  ASSERT_TRUE(other);
  auto other_addr = (*other)->local_address();
  ASSERT_TRUE(other_addr);
  // ntohs is needed on one side only: sin6_port is in network order, the other port is compared as
  // it comes.
  EXPECT_NE(ntohs(local.sin6_port), other_addr->port);

  int v4 = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Copied without conversion, as both fields are in network order.
  to.sin_port = local.sin6_port;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(v4, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  char buf[8];
  ssize_t n = -1;
  // The socket is non-blocking, so recv() gives -1 until the datagram is there; 6000 tries 10 ms
  // apart wait about a minute at most.
  for (int i = 0; i < 6000 && n < 0; ++i) {
    n = ::recv(s->fd, buf, sizeof buf, 0);
    if (n < 0) ::usleep(10000);
  }
  EXPECT_EQ(n, 4);
  ::close(v4);
  ::close(s->fd);
}

}  // namespace
}  // namespace tessary::link
