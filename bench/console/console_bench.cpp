// What the console bridge costs a media stream. Records go into the console queue, the session
// loop carries them through Beast's WebSocket to a receiver; beside it, in the same run, a bare
// Beast server writes the same records to the same receiver. Receivers: a Beast client on its
// own thread, and a dedicated worker in Chromium (when the front end's tools are installed).
//
//   bench_console [--quick]
//
// Goals per receiver, as ratios of this run: 64 KiB records at >= 80% of the bare server's
// MB/s, 200-byte records at >= 70% of its records/s. Also the delay per record at 60 records/s
// of 60 KB (median and p99), for both servers.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "app/console/handshake.h"
#include "app/console/listener.h"
#include "base/rt/runtime.h"
#include "link/console/pump.h"
#include "link/console/queue.h"

namespace tessary::bench {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Microseconds of the wall clock: the one clock a browser worker and this process share.
std::uint64_t wall_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// One run's stream: `count` records of `size` bytes, as fast as the path takes them (rate 0) or
// at `rate` records per second.
struct Stream {
  std::size_t size = 0;
  std::size_t count = 0;
  double rate = 0;
};

// A media record: a 24-byte header (video, key frame) and payload; the wall-clock stamp of its
// hand-over sits in the header's capture-time field, bytes 16..23.
std::vector<std::uint8_t> make_record(std::size_t size) {
  std::vector<std::uint8_t> r(std::max<std::size_t>(size, 24), 0);
  r[0] = 1;
  r[1] = 1;
  r[3] = 24;
  for (std::size_t i = 24; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(i * 31);
  return r;
}
void stamp(std::uint8_t* record) {
  std::uint64_t t = wall_us();
  for (int i = 0; i < 8; ++i) record[16 + i] = static_cast<std::uint8_t>(t >> (8 * i));
}

// The stream of the next connection; the harness sets it before a receiver connects.
struct Current {
  std::mutex mu;
  Stream s;
  void set(Stream v) {
    std::lock_guard lk(mu);
    s = v;
  }
  Stream get() {
    std::lock_guard lk(mu);
    return s;
  }
};

// Reads nothing the console sends: binary and text messages are dropped.
class NullInbound final : public link::ConsoleInbound {
 public:
  void on_text(std::string_view) override {}
  void on_video_ack(std::uint32_t, std::uint32_t) override {}
  void on_mic(std::uint32_t, std::span<const std::uint8_t>) override {}
  void on_upload(std::uint32_t, std::uint32_t, std::span<const std::uint8_t>) override {}
};

// The session receiver's part: pushes records through the queue's sending handle without ever
// overflowing it. A real receiver drops instead; here it waits for room so that the run measures
// the path, not the drops. The queue's item and byte limits are both kept with room to spare.
void produce(std::shared_ptr<link::ConsoleTx> tx, std::shared_ptr<std::atomic<std::uint64_t>> budget, Stream s,
             const std::atomic<bool>& stop) {
  auto record = make_record(s.size);
  const std::uint64_t item = record.size() + 4;
  const std::uint64_t window = std::min<std::uint64_t>(link::kConsoleQueueBytes / 2, item * (link::kConsoleQueueItems / 2));
  auto next = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < s.count && !stop; ++i) {
    if (s.rate > 0) {
      std::this_thread::sleep_until(next);
      next += std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / s.rate));
    }
    while (!stop && link::kConsoleQueueBytes - budget->load(std::memory_order_acquire) + item > window)
      std::this_thread::sleep_for(20us);
    stamp(record.data());
    if (!tx->send_media(1, record)) return;
  }
}

// The bridge's side of one connection: the real handshake, queue and session loop.
asio::awaitable<void> bridge_connection(tcp::socket socket, std::shared_ptr<const app::console::ConsoleToken> token,
                                        Current& current) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto ws = co_await app::console::console_handshake(std::move(socket), *token);
  if (!ws) co_return;
  auto sock = app::console::console_socket(std::move(ws));
  auto [tx, rx] = link::make_console_queue();
  std::atomic<bool> stop{false};
  std::thread producer(produce, std::move(tx), rx.queue().budget, current.get(), std::cref(stop));
  NullInbound in;
  (void)co_await link::console_session(*sock, in, rx);
  stop = true;
  producer.join();
}

// The bare server: Beast's own accept (no check, no permessage-deflate offered by either
// receiver) and one write per record from one reused buffer.
asio::awaitable<void> bare_connection(tcp::socket socket, Current& current) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  co_await ws.async_accept(tok);
  if (ec) co_return;
  // The bridge's own stream settings, so that the difference is the queue and the session loop.
  ws.write_buffer_bytes(128 * 1024);
  ws.auto_fragment(false);
  ws.binary(true);
  Stream s = current.get();
  auto record = make_record(s.size);
  std::vector<std::uint8_t> msg(4 + record.size());
  msg[0] = 1;
  std::copy(record.begin(), record.end(), msg.begin() + 4);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < s.count; ++i) {
    if (s.rate > 0) {
      timer.expires_at(next);
      co_await timer.async_wait(tok);
      next += std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / s.rate));
    }
    stamp(msg.data() + 4);
    co_await ws.async_write(asio::buffer(msg), tok);
    if (ec) co_return;
  }
  co_await ws.async_close(websocket::close_code::normal, tok);
}

// What a receiver saw of one run.
struct Seen {
  std::size_t records = 0;
  std::uint64_t bytes = 0;
  double seconds = 0;
  std::vector<double> delays_ms;  // only for paced runs
  bool ok() const { return records > 0 && seconds > 0; }
  double mb_per_s() const { return static_cast<double>(bytes) / 1e6 / seconds; }
  double records_per_s() const { return static_cast<double>(records) / seconds; }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::uint64_t stamp_of(const std::uint8_t* msg) {
  std::uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t |= std::uint64_t(msg[4 + 16 + i]) << (8 * i);
  return t;
}

// The Beast client: connects with the console's origin, reads `count` binary messages.
Seen beast_receive(std::uint16_t port, const std::string& path, const std::string& origin, const Stream& s) {
  Seen seen;
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  boost::system::error_code ec;
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return seen;
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ec);
  ws.set_option(websocket::stream_base::decorator(
      [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
  ws.read_message_max(64 << 20);
  ws.handshake("127.0.0.1", path, ec);
  if (ec) return seen;
  beast::flat_buffer buf;
  auto t0 = std::chrono::steady_clock::now();
  while (seen.records < s.count) {
    buf.clear();
    ws.read(buf, ec);
    if (ec) break;
    if (ws.got_text()) continue;  // the bridge's own messages, none in these runs
    auto data = static_cast<const std::uint8_t*>(buf.cdata().data());
    if (s.rate > 0) seen.delays_ms.push_back(static_cast<double>(wall_us() - stamp_of(data)) / 1000.0);
    ++seen.records;
    seen.bytes += buf.size();
  }
  seen.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ws.next_layer().close();
  return seen;
}

// Chromium, driven by a node script that reads one run per line on its standard input and
// answers one JSON line per run on its standard output.
class Chromium {
 public:
  static std::optional<Chromium> start(std::uint16_t page_port) {
    const std::string src = TESSARY_SOURCE_DIR;
    if (!std::filesystem::exists(src + "/ui/node_modules/playwright-core")) return std::nullopt;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::string script = src + "/bench/console/worker_receiver.mjs";
      std::string pkg = src + "/ui/package.json";
      std::string port = std::to_string(page_port);
      ::execlp("node", "node", script.c_str(), pkg.c_str(), port.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    Chromium c;
    c.pid_ = pid;
    c.to_ = in[1];
    c.from_ = out[0];
    if (c.line(60s) != "ready") {
      c.stop();
      return std::nullopt;
    }
    return c;
  }
  Chromium() = default;
  Chromium(Chromium&& o) noexcept : pid_(std::exchange(o.pid_, -1)), to_(std::exchange(o.to_, -1)), from_(std::exchange(o.from_, -1)) {}
  ~Chromium() { stop(); }

  Seen receive(const std::string& url, const Stream& s) {
    nlohmann::json req{{"url", url}, {"count", s.count}, {"paced", s.rate > 0}};
    std::string text = req.dump() + "\n";
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
    auto reply = nlohmann::json::parse(line(120s), nullptr, false);
    Seen seen;
    if (!reply.is_object() || reply.contains("error")) return seen;
    seen.records = reply.value("records", std::size_t{0});
    seen.bytes = reply.value("bytes", std::uint64_t{0});
    seen.seconds = reply.value("ms", 0.0) / 1000.0;
    if (reply.contains("delays")) seen.delays_ms = reply["delays"].get<std::vector<double>>();
    return seen;
  }

  void stop() {
    if (to_ >= 0) ::close(std::exchange(to_, -1));  // the script ends at the end of its input
    if (pid_ > 0) {
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(100ms);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    if (from_ >= 0) ::close(std::exchange(from_, -1));
  }

 private:
  std::string line(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return {};
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char b[65536];
      ssize_t n = ::read(from_, b, sizeof b);
      if (n <= 0) return {};
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

struct Servers {
  rt::Runtime runtime{rt::RuntimeOptions{2, 1}};
  Current current;
  std::optional<app::console::ConsoleListener> bridge, bare;
  std::string bridge_url, bare_url;
  std::uint16_t bridge_port = 0, bare_port = 0;

  Servers() {
    bridge.emplace(runtime.executor(), [this](tcp::socket s, std::shared_ptr<const app::console::ConsoleToken> t) {
      return bridge_connection(std::move(s), std::move(t), current);
    });
    bare.emplace(runtime.executor(), [this](tcp::socket s, std::shared_ptr<const app::console::ConsoleToken>) {
      return bare_connection(std::move(s), current);
    });
    bridge_url = bridge->console_url().value_or("");
    bare_url = bare->console_url().value_or("");
    bridge_port = port_of(bridge_url);
    bare_port = port_of(bare_url);
  }
  static std::uint16_t port_of(const std::string& url) {
    auto colon = url.rfind(':');
    return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::atoi(url.c_str() + colon + 1));
  }
  static std::string path_of(const std::string& url) { return url.substr(url.find('/', 5)); }
};

// Medians over rounds, each round running the bridge and the bare server back to back.
struct Pair {
  Seen bridge, bare;
};

template <class Receive>
Pair run_pair(Servers& sv, const Stream& s, int rounds, Receive receive) {
  std::vector<Seen> b, r;
  for (int i = 0; i < rounds; ++i) {
    sv.current.set(s);
    b.push_back(receive(true));
    sv.current.set(s);
    r.push_back(receive(false));
    std::this_thread::sleep_for(100ms);
  }
  auto median = [](std::vector<Seen> v) {
    std::sort(v.begin(), v.end(), [](const Seen& x, const Seen& y) { return x.seconds < y.seconds; });
    return v[v.size() / 2];
  };
  return {median(b), median(r)};
}

void report_throughput(const char* receiver, const char* what, const Pair& p, bool by_bytes, double goal) {
  if (!p.bridge.ok() || !p.bare.ok()) {
    std::printf("  %-9s %-18s  no result (bridge %zu, bare %zu records)\n", receiver, what, p.bridge.records, p.bare.records);
    return;
  }
  double b = by_bytes ? p.bridge.mb_per_s() : p.bridge.records_per_s();
  double r = by_bytes ? p.bare.mb_per_s() : p.bare.records_per_s();
  const char* unit = by_bytes ? "MB/s" : "records/s";
  std::printf("  %-9s %-18s  bridge %10.1f %-9s  bare %10.1f %-9s  %5.1f%%  (goal >= %.0f%%: %s)\n", receiver, what, b,
              unit, r, unit, 100 * b / r, 100 * goal, b / r >= goal ? "met" : "NOT met");
}

void report_delay(const char* receiver, const Pair& p) {
  if (p.bridge.delays_ms.empty() || p.bare.delays_ms.empty()) {
    std::printf("  %-9s no result\n", receiver);
    return;
  }
  double bm = percentile(p.bridge.delays_ms, 0.5), b99 = percentile(p.bridge.delays_ms, 0.99);
  double rm = percentile(p.bare.delays_ms, 0.5), r99 = percentile(p.bare.delays_ms, 0.99);
  std::printf("  %-9s bridge median %6.3f ms p99 %6.3f ms   bare median %6.3f ms p99 %6.3f ms   added %+6.3f / %+6.3f ms\n",
              receiver, bm, b99, rm, r99, bm - rm, b99 - r99);
}

int run(bool quick) {
  Servers sv;
  if (sv.bridge_port == 0 || sv.bare_port == 0) {
    std::fprintf(stderr, "the listeners did not start\n");
    return 1;
  }
  const std::string origin = "http://127.0.0.1:" + std::to_string(sv.bridge_port);
  const int rounds = quick ? 1 : 3;
  const double scale = quick ? 0.1 : 1.0;
  auto n = [scale](std::size_t full) { return std::max<std::size_t>(10, static_cast<std::size_t>(static_cast<double>(full) * scale)); };

  auto beast = [&](const Stream& s) {
    return [&sv, &origin, s](bool bridge) {
      return bridge ? beast_receive(sv.bridge_port, Servers::path_of(sv.bridge_url), origin, s)
                    : beast_receive(sv.bare_port, "/", origin, s);
    };
  };
  const Stream big{65536, n(8192), 0}, small{200, n(200000), 0};
  const Stream paced{60000, quick ? std::size_t{60} : std::size_t{300}, 60};

  std::printf("Console bridge against a bare Beast server, same records, same receivers (median of %d rounds)\n", rounds);
  std::printf("\nThroughput:\n");
  report_throughput("beast", "64 KiB records", run_pair(sv, big, rounds, beast(big)), true, 0.8);
  report_throughput("beast", "200-byte records", run_pair(sv, small, rounds, beast(small)), false, 0.7);

  auto chromium = Chromium::start(sv.bridge_port);
  std::optional<Pair> c_big, c_small, c_paced;
  if (chromium) {
    auto worker = [&](const Stream& s) {
      return [&sv, &chromium, s](bool bridge) {
        return chromium->receive(bridge ? sv.bridge_url : "ws://127.0.0.1:" + std::to_string(sv.bare_port) + "/", s);
      };
    };
    const Stream cbig{65536, n(2048), 0}, csmall{200, n(50000), 0};
    c_big = run_pair(sv, cbig, rounds, worker(cbig));
    c_small = run_pair(sv, csmall, rounds, worker(csmall));
    c_paced = run_pair(sv, paced, 1, worker(paced));
    report_throughput("chromium", "64 KiB records", *c_big, true, 0.8);
    report_throughput("chromium", "200-byte records", *c_small, false, 0.7);
  } else {
    std::printf("  chromium  not run: the front end's tools (ui/node_modules) or node are missing\n");
  }

  std::printf("\nDelay from hand-over to arrival, 60 records/s of 60 KB:\n");
  report_delay("beast", run_pair(sv, paced, 1, beast(paced)));
  if (c_paced) report_delay("chromium", *c_paced);
  return 0;
}

}  // namespace
}  // namespace tessary::bench

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  return tessary::bench::run(quick);
}
