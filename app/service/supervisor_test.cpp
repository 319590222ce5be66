// The supervision rules against a session double, an agent double and a clock the test moves.
#include "app/service/supervisor.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"

namespace tessary::app::service {
namespace {

using namespace std::chrono_literals;
using Clock = Supervisor::Clock;

// Stands in for the session source, the launcher and the clock of the Supervisor it holds. Tests
// set its fields between passes, then check started_in and stops; time moves only when something
// adds to t.
struct Rig : SessionSource, AgentLauncher {
  struct Agent : AgentProcess {
    explicit Agent(Rig& r) : rig(r) {}
    bool exited() override { return dead; }
    void stop() override { ++rig.stops; }
    Rig& rig;
    bool dead = false;
  };

  std::expected<ConsoleSession, std::string> active() override {
    if (!console) return std::unexpected(why);
    return *console;
  }
  bool alive(std::uint32_t id) override { return !closed || *closed != id; }
  Result<std::unique_ptr<AgentProcess>> start(const ConsoleSession& s) override {
    // Recorded before the refusal, so started_in counts attempts, failed ones too; the refusal
    // test measures its gaps by this.
    started_in.push_back(s.id);
    if (refuse) return fail("fork: Resource temporarily unavailable");
    auto a = std::make_unique<Agent>(*this);
    // Borrowed: the returned unique_ptr owns the agent, so this pointer is good only while that
    // agent is kept.
    last = a.get();
    return std::unique_ptr<AgentProcess>(std::move(a));
  }
  static ConsoleSession session(std::uint32_t id) { return {id, 1000 + id, ":0", "/home/u/.Xauthority", "/run/user/1000"}; }

  Clock::time_point t = Clock::time_point() + 1000s;
  std::optional<ConsoleSession> console = session(2);
  std::string why = "session 3 isn't an X11 session";
  std::optional<std::uint32_t> closed;
  bool refuse = false;
  std::vector<std::uint32_t> started_in;
  Agent* last = nullptr;
  int stops = 0;
  // Declared last, so it is built after the fields its clock reads and destroyed before them;
  // agents also hold a reference to this Rig.
  Supervisor sup{*this, *this, [this] { return t; }};

  // Passes once a second until an agent starts; the seconds it took.
  int seconds_to_start(int limit = 120) {
    // The first pass runs before the clock moves, so 0 means an immediate start, and on success
    // the clock stays at the moment of the start. If no agent starts, the result is -1 after limit
    // + 1 passes.
    for (int s = 0; s <= limit; ++s) {
      std::size_t before = started_in.size();
      sup.pass();
      if (started_in.size() > before && sup.agent()) return s;
      t += 1s;
    }
    return -1;
  }
};

TEST(Supervisor, AnAgentStartsInTheFirstPassOnAnyUsableConsole) {
  testing::LogCapture logs;
  Rig r;
  r.sup.pass();
  ASSERT_TRUE(r.sup.agent());
  EXPECT_EQ(r.sup.agent_session(), 2u);
  EXPECT_TRUE(logs.has("host started"));
  // No usable console: nothing starts, and a running agent is left alone. Why is logged once
  // for each change.
  Rig none;
  none.console.reset();
  for (int i = 0; i < 3; ++i, none.t += 1s) none.sup.pass();
  EXPECT_TRUE(none.started_in.empty());
  EXPECT_EQ(logs.count("no usable X session on the console: session 3 isn't an X11 session"), 1u);
  none.why = "session 3 has no X display";
  for (int i = 0; i < 2; ++i, none.t += 1s) none.sup.pass();
  // The prefix matches both reasons: three passes with the first gave one line, two with the
  // second one more.
  EXPECT_EQ(logs.count("no usable X session on the console: "), 2u);
  r.console.reset();
  r.sup.pass();
  EXPECT_TRUE(r.sup.agent());
  EXPECT_EQ(r.stops, 0);
}

TEST(Supervisor, QuickExitsBackOffAndALongRunStartsOver) {
  Rig r;
  r.sup.pass();
  // An agent that ends 2 s after each start.
  std::vector<int> waits;
  for (int i = 0; i < 8; ++i) {
    r.t += 2s;
    r.last->dead = true;
    waits.push_back(r.seconds_to_start());
  }
  // Each wait counts from the pass that finds the agent dead. It doubles from 1 s; the sixth would
  // be 32 s but is capped at 30.
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 30, 30, 30}));

  struct Case {
    std::chrono::seconds ran;
    // A run must last longer than 60 s to start the back-off over: after 61 s the wait is 1 s,
    // after exactly 60 s it stays at the grown 30 s.
    int next_wait;
  } cases[] = {{61s, 1}, {60s, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ran.count());
    r.t += c.ran;
    r.last->dead = true;
    EXPECT_EQ(r.seconds_to_start(), c.next_wait);
    if (c.next_wait == 1) {
      EXPECT_EQ(r.sup.backoff(), 2s);
      // Leave the back-off grown again for the next case.
      for (int i = 0; i < 5; ++i) {
        // The waits in these rounds are 2, 4, 8, 16 and 30 s, so the next case begins at the cap.
        r.t += 1s;
        r.last->dead = true;
        r.seconds_to_start();
      }
    }
  }
}

TEST(Supervisor, FailedStartsBackOffWithoutEverStartingOver) {
  testing::LogCapture logs;
  Rig r;
  r.refuse = true;
  r.sup.pass();
  EXPECT_FALSE(r.sup.agent());
  EXPECT_TRUE(logs.has("can't start the host: fork: Resource temporarily unavailable"));
  std::vector<Clock::duration> gaps;
  auto prev = r.t;
  // The five expected gaps add up to 31 s, so 70 passes are enough, and the bound ends the loop if
  // attempts stop coming.
  for (int s = 0; s < 70 && gaps.size() < 5; ++s) {
    r.t += 1s;
    std::size_t before = r.started_in.size();
    r.sup.pass();
    if (r.started_in.size() > before) {
      gaps.push_back(r.t - prev);
      prev = r.t;
    }
  }
  EXPECT_EQ(gaps, (std::vector<Clock::duration>{1s, 2s, 4s, 8s, 16s}));
}

TEST(Supervisor, SessionChangesMoveOrStopTheAgentWithoutBackOff) {
  testing::LogCapture logs;
  struct Case {
    const char* name;
    std::function<void(Rig&)> change;
    std::vector<std::uint32_t> started_in;  // after the change's pass
  } cases[] = {
      {"another user's session on the console", [](Rig& r) { r.console = Rig::session(5); }, {2, 5}},
      {"the agent's session closed, nobody at the console",
       [](Rig& r) {
         r.closed = 2;
         r.console.reset();
       },
       {2}},
      {"the console in a switch", [](Rig& r) { r.console.reset(); }, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.sup.pass();
    auto backoff = r.sup.backoff();
    c.change(r);
    r.t += 1s;
    r.sup.pass();
    EXPECT_EQ(r.started_in, c.started_in);
    // One stop is expected when a second start shows a move or when the agent's session closed;
    // with only the console gone, none.
    EXPECT_EQ(r.stops, c.started_in.size() > 1 || r.closed ? 1 : 0);
    EXPECT_EQ(r.sup.backoff(), backoff);
  }
  EXPECT_TRUE(logs.has("the console session changed, moving the host"));
}

TEST(Supervisor, StopTakesTheAgentDownFirst) {
  testing::LogCapture logs;
  Rig r;
  r.sup.pass();
  r.sup.stop();
  EXPECT_EQ(r.stops, 1);
  auto text = logs.text();
  ASSERT_NE(text.find("stopping the host"), std::string::npos);
  EXPECT_LT(text.find("stopping the host"), text.find("service stopped"));
}

TEST(Supervisor, RunTimeText) {
  struct Case {
    // Halves round up: 12500ms gives 13s, where rounding to even would give 12s. Below a full unit
    // the next smaller one is used, as in 850ms.
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {{12400ms, "12s"}, {850ms, "850ms"}, {12500ms, "13s"}, {1500us, "2ms"}, {999ns, "999ns"}, {2us, "2µs"}, {0ns, "0ns"}};
  for (const auto& c : cases) EXPECT_EQ(run_time_text(c.d), c.text);
}

}  // namespace
}  // namespace tessary::app::service
