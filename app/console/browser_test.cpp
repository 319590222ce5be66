// Chromium's own WebSocket client against the console: a page of the listener's own origin
// connects from a dedicated worker; pages of other origins are refused and logged.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/config/test_support.h"
#include "app/console/connection_fixture.h"
#include "link/console/null_inbound.h"
#include "tests/fixtures/process.h"

namespace tessary::app::console {
namespace {

using namespace std::chrono_literals;
using config::testing::LogCapture;

// Runs `args`, reading its standard output until it ends or `limit` passes.
std::string run_bounded(const std::vector<std::string>& args, std::chrono::seconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME", "TESSARY_CHROMIUM"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  tessary::testing::Child child = tessary::testing::spawn(args, env, {.stdout_fd = fds[1]});
  ::close(fds[1]);
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  child.stop();
  return out;
}

TEST(ConsoleBrowser, OwnOriginFromAWorkerConnectsOtherOriginsAreRefused) {
  if (!std::filesystem::exists(TESSARY_SOURCE_DIR "/ui/node_modules/playwright-core") ||
      !tessary::testing::on_path("node")) {
    GTEST_SKIP() << "the front end's tools are not installed";
  }
  LiveConsole c;
  LogCapture log;
  std::string out = run_bounded({"node", TESSARY_SOURCE_DIR "/app/console/browser/origins.mjs", c.url(),
                                 TESSARY_SOURCE_DIR "/ui/package.json"},
                                120s);
  const std::string first = R"({"type":"server","state":{"state":"connecting"}})";
  EXPECT_NE(out.find(R"({"case":"own","first":)" + nlohmann::json(first).dump() + "}"), std::string::npos) << out;
  for (const char* refused : {"localhost", "other-port", "sandboxed"})
    EXPECT_NE(out.find(std::string(R"({"case":")") + refused + R"(","closed":1006})"), std::string::npos) << refused << "\n" << out;
  std::string text = log.text();
  EXPECT_NE(text.find("origin=\"http://localhost:" + std::to_string(c.port) + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("origin=\"null\""), std::string::npos) << text;
}

// The WebSocket as the session loop uses it, noting what it wrote before and after it read the
// console's close, and how much the queue held at that moment.
class WatchedSocket final : public link::ConsoleSocket {
 public:
  WatchedSocket(std::unique_ptr<link::ConsoleSocket> inner, link::ConsoleQueue& queue,
                std::atomic<std::chrono::steady_clock::rep>* last_write)
      : last_write(last_write), inner_(std::move(inner)), queue_(queue) {}
  asio::awaitable<link::ConsoleRead> read() override {
    auto r = co_await inner_->read();
    if (r.kind == link::ConsoleRead::Kind::Closed && !closed) {
      queued_at_close = link::kConsoleQueueBytes - queue_.budget->load();
      closed = true;
    }
    co_return r;
  }
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the session loop holds the item until the write is done
  asio::awaitable<Status> write(const link::ConsoleOut& out) override {
    auto s = co_await inner_->write(out);
    if (s) ++(closed ? written_after_close : written_before_close);
    last_write->store(std::chrono::steady_clock::now().time_since_epoch().count());
    co_return s;
  }
  asio::awaitable<Status> ping() override { co_return co_await inner_->ping(); }
  std::chrono::steady_clock::time_point last_activity() const override { return inner_->last_activity(); }
  void close() override { inner_->close(); }

  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> queued_at_close{0};
  std::atomic<int> written_before_close{0}, written_after_close{0};
  std::atomic<std::chrono::steady_clock::rep>* last_write;

 private:
  std::unique_ptr<link::ConsoleSocket> inner_;
  link::ConsoleQueue& queue_;
};

struct CloseRun {
  // Set once the session runs.
  std::atomic<bool> running{false};
  std::shared_ptr<std::atomic<std::uint64_t>> budget;
  std::atomic<std::chrono::steady_clock::rep> last_write{0};
  std::optional<Status> result;
  std::uint64_t queued_at_close = 0;
  int before = 0, after = 0;
  std::atomic<bool> done{false};
};

// The real handshake and session loop, with media records of 64 KiB pushed as fast as the queue
// takes them (kept under its limits, so that nothing overflows) until the session ends.
asio::awaitable<void> media_connection(asio::ip::tcp::socket socket, std::shared_ptr<const ConsoleToken> token,
                                       std::shared_ptr<CloseRun> run) {
  auto ws = co_await console_handshake(std::move(socket), *token);
  if (!ws) co_return;
  auto [tx, rx] = link::make_console_queue();
  WatchedSocket sock(console_socket(std::move(ws)), rx.queue(), &run->last_write);
  std::atomic<bool> stop{false};
  std::thread producer([tx = std::move(tx), budget = rx.queue().budget, &stop] {
    const std::vector<std::uint8_t> record(65536, 7);
    while (!stop) {
      if (link::kConsoleQueueBytes - budget->load() > 8 * 1024 * 1024) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      if (!tx->send_media(1, record)) return;
    }
  });
  link::testing::NullInbound in;
  run->budget = rx.queue().budget;
  run->running = true;
  Status r = co_await link::console_session(sock, in, rx);
  stop = true;
  producer.join();
  run->result = r;
  run->queued_at_close = sock.queued_at_close;
  run->before = sock.written_before_close;
  run->after = sock.written_after_close;
  run->done = true;
}

// Whether the queue has backed up behind a socket that takes nothing more: 4 MiB waiting and no
// write done for a second. The page stops reading until then, however long a starved machine
// takes to get there.
bool backed_up(const CloseRun& run) {
  if (!run.running) return false;
  const std::uint64_t queued = link::kConsoleQueueBytes - run.budget->load();
  const std::chrono::steady_clock::duration since_write{std::chrono::steady_clock::now().time_since_epoch().count() -
                                                        run.last_write.load()};
  return queued >= 4u * 1024 * 1024 && since_write >= 1s;
}

TEST(ConsoleBrowser, AConsoleThatClosesGetsNothingOfWhatWasStillQueued) {
  if (!std::filesystem::exists(TESSARY_SOURCE_DIR "/ui/node_modules/playwright-core") ||
      !tessary::testing::on_path("node")) {
    GTEST_SKIP() << "the front end's tools are not installed";
  }
  rt::Runtime runtime{rt::RuntimeOptions{2, 1}};
  auto run = std::make_shared<CloseRun>();
  ConsoleListener listener(runtime.executor(), [run](asio::ip::tcp::socket s, std::shared_ptr<const ConsoleToken> t) {
    return media_connection(std::move(s), std::move(t), run);
  });
  auto url = listener.console_url();
  ASSERT_TRUE(url);
  const auto go = config::testing::make_temp_dir() / "go";
  std::atomic<bool> page_done{false};
  bool went = false;
  std::thread watcher([&] {
    while (!page_done && !backed_up(*run)) std::this_thread::sleep_for(50ms);
    went = !page_done;
    std::ofstream{go};
  });
  std::string out = run_bounded({"node", TESSARY_SOURCE_DIR "/app/console/browser/close.mjs", *url,
                                 TESSARY_SOURCE_DIR "/ui/package.json", go.string()},
                                150s);
  page_done = true;
  watcher.join();
  std::filesystem::remove_all(go.parent_path());
  EXPECT_TRUE(went) << "the queue never backed up\n" << out;
  auto seen = nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << out;
  EXPECT_EQ(seen.value("code", 0), 1000) << out;
  EXPECT_TRUE(seen.value("clean", false)) << out;
  for (int i = 0; i < 3000 && !run->done; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(run->done);
  ASSERT_TRUE(run->result.has_value());
  EXPECT_TRUE(*run->result) << run->result->error().to_string();
  // The page stopped reading long enough for the queue to back up behind the socket; its close
  // then ended the session at once: what was queued was dropped, not sent.
  EXPECT_GT(run->queued_at_close, 1024u * 1024u) << run->before;
  EXPECT_EQ(run->after, 0);
}

}  // namespace
}  // namespace tessary::app::console
