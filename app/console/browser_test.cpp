// Chromium's own WebSocket client against the console: a page of the listener's own origin
// connects from a dedicated worker; pages of other origins are refused and logged.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/config/test_support.h"
#include "app/console/connection_fixture.h"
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
  pid_t pid = tessary::testing::spawn(args, env, fds[1]);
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
  tessary::testing::end_process(pid);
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

}  // namespace
}  // namespace tessary::app::console
