/*
 * Bridges two network interfaces in user space, adding delay and loss that a test can change while
 * traffic flows. One packet socket is opened per interface, and two threads share the pair, each
 * reading from one and writing to the other. A frame that isn't dropped waits in its thread's
 * queue until its due time. The settings and counters are atomics, and a single eventfd ends both
 * threads.
 */
#include "tests/net/forwarder.h"

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <random>
#include <vector>

#include <arpa/inet.h>

namespace tessary::testing {
namespace {

Result<int> packet_socket(const std::string& ifname) {
  unsigned idx = ::if_nametoindex(ifname.c_str());
  if (idx == 0) return fail(Error::os("if_nametoindex " + ifname, errno));
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
  if (fd < 0) return fail(Error::os("socket(AF_PACKET)", errno));
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = static_cast<int>(idx);
  packet_mreq mr{};
  mr.mr_ifindex = static_cast<int>(idx);
  mr.mr_type = PACKET_MR_PROMISC;
  int one = 1;
  // Promiscuous mode takes in frames addressed to other MACs, which is what a bridge carries.
  // Ignoring outgoing frames leaves only arriving ones to forward.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0 ||
      ::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) != 0 ||
      ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::os("AF_PACKET set-up on " + ifname, e));
  }
  int buf = 8 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
  return fd;
}

// An IPv4 UDP frame whose ports are both other than `port`.
bool other_udp(const std::uint8_t* f, std::size_t n, std::uint16_t port) {
  if (n < 14 + 20 || f[14 + 9] != 17) return false;
  // The low four bits of the first IP byte give the header length in 4-byte words: 5 puts UDP at
  // 14 + 20 = 34.
  std::size_t udp = 14 + static_cast<std::size_t>(f[14] & 0x0f) * 4;
  if (n < udp + 4) return false;
  auto at = [&](std::size_t o) { return static_cast<std::uint16_t>(f[o] << 8 | f[o + 1]); };
  return at(udp) != port && at(udp + 2) != port;
}

}  // namespace

Result<std::unique_ptr<Forwarder>> Forwarder::start(const std::string& a, const std::string& b) {
  std::unique_ptr<Forwarder> f(new Forwarder());
  auto fa = packet_socket(a);
  if (!fa) return fail(fa.error());
  f->fd_a_ = *fa;
  auto fb = packet_socket(b);
  if (!fb) return fail(fb.error());
  f->fd_b_ = *fb;
  f->stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (f->stop_ < 0) return fail(Error::os("eventfd", errno));
  f->dir_[0].in = f->fd_a_;
  f->dir_[0].out = f->fd_b_;
  f->dir_[1].in = f->fd_b_;
  f->dir_[1].out = f->fd_a_;
  // Started last, because run() uses the descriptors set above. If an earlier step fails, f's
  // destructor closes what was opened.
  for (auto& d : f->dir_) d.thread = std::thread([p = f.get(), &d] { p->run(d); });
  return f;
}

Forwarder::~Forwarder() {
  if (stop_ >= 0) {
    // Neither thread reads the eventfd, so one write stays visible to both polls.
    std::uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
  }
  for (auto& d : dir_)
    if (d.thread.joinable()) d.thread.join();
  for (int fd : {fd_a_, fd_b_, stop_})
    if (fd >= 0) ::close(fd);
}

void Forwarder::run(Direction& d) {
  using Clock = std::chrono::steady_clock;
  struct Held {
    Clock::time_point due;
    std::vector<std::uint8_t> frame;
  };
  std::deque<Held> held;
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_real_distribution<double> coin(0, 1);
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    int timeout = -1;
    if (!held.empty()) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - Clock::now()).count();
      // The cast cuts off part milliseconds, so one is added to avoid waking early: 3.4 ms left
      // becomes 4.
      timeout = wait < 0 ? 0 : static_cast<int>(wait) + 1;
    }
    pollfd fds[2] = {{d.in, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    for (;;) {
      ssize_t n = ::recv(d.in, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      bool ip = n >= 14 && buf[12] == 0x08 && buf[13] == 0x00;
      const std::uint16_t only = only_port_.load();
      // coin stays below 1, so a loss of 1 drops every IPv4 frame and 0 drops none by chance.
      // Other frame types, ARP among them, skip both tests.
      if (ip && ((only != 0 && other_udp(buf.data(), static_cast<std::size_t>(n), only)) || coin(rng) < d.loss.load())) {
        ++d.dropped;
        continue;
      }
      // The due time is fixed on reading, so a new delay doesn't touch frames already held.
      held.push_back({Clock::now() + std::chrono::microseconds(d.delay_us.load()),
                      std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)});
    }
    // Frames leave in the order they came; a shortened delay lets the later ones wait their turn.
    auto now = Clock::now();
    while (!held.empty() && held.front().due <= now) {
      if (::send(d.out, held.front().frame.data(), held.front().frame.size(), 0) >= 0) ++d.passed;
      held.pop_front();
    }
  }
}

}  // namespace tessary::testing
