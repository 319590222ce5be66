// What the console bridge costs a media stream. Records go into the console queue, the session
// loop carries them through Beast's WebSocket to a receiver; beside it, in the same run, a bare
// Beast server writes the same records to the same receiver. Receivers: a Beast client on its
// own thread, and a dedicated worker in Debian's Chromium (when it is installed).
//
//   bench_console [--quick] [--default-allocator]
//
// Goals per receiver, as ratios of this run: 64 KiB records at >= 80% of the bare server's
// MB/s, 200-byte records at >= 70% of its records/s. Also the delay per record at 60 records/s
// of 60 KB (median and p99), for both servers.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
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
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "app/console/handshake.h"
#include "app/console/listener.h"
#include "base/allocator.h"
#include "base/rt/runtime.h"
#include "link/console/null_inbound.h"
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

std::uint64_t stamp_of(const std::uint8_t* msg) {
  std::uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t |= std::uint64_t(msg[4 + 16 + i]) << (8 * i);
  return t;
}

// When the sending side began and ended writing each record, by the record's stamp: splits a
// paced record's delay into the wait before its write (queue and session loop), the write
// itself (Beast and the kernel taking the bytes) and what follows (the receiver's side).
struct WriteLog {
  struct Times {
    std::uint64_t start = 0, end = 0;
  };
  std::mutex mu;
  std::map<std::uint64_t, Times> by_stamp;
  void add(std::uint64_t stamp, std::uint64_t start, std::uint64_t end) {
    std::lock_guard lk(mu);
    by_stamp[stamp] = {start, end};
  }
  std::optional<Times> find(std::uint64_t stamp) {
    std::lock_guard lk(mu);
    auto it = by_stamp.find(stamp);
    if (it == by_stamp.end()) return std::nullopt;
    return it->second;
  }
};

// The bridge's socket with each binary write timed; only paced runs use it, so the throughput
// runs carry no extra coroutine per record.
class TimedSocket final : public link::ConsoleSocket {
 public:
  TimedSocket(link::ConsoleSocket& inner, WriteLog& log) : inner_(inner), log_(log) {}
  asio::awaitable<link::ConsoleRead> read() override { return inner_.read(); }
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the session loop holds the item until the write returns
  asio::awaitable<Status> write(const link::ConsoleOut& out) override {
    std::uint64_t start = wall_us();
    Status s = co_await inner_.write(out);
    if (out.kind == link::ConsoleOut::Kind::Binary && out.bytes.size() >= 28)
      log_.add(stamp_of(reinterpret_cast<const std::uint8_t*>(out.bytes.data())), start, wall_us());
    co_return s;
  }
  asio::awaitable<Status> ping() override { return inner_.ping(); }
  std::chrono::steady_clock::time_point last_activity() const override { return inner_.last_activity(); }
  void close() override { inner_.close(); }

 private:
  link::ConsoleSocket& inner_;
  WriteLog& log_;
};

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
    auto queued = [&] { return link::kConsoleQueueBytes - budget->load(std::memory_order_acquire); };
    // When the window is full, wait until half of it has drained, in sleeps long enough that
    // the producer's wake-ups don't take the cores from the path it measures (a waker every
    // 20 us preempted the writer or the receiver on each wake-up).
    if (queued() + item > window)
      while (!stop && queued() > window / 2) std::this_thread::sleep_for(500us);
    stamp(record.data());
    if (!tx->send_media(1, record)) return;
  }
}

// Chromium's receiver: a page whose dedicated worker opens a WebSocket per run and counts what
// arrives. Chromium runs without any automation attached: a DevTools client (Playwright's, say)
// enables the Network domain, which copies every WebSocket frame's payload out to the client;
// that cut a worker's intake three- to fourfold on these machines, so the figures were DevTools'
// rather than the bridge's. The page is served at the bridge's own origin (which the console
// admits) by this benchmark, asks it for each run and posts back what it saw.
// Delays compare the record's wall-clock stamp (microseconds, header bytes 16..23 after the
// 4-byte channel) with the worker's wall clock.
constexpr std::string_view kReceiverPage = R"(<!doctype html><html><body><script>
const code = `onmessage = (e) => {
  const { url, count, paced } = e.data;
  const ws = new WebSocket(url);
  ws.binaryType = 'arraybuffer';
  let records = 0, bytes = 0, t0 = 0;
  const delays = [], stamps = [];
  ws.onopen = () => { t0 = performance.now(); };
  ws.onmessage = (m) => {
    if (typeof m.data === 'string') return;
    records++;
    bytes += m.data.byteLength;
    if (paced) {
      const stamp = Number(new DataView(m.data, 20, 8).getBigUint64(0, true));
      stamps.push(stamp);
      delays.push(performance.timeOrigin + performance.now() - stamp / 1000);
    }
    if (records === count) {
      const ms = performance.now() - t0;
      ws.close();
      postMessage(paced ? { records, bytes, ms, delays, stamps } : { records, bytes, ms });
    }
  };
  ws.onclose = (c) => { if (records < count) postMessage({ error: 'closed ' + c.code, records }); };
};`;
const worker = new Worker(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })));
(async () => {
  for (;;) {
    const next = await fetch('/next', { cache: 'no-store' });
    if (next.status !== 200) return;
    const run = await next.json();
    const seen = await new Promise((r) => { worker.onmessage = (e) => r(e.data); worker.postMessage(run); });
    await fetch('/result', { method: 'POST', body: JSON.stringify(seen) });
  }
})();
</script></body></html>)";

// The runs handed to the page and what it answers; the page's first request for a run says
// that it is up.
struct PageRuns {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::optional<std::string> next, result;

  // Waits for the page to take `run` and answer it; empty when it didn't within `limit`.
  std::string exchange(std::string run, std::chrono::seconds limit) {
    std::unique_lock lk(mu);
    result.reset();
    next = std::move(run);
    cv.notify_all();
    if (!cv.wait_for(lk, limit, [this] { return result.has_value(); })) {
      next.reset();
      return {};
    }
    return std::exchange(result, std::nullopt).value_or("");
  }
  bool wait_ready(std::chrono::seconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [this] { return ready; });
  }
};

// Whether the request waiting on `socket` asks for a WebSocket, read without taking it off the
// socket (the console's own handshake reads it then). Nullopt when no request head came.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited in place by the connection that owns the socket
asio::awaitable<std::optional<bool>> peek_is_upgrade(tcp::socket& socket) {
  std::string head(8192, '\0');
  for (int i = 0; i < 500; ++i) {
    boost::system::error_code ec;
    co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    ssize_t n = ::recv(socket.native_handle(), head.data(), head.size(), MSG_PEEK);
    if (n <= 0) co_return std::nullopt;
    std::string got(head.data(), static_cast<std::size_t>(n));
    if (got.find("\r\n\r\n") != std::string::npos || static_cast<std::size_t>(n) == head.size()) {
      std::transform(got.begin(), got.end(), got.begin(), [](unsigned char c) { return std::tolower(c); });
      co_return got.find("upgrade: websocket") != std::string::npos;
    }
    asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return std::nullopt;
}

// The receiver page, its next run (held until the harness sets one) and its results.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the runs are declared before the runtime and outlive every connection
asio::awaitable<void> serve_page(tcp::socket socket, PageRuns& runs) {
  namespace http = beast::http;
  boost::system::error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  co_await http::async_read(stream, buf, req, tok);
  if (ec) co_return;
  http::response<http::string_body> res(http::status::ok, 11);
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(false);
  std::string target(req.target());
  if (target == "/next") {
    {
      std::lock_guard lk(runs.mu);
      runs.ready = true;
      runs.cv.notify_all();
    }
    std::optional<std::string> run;
    for (int i = 0; i < 60000 && !run; ++i) {
      {
        std::lock_guard lk(runs.mu);
        if (runs.next) run = std::exchange(runs.next, std::nullopt);
      }
      if (run) break;
      asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
      co_await t.async_wait(tok);
    }
    if (!run) res.result(http::status::no_content);
    res.set(http::field::content_type, "application/json");
    res.body() = run.value_or("");
  } else if (target == "/result") {
    std::lock_guard lk(runs.mu);
    runs.result = req.body();
    runs.cv.notify_all();
  } else {
    res.set(http::field::content_type, "text/html");
    res.body() = std::string(kReceiverPage);
  }
  res.prepare_payload();
  co_await http::async_write(stream, res, tok);
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// The bridge's side of one connection: the real handshake, queue and session loop. Requests
// that are not WebSocket upgrades are the Chromium receiver's page and its runs.
asio::awaitable<void> bridge_connection(tcp::socket socket, std::shared_ptr<const app::console::ConsoleToken> token,
                                        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the stream choice and the runs are declared before the runtime and outlive every connection
                                        Current& current, PageRuns& runs, WriteLog& writes) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto upgrade = co_await peek_is_upgrade(socket);
  if (!upgrade) co_return;
  if (!*upgrade) {
    co_await serve_page(std::move(socket), runs);
    co_return;
  }
  auto ws = co_await app::console::console_handshake(std::move(socket), *token);
  if (!ws) co_return;
  auto sock = app::console::console_socket(std::move(ws));
  const Stream s = current.get();
  std::optional<TimedSocket> timed;
  if (s.rate > 0) timed.emplace(*sock, writes);
  link::ConsoleSocket& used = timed ? static_cast<link::ConsoleSocket&>(*timed) : *sock;
  auto [tx, rx] = link::make_console_queue();
  std::atomic<bool> stop{false};
  std::thread producer(produce, std::move(tx), rx.queue().budget, s, std::cref(stop));
  link::testing::NullInbound in;
  (void)co_await link::console_session(used, in, rx);
  stop = true;
  producer.join();
}

// The bare server: Beast's own accept (no check, no permessage-deflate offered by either
// receiver) and one write per record from one reused buffer.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the stream choice is declared before the runtime and outlives every connection
asio::awaitable<void> bare_connection(tcp::socket socket, Current& current, WriteLog& writes) {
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
    std::uint64_t start = wall_us();
    co_await ws.async_write(asio::buffer(msg), tok);
    if (ec) co_return;
    if (s.rate > 0) writes.add(stamp_of(msg.data()), start, wall_us());
  }
  co_await ws.async_close(websocket::close_code::normal, tok);
}

// What a receiver saw of one run.
struct Seen {
  std::size_t records = 0;
  std::uint64_t bytes = 0;
  double seconds = 0;
  // Only for paced runs: each record's delay and its stamp, in order of arrival.
  std::vector<double> delays_ms;
  std::vector<std::uint64_t> stamps;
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
    if (s.rate > 0) {
      seen.stamps.push_back(stamp_of(data));
      seen.delays_ms.push_back(static_cast<double>(wall_us() - seen.stamps.back()) / 1000.0);
    }
    ++seen.records;
    seen.bytes += buf.size();
  }
  seen.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ws.next_layer().close();
  return seen;
}

// Debian's Chromium, headless, with a fresh profile and nothing attached to it, on the receiver
// page at the bridge's own origin.
class Chromium {
 public:
  static std::optional<Chromium> start(std::uint16_t page_port, PageRuns& runs) {
    const char* exe = std::getenv("TESSARY_CHROMIUM");
    std::string bin = exe ? exe : "/usr/bin/chromium";
    if (!std::filesystem::exists(bin)) return std::nullopt;
    char tmpl[] = "/tmp/tessary-bench-chromium-XXXXXX";
    if (!::mkdtemp(tmpl)) return std::nullopt;
    Chromium c(runs);
    c.profile_ = tmpl;
    std::string url = "http://127.0.0.1:" + std::to_string(page_port) + "/";
    std::string profile = "--user-data-dir=" + c.profile_;
    std::vector<std::string> args{bin, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                  "--enable-unsafe-swiftshader", profile, url};
    c.pid_ = ::fork();
    if (c.pid_ < 0) return std::nullopt;
    if (c.pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    if (!runs.wait_ready(60s)) return std::nullopt;
    return c;
  }
  Chromium(Chromium&& o) noexcept : runs_(o.runs_), pid_(std::exchange(o.pid_, -1)), profile_(std::exchange(o.profile_, {})) {}
  ~Chromium() { stop(); }

  Seen receive(const std::string& url, const Stream& s) {
    nlohmann::json req{{"url", url}, {"count", s.count}, {"paced", s.rate > 0}};
    auto reply = nlohmann::json::parse(runs_->exchange(req.dump(), 120s), nullptr, false);
    Seen seen;
    if (!reply.is_object() || reply.contains("error")) return seen;
    seen.records = reply.value("records", std::size_t{0});
    seen.bytes = reply.value("bytes", std::uint64_t{0});
    seen.seconds = reply.value("ms", 0.0) / 1000.0;
    if (reply.contains("delays")) seen.delays_ms = reply["delays"].get<std::vector<double>>();
    if (reply.contains("stamps")) seen.stamps = reply["stamps"].get<std::vector<std::uint64_t>>();
    return seen;
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 100 && pid_ > 0; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        else std::this_thread::sleep_for(100ms);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    if (!profile_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(std::exchange(profile_, {}), ec);
    }
  }

 private:
  explicit Chromium(PageRuns& runs) : runs_(&runs) {}
  PageRuns* runs_;
  pid_t pid_ = -1;
  std::string profile_;
};

struct Servers {
  // Declared before the runtime, so they outlive every connection it still runs at its end.
  Current current;
  PageRuns runs;
  WriteLog writes;
  rt::Runtime runtime{rt::RuntimeOptions{2, 1}};
  std::optional<app::console::ConsoleListener> bridge, bare;
  std::string bridge_url, bare_url;
  std::uint16_t bridge_port = 0, bare_port = 0;

  Servers() {
    bridge.emplace(runtime.executor(), [this](tcp::socket s, std::shared_ptr<const app::console::ConsoleToken> t) {
      return bridge_connection(std::move(s), std::move(t), current, runs, writes);
    });
    bare.emplace(runtime.executor(), [this](tcp::socket s, std::shared_ptr<const app::console::ConsoleToken>) {
      return bare_connection(std::move(s), current, writes);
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

// Where a paced run's records spent their time: from hand-over to the start of their write, the
// write, and from its end to arrival at the receiver; median / p99 of each.
void report_split(const char* server, const Seen& seen, WriteLog& writes) {
  std::vector<double> before, write, after;
  for (std::size_t i = 0; i < seen.stamps.size() && i < seen.delays_ms.size(); ++i) {
    auto t = writes.find(seen.stamps[i]);
    if (!t) continue;
    const auto stamp = static_cast<double>(seen.stamps[i]);
    const double arrival = stamp + seen.delays_ms[i] * 1000.0;
    before.push_back((static_cast<double>(t->start) - stamp) / 1000.0);
    write.push_back(static_cast<double>(t->end - t->start) / 1000.0);
    after.push_back((arrival - static_cast<double>(t->end)) / 1000.0);
  }
  if (before.empty()) return;
  std::printf("  %9s   %-6s before its write %7.3f / %8.3f   the write %7.3f / %8.3f   after it %7.3f / %8.3f ms\n", "",
              server, percentile(before, 0.5), percentile(before, 0.99), percentile(write, 0.5), percentile(write, 0.99),
              percentile(after, 0.5), percentile(after, 0.99));
}

void report_delay(const char* receiver, const Pair& p, WriteLog& writes) {
  if (p.bridge.delays_ms.empty() || p.bare.delays_ms.empty()) {
    std::printf("  %-9s no result\n", receiver);
    return;
  }
  double bm = percentile(p.bridge.delays_ms, 0.5), b99 = percentile(p.bridge.delays_ms, 0.99);
  double rm = percentile(p.bare.delays_ms, 0.5), r99 = percentile(p.bare.delays_ms, 0.99);
  std::printf("  %-9s bridge median %6.3f ms p99 %6.3f ms   bare median %6.3f ms p99 %6.3f ms   added %+6.3f / %+6.3f ms\n",
              receiver, bm, b99, rm, r99, bm - rm, b99 - r99);
  report_split("bridge", p.bridge, writes);
  report_split("bare", p.bare, writes);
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

  auto chromium = Chromium::start(sv.bridge_port, sv.runs);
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
    std::printf("  chromium  not run: no Chromium, or its page didn't come up\n");
  }

  std::printf("\nDelay from hand-over to arrival, 60 records/s of 60 KB:\n");
  report_delay("beast", run_pair(sv, paced, 1, beast(paced)), sv.writes);
  if (c_paced) report_delay("chromium", *c_paced, sv.writes);
  return 0;
}

}  // namespace
}  // namespace tessary::bench

int main(int argc, char** argv) {
  bool quick = false, default_allocator = false;
  for (int i = 1; i < argc; ++i) {
    quick = quick || std::strcmp(argv[i], "--quick") == 0;
    default_allocator = default_allocator || std::strcmp(argv[i], "--default-allocator") == 0;
  }
  // The program's own allocator policy (its entry sets the same), so that the bridge runs here
  // as it does there; --default-allocator shows what it is worth.
  if (!default_allocator) tessary::set_allocator_policy(tessary::MemoryRole::Desktop);
  std::printf("allocator: %s\n", default_allocator ? "glibc's adaptive thresholds" : "the program's fixed thresholds");
  return tessary::bench::run(quick);
}
