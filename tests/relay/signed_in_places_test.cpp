// Whose places a stranger's newcomers take on a real relay: an office's sessions, begun by
// technicians signed in with an account, against idle connections from more addresses than the
// office has sessions. The relay is given few places (64 connections, 60 places) so that a dozen
// loopback addresses reach the rule the default 960 places meet at hundreds.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/relay/idle_crowd.h"
#include "tests/relay/office.h"
#include "tests/relay/relay_process.h"

namespace tessary::link {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// With accounts, the office's sessions keep every place while the stranger fills the rest and
// takes from his own addresses; without, the same stranger closes some of them (the rule for
// anonymous connections, shared out by address), which shows that this one reaches the places.
TEST(RelaySignedInPlaces, ASignedInOfficeKeepsItsSessionsBesideAStrangersAddresses) {
  rlimit files{4096, 4096};
  setrlimit(RLIMIT_NOFILE, &files);
  const auto dir = std::filesystem::temp_directory_path() / ("tessary-signed-in-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto accounts = dir / "accounts";
  std::ofstream(accounts) << "tech\tsecret\tTechnician\t0\n";
  for (const bool signed_in : {true, false}) {
    SCOPED_TRACE(signed_in ? "signed in" : "anonymous");
    testing::RelayProcess relay({"--max-connections", "64", "--accounts", accounts.string()});
    testing::OfficeOptions options{.sessions = 6};
    if (signed_in) options.sign_in = testing::SignIn{"tech", "secret"};
    testing::Office office(relay.port(), options);
    ASSERT_TRUE(office.all_up(60s)) << office.up() << " sessions up";
    testing::IdleCrowd stranger(relay.port(), 12);
    const auto before = Clock::now();
    const auto arrival = stranger.arrive(80);
    std::this_thread::sleep_for(2s);
    const std::size_t broke = office.broke_between(before, Clock::now());
    std::printf("%s: the stranger let in %zu of 80, holding %zu; office sessions broken %zu of 6\n",
                signed_in ? "signed in" : "anonymous", arrival.let_in, stranger.holding(), broke);
    EXPECT_GE(arrival.let_in, 48u) << "every free place is the stranger's to take";
    if (signed_in) {
      EXPECT_EQ(broke, 0u);
      EXPECT_TRUE(office.tally().closed.empty());
      EXPECT_EQ(office.up(), 6u);
    } else {
      EXPECT_GT(broke, 0u);
    }
    stranger.leave();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessary::link
