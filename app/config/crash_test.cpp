// config.toml under hostile timing: writers killed at random moments, and two processes
// saving at once.
#include <signal.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/config/config.h"
#include "app/config/test_support.h"
#include "tests/fixtures/process.h"

namespace tessary::app::config {
namespace {

std::string payload(std::int64_t n) {
  std::string s;
  while (s.size() < 16384) s += fmt::format("{:08d}", n);
  return s;
}

tessary::testing::Child saver(std::vector<std::string> args) {
  args.insert(args.begin(), TESSARY_CONFIG_SAVER);
  return tessary::testing::spawn(args, tessary::testing::current_environment(), {.keep_stderr = true});
}

// The file parses and each counter matches its payload: a whole content that a saver wrote.
std::optional<TomlTree> check_whole(const std::filesystem::path& p, std::string& why) {
  auto t = parse_toml(testing::read_file(p));
  if (!t) {
    why = t.error().to_string();
    return std::nullopt;
  }
  if (TomlValue crash = (*t)["crash"]; crash.is_table()) {
    for (const auto& k : crash.keys()) {
      if (k.rfind("payload_", 0) == 0) continue;
      auto n = crash[k].integer();
      auto pl = crash["payload_" + k].string();
      if (!n || !pl || *pl != payload(*n)) {
        why = "a counter and its payload disagree";
        return std::nullopt;
      }
    }
  }
  return std::move(*t);
}

class Crash : public testing::ConfigDir {};

TEST_F(Crash, KilledWritersLeaveTheOldOrTheNewFile) {
  // A counted number of kills at random moments, whatever the machine's speed.
  constexpr int kRounds = 250;
  std::mt19937 rng(12345);
  std::int64_t last = 0;
  int rounds = 0;
  while (rounds < kRounds) {
    ++rounds;
    auto writer = saver({"crash"});
    ASSERT_TRUE(writer);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(1000, 100000)(rng)));
    writer.signal(SIGKILL);
    auto status = writer.wait(std::chrono::seconds(10));
    ASSERT_TRUE(status && status->signal == SIGKILL) << "the saver ended by itself";
    if (!std::filesystem::exists(file())) continue;  // killed before its first save
    std::string why;
    auto t = check_whole(file(), why);
    ASSERT_TRUE(t) << "round " << rounds << ": " << why;
    std::int64_t now = (*t)["crash"]["counter"].integer().value_or(0);
    ASSERT_GE(now, last) << "round " << rounds;  // never an older content than before
    last = now;
  }
  ASSERT_GT(last, 0) << "no saver got a save through";
  auto py = testing::python_toml(file());
  ASSERT_TRUE(py);
  EXPECT_EQ((*py)["crash"]["counter"], last);
  RecordProperty("rounds", rounds);
  RecordProperty("saves", static_cast<int>(last));
}

TEST_F(Crash, TwoProcessesSavingAtOnceNeitherMixNorLoseUpdates) {
  constexpr int kSaves = 100;
  auto a = saver({"incr", "a", std::to_string(kSaves)});
  auto b = saver({"incr", "b", std::to_string(kSaves)});
  int reads = 0;
  std::optional<tessary::testing::ExitStatus> status_a, status_b;
  auto started = std::chrono::steady_clock::now();
  while (!status_a || !status_b) {
    status_a = a.wait(std::chrono::milliseconds(0));
    status_b = b.wait(std::chrono::milliseconds(0));
    if (std::filesystem::exists(file())) {
      std::string why;
      ASSERT_TRUE(check_whole(file(), why)) << why;
      ++reads;
    }
    // Only a hung saver gets here; the handles stop it rather than leave it behind.
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(120)) FAIL() << "the savers didn't finish";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(status_a->success());
  EXPECT_TRUE(status_b->success());
  std::string why;
  auto t = check_whole(file(), why);
  ASSERT_TRUE(t) << why;
  // Each cycle held the lock from read to rename, so no increment was lost.
  EXPECT_EQ((*t)["crash"]["a"].integer().value_or(0), kSaves);
  EXPECT_EQ((*t)["crash"]["b"].integer().value_or(0), kSaves);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config.toml.tmp"));
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace tessary::app::config
