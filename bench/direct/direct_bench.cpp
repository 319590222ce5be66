// Video over the relay and over the direct path in the same run, in the namespace network with
// the kernel's bridge on the direct link: synthetic records of 150 KB sealed and written with the
// session writer, merged on the controller. Paced at 60 records a second: latency per path.
// Unpaced: records a second per path. Needs root (network namespaces); says so and ends otherwise.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/rt/tasks.h"
#include "base/rt/timeout.h"
#include "link/session/lanes.h"
#include "link/session/merge.h"
#include "link/session/writer.h"
#include "proto/media/media.h"
#include "tests/net/netns.h"
#include "tests/net/rig_session.h"

namespace {

using namespace tessary;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using testing::TestNet;
using Ns = TestNet::Ns;

constexpr std::size_t kRecord = 150 * 1024;
constexpr int kPacedPerSecond = 60;

template <class T>
T wait(std::future<T> f) {
  if (f.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "bench_direct: a step hung\n");
    std::abort();
  }
  return f.get();
}
template <class T>
T run(rt::Runtime& r, asio::awaitable<T> a) {
  return wait(asio::co_spawn(asio::make_strand(r.executor()), std::move(a), asio::use_future));
}

// What the controller's merger delivered: when, over which path.
struct Arrival {
  std::uint32_t seq;
  std::uint64_t latency_us;
  bool direct;
  Clock::time_point at;
};

class Bench {
 public:
  explicit Bench(testing::RigSession& rig) : rig_(rig) {}

  // Waits for the direct path with media on it; opens the video lanes; starts the merger.
  bool start() {
    auto& h = *rig_.direct;
    h.start_controller();
    h.start_host();
    auto until = Clock::now() + 30s;
    while (!h.host_paths->direct_connection() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    if (!h.host_paths->direct_connection()) return false;
    auto& host = *rig_.host_rt;
    auto sid = rig_.session_id;
    auto relay = run(host, link::open_lane(*rig_.host_relay.connection, sid, proto::LaneKind::Video));
    auto direct = run(host, link::open_lane(*h.host_paths->current_path(), sid, proto::LaneKind::Video));
    if (!relay || !direct) return false;
    relay_lane_ = std::move(*relay);
    direct_lane_ = std::move(*direct);
    // The relay's video lane comes through the relay; the direct one through the harness's acceptor.
    auto incoming = run(*rig_.ctl_rt, [](std::shared_ptr<link::quic::Connection> c) -> asio::awaitable<std::optional<link::IncomingLane>> {
      auto s = co_await c->accept_uni();
      if (!s) co_return std::nullopt;
      co_return co_await link::read_lane_header(std::move(*s));
    }(rig_.ctl_relay.connection));
    if (!incoming) return false;
    (void)h.ctl_lanes.strong.video.try_send(link::LaneArrival{std::move(incoming->stream), false});
    tasks_ = std::make_shared<rt::TaskSet>(rig_.ctl_rt->executor());
    merger_ = std::make_unique<link::LaneMerger>(proto::LaneKind::Video, true, link::FrameOpener(key_, link::ReplayMode::Windowed),
                                                 std::move(h.ctl_lanes.video), tasks_);
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the lambda until its task ends, and stop() waits for it
    tasks_->spawn([this]() -> asio::awaitable<void> { co_await receive(); });
    return true;
  }
  void stop() {
    if (tasks_) {
      tasks_->abort_all();
      run(*rig_.ctl_rt, tasks_->wait());
    }
  }

  // Sends `count` records (0: for `for_time`), `per_second` of them a second (0: unpaced), each
  // on `path` (or on whichever path the host's registry has media on, when `follow`).
  void send(int count, int per_second, bool direct, bool follow = false, Clock::duration for_time = {}) {
    run(*rig_.host_rt, send_loop(count, per_second, direct, follow, for_time));
  }

  std::vector<Arrival> take() {
    std::lock_guard lock(m_);
    return std::exchange(arrivals_, {});
  }
  std::size_t delivered() {
    std::lock_guard lock(m_);
    return arrivals_.size();
  }

 private:
  asio::awaitable<void> send_loop(int count, int per_second, bool direct, bool follow, Clock::duration for_time) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pace(ex);
    auto start = Clock::now();
    std::vector<std::uint8_t> payload(kRecord, 0x5a);
    for (int i = 0; count == 0 || i < count; ++i) {
      if (count == 0 && Clock::now() - start >= for_time) break;
      if (per_second) {
        pace.expires_at(start + std::chrono::microseconds(1'000'000LL * i / per_second));
        co_await pace.async_wait(asio::use_awaitable);
      }
      proto::MediaHeader hdr;
      hdr.seq = seq_++;
      hdr.flags = hdr.seq % 60 == 0 ? proto::media_flags::kKeyframe : 0;
      hdr.capture_us = proto::media_time_us(Clock::now());
      auto sealed = link::encode_sealed_frame(proto::build_media_frame(hdr, payload), sealer_);
      if (!sealed) co_return;
      auto frame = std::make_shared<const std::vector<std::uint8_t>>(std::move(*sealed));
      bool on_direct = follow ? rig_.direct->host_paths->direct_connection() != nullptr : direct;
      if (on_direct) {
        // As the host writer does: a direct write that stalls for a second goes to the relay, and
        // the half-written lane is given up for a new one next time.
        if (!direct_lane_) {
          if (auto conn = rig_.direct->host_paths->current_path()) {
            auto l = co_await link::open_lane(*conn, rig_.session_id, proto::LaneKind::Video);
            if (l) direct_lane_ = std::move(*l);
          }
        }
        if (direct_lane_) {
          auto w = co_await rt::with_timeout(1s, link::write_session(*direct_lane_, frame));
          if (w && *w) continue;
          direct_lane_->reset(0);
          direct_lane_.reset();
        }
        if (follow) rig_.direct->host_paths->raise_failure();
      }
      if (auto w = co_await link::write_session(*relay_lane_, frame); !w) {
        std::fprintf(stderr, "bench_direct: writing on the relay failed: %s\n", w.error().to_string().c_str());
        co_return;
      }
    }
  }

  asio::awaitable<void> receive() {
    for (;;) {
      auto f = co_await link::merge_lanes(*merger_);
      if (!f) std::fprintf(stderr, "bench_direct: the merger failed: %s\n", f.error().to_string().c_str());
      if (!f || !*f) co_return;
      auto h = proto::read_media_header((**f).body);
      if (!h) continue;
      auto now = proto::media_time_us(Clock::now());
      std::lock_guard lock(m_);
      arrivals_.push_back({h->seq, now - std::min(now, h->capture_us), (**f).direct, Clock::now()});
    }
  }

  testing::RigSession& rig_;
  static link::Secret32 fresh_key() {
    link::Secret32 k;
    link::crypto::random_bytes(k.span());
    return k;
  }
  link::Secret32 key_ = fresh_key();
  link::FrameSealer sealer_{key_};
  std::uint32_t seq_ = 0;
  std::unique_ptr<link::quic::SendStream> relay_lane_, direct_lane_;
  std::shared_ptr<rt::TaskSet> tasks_;
  std::unique_ptr<link::LaneMerger> merger_;
  std::mutex m_;
  std::vector<Arrival> arrivals_;
};

double percentile(std::vector<std::uint64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))]) / 1000.0;
}

void report_latency(const char* path, const std::vector<Arrival>& a) {
  std::vector<std::uint64_t> lat;
  for (auto& x : a) lat.push_back(x.latency_us);
  std::printf("paced %d/s of %zu KB over the %-6s: %zu records, latency p50 %.2f ms, p99 %.2f ms\n", kPacedPerSecond,
              kRecord / 1024, path, a.size(), percentile(lat, 0.5), percentile(lat, 0.99));
}

double rate(const std::vector<Arrival>& a) {
  if (a.size() < 2) return 0;
  auto span = std::chrono::duration<double>(a.back().at - a.front().at).count();
  return span > 0 ? static_cast<double>(a.size() - 1) / span : 0;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (auto why = TestNet::unavailable()) {
    std::printf("bench_direct: skipped, %s\n", why->c_str());
    return 0;
  }
  auto net = TestNet::create(/*bridge=*/true);
  if (!net) {
    std::printf("bench_direct: skipped, %s\n", net.error().to_string().c_str());
    return 0;
  }
  link::DirectHostTimings timings;
  timings.retry_delays = {1s, 1s};
  timings.after_close = 1s;
  testing::RigSession rig(**net, timings);
  Bench b(rig);
  if (!b.start()) {
    std::printf("bench_direct: no direct path came up\n");
    return 1;
  }

  for (bool direct : {false, true}) {
    b.send(3 * kPacedPerSecond, kPacedPerSecond, direct);
    std::this_thread::sleep_for(300ms);
    report_latency(direct ? "direct" : "relay", b.take());
  }
  double rates[2];
  for (bool direct : {false, true}) {
    b.send(0, 0, direct, false, 3s);
    std::this_thread::sleep_for(500ms);
    rates[direct] = rate(b.take());
    std::printf("unpaced over the %-6s: %.1f records/s (%.1f MB/s)\n", direct ? "direct" : "relay", rates[direct],
                rates[direct] * kRecord / 1e6);
  }
  std::printf("direct capacity / relay capacity: %.2f (goal at least 1.3)\n", rates[0] > 0 ? rates[1] / rates[0] : 0);

  // Paced video on whichever path the host chose, while the direct link is cut and restored.
  Clock::time_point cut, restored;
  std::thread operator_thread([&] {
    std::this_thread::sleep_for(2s);
    cut = Clock::now();
    if (auto st = (*net)->cut_direct(true); !st) std::fprintf(stderr, "bench_direct: %s\n", st.error().to_string().c_str());
    std::this_thread::sleep_for(4s);
    restored = Clock::now();
    if (auto st = (*net)->cut_direct(false); !st) std::fprintf(stderr, "bench_direct: %s\n", st.error().to_string().c_str());
  });
  b.send(0, kPacedPerSecond, false, /*follow=*/true, 16s);
  operator_thread.join();
  std::this_thread::sleep_for(300ms);
  auto arrivals = b.take();
  auto first_after = [&](Clock::time_point t, bool direct) -> std::optional<Clock::duration> {
    for (auto& a : arrivals)
      if (a.at > t && a.direct == direct) return a.at - t;
    return std::nullopt;
  };
  auto ms = [](std::optional<Clock::duration> d) {
    return d ? fmt::format("{:.0f} ms", std::chrono::duration<double, std::milli>(*d).count()) : std::string("never");
  };
  auto left = first_after(cut, false);
  auto back = first_after(restored, true);
  std::printf("direct link cut: first record over the relay after %s\n", ms(left).c_str());
  // The host holds media off the direct path for 5 s after the loss, then wants 2 s of good
  // answers: the return is counted from the restore and from the first record over the relay.
  std::printf("direct link restored: media back on the direct path after %s, %s after it left (hold 5 s + 2 s)\n",
              ms(back).c_str(), ms(left && back ? std::optional((restored + *back) - (cut + *left)) : std::nullopt).c_str());

  b.stop();
  return 0;
}
