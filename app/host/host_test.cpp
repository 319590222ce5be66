// The host's start and its runner on a real config.toml, with a scripted main loop, a fake
// clock and a chosen jitter.
#include "app/host/host.h"

#include <future>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <pthread.h>

#include "app/clipboard/clipboard.h"
#include "app/config/lang.h"
#include "app/config/protect.h"
#include "app/config/test_support.h"
#include "base/rt/runtime.h"
#include "base/rt/test_util.h"
#include "link/secure/crypto.h"
#include "link/trust/trust.h"

namespace tessary::app::host {
namespace {

using namespace std::chrono_literals;
using config::testing::LogCapture;
using ms = std::chrono::milliseconds;

// One run of the scripted main loop: how long it stays up and how it ends.
struct Step {
  // The scripted main loop adds this to the fake clock before it returns, so the runner sees a run
  // of that length while the test waits for nothing.
  ms lasts{0};
  RunResult result;
};

// Two failures that carry their own Problem; the waiting test shows that the runner treats them
// differently, backing off on this one and using a fixed wait for the next.
RunResult unreachable() { return std::unexpected(link::ConnectFailure{Error("x"), proto::Problem::server_unreachable("x")}); }
RunResult incompatible() { return std::unexpected(link::ConnectFailure{Error("x"), proto::Problem::incompatible(3, 1)}); }
RunResult clean() { return {}; }

class Start : public config::testing::StoreDir {
 protected:
  // The host has to stop while the rest of the fixture still exists: its runner calls lambdas that
  // capture `this`. `rt_` is declared after `host_` and so would be destroyed first if this were
  // left to the destructor.
  void TearDown() override {
    host_.reset();
    StoreDir::TearDown();
  }

  // Starts the host and runs `script`; returns once the main loop ran every step.
  void run(std::vector<Step> script, config::ConfigTextReader read = {}) {
    // Stops an earlier runner before the script, index and promise it uses are replaced.
    host_.reset();
    script_ = std::move(script);
    next_ = 0;
    // A promise can be fulfilled only once, so each start needs a new one.
    done_ = std::promise<void>();
    HostStartOptions o;
    o.settings = &settings;
    o.read_config = std::move(read);
    o.clock.now = [this] { return now_; };
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): kept by the runner, which the fixture stops before it goes
    o.clock.sleep = [this](ms d) -> asio::awaitable<void> {
      sleeps.push_back(d);
      // Records what the status shows during the wait, which the snapshot after run() can no
      // longer tell.
      states_while_waiting.push_back(shared.snapshot().host.server);
      // The wait only moves the fake clock on; the coroutine finishes without suspending, so a 60
      // s wait costs no real time.
      now_ += d;
      co_return;
    };
    o.jitter = [this](std::uint32_t most) {
      jitter_most.push_back(most);
      // Picks one end of the allowed range, so the expected waits are exact: no addition, or the
      // largest one.
      return jitter_high ? most : 0u;
    };
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters): kept by the runner, which the fixture stops before it goes, and awaited at once with its run
    o.main_loop = [this](HostRun& r) -> asio::awaitable<RunResult> {
      seen_codes.push_back(r.saved->code ? std::optional(r.saved->code->code) : std::nullopt);
      // Checked in every run: the runner must have set the status back to connecting before it
      // calls the main loop, also after a failure.
      EXPECT_EQ(r.status.snapshot().host.server, proto::ServerState::connecting());
      // The run after the last step marks the end of the script. By then the runner has dealt with
      // the last step's result, including its wait and the clearing of its status. The run then
      // stays parked on a real timer, so the runner can't come round again and fulfil the promise
      // twice; destroying the host ends it.
      if (next_ == script_.size()) {
        done_.set_value();
        asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
        co_await forever.async_wait(asio::use_awaitable);
      }
      Step& s = script_[next_++];
      now_ += s.lasts;
      // Something for the runner to clear after the run.
      r.status.modify_and_notify([](state::StatusView& v) {
        v.host.code = 123456;
        v.host.controllers.push_back({1, {}, ""});
        v.host.requests.push_back({2, {}, ""});
      });
      co_return s.result;
    };
    host_.emplace(start_host(rt_.executor(), shared, std::move(o)));
    // Fulfilling the promise also orders the runner's writes to the recorded vectors before the
    // test's reads, which is why they need no lock. A timeout here is a fatal failure that leaves
    // only run(), not the calling test.
    ASSERT_EQ(done_.get_future().wait_for(20s), std::future_status::ready);
  }

  std::string protect(std::span<const std::uint8_t> b, config::SecretRole role) {
    return *config::protect_secret(b, role);
  }
  std::string protect(std::string_view s, config::SecretRole role) { return *config::protect_secret(s, role); }

  config::Config settings;
  state::HostShared shared;
  bool jitter_high = false;
  // Appended to by the runner and not cleared by run(), so a test that starts several hosts clears
  // what it compares.
  std::vector<ms> sleeps;
  std::vector<std::uint32_t> jitter_most;
  std::vector<proto::ServerState> states_while_waiting;
  std::vector<std::optional<std::uint32_t>> seen_codes;
  std::optional<Host> host_;

 private:
  rt::Runtime rt_{rt::RuntimeOptions{2, 2}};
  std::chrono::steady_clock::time_point now_{};
  std::vector<Step> script_;
  std::size_t next_ = 0;
  std::promise<void> done_;
};

// While a host runs, the clipboard's writer job runs on the blocking pool of its runtime, not
// on a thread of its own; once the host is gone, jobs no longer go to that runtime, not even a
// text handed over while the writer was still inside a write it began there.
TEST_F(Start, ClipboardJobsRunOnTheHostRuntimesBlockingPool) {
  struct Recording final : clipboard::ClipboardBackend {
    std::mutex m;
    std::vector<std::string> threads;
    std::promise<void> let_first_finish;
    std::uint32_t sequence() override { return 1; }
    std::expected<std::string, ReadFailure> get_text() override { return std::unexpected(ReadFailure::NoText); }
    bool set_text(const std::string&) override {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      // Chosen under the lock, but waited for outside it; otherwise seen() would block for as long
      // as the first write is held up.
      bool first;
      {
        std::lock_guard lock(m);
        threads.emplace_back(name);
        first = threads.size() == 1;
      }
      if (first) let_first_finish.get_future().wait();
      return true;
    }
    std::vector<std::string> seen() {
      std::lock_guard lock(m);
      return threads;
    }
  };
  auto clip = std::make_shared<Recording>();
  clipboard::set_backend(clip);
  run({});
  auto seen = clipboard::new_seen_cell();  // a session's, alive while its text is written
  clipboard::write_text("one", seen);
  // The first write must have begun before the host goes, or the test wouldn't cover a writer
  // caught in the middle.
  ASSERT_TRUE(rt::testing::eventually([&] { return clip->seen().size() == 1; }));
  EXPECT_TRUE(clip->seen()[0].starts_with("tessary-blk-")) << clip->seen()[0];
  // Has to return although the pool thread is still blocked in the first write, which is let go
  // only further down; a release that waited for the writer would hang here.
  host_.reset();
  clipboard::write_text("two", seen);  // the writer is still inside "one"
  clip->let_first_finish.set_value();
  ASSERT_TRUE(rt::testing::eventually([&] { return clip->seen().size() == 2; }));
  EXPECT_EQ(clip->seen()[1], "tessary-clip");
  clipboard::set_backend(nullptr);
}

TEST_F(Start, FirstStartCreatesAndSavesTheIdentityAndAPairingCode) {
  LogCapture log;
  run({});
  std::string text = log.text();
  auto created = text.find("created this computer's end-to-end identity key=");
  auto loaded = text.find("host identity loaded access=pairing unattended=false key=");
  ASSERT_NE(created, std::string::npos) << text;
  ASSERT_NE(loaded, std::string::npos) << text;
  EXPECT_LT(created, loaded);
  EXPECT_NE(text.find("paired=0", loaded), std::string::npos);

  auto st = config::read_host_state();
  ASSERT_TRUE(st.key);
  // The file holds the private key. Deriving its public half and comparing that with the gate's
  // proves that the running host uses the same identity it saved.
  link::Secret32 priv(std::span<const std::uint8_t, 32>(*st.key));
  EXPECT_EQ(link::crypto::x25519_public(priv), host_->gate->public_key());
  ASSERT_TRUE(st.pairing);
  EXPECT_EQ(shared.snapshot().host.pairing, st.pairing);
  EXPECT_FALSE(st.pairing_locked);
  // Built from the commented default document.
  EXPECT_NE(read().find("# "), std::string::npos);
  // The secrets never reach the log.
  EXPECT_EQ(text.find(*st.pairing), std::string::npos);
  EXPECT_EQ(text.find(link::fingerprint_hex(*st.key)), std::string::npos);
}

TEST_F(Start, StoredItemsThatCantBeUsedAreReplacedAndTheRestKept) {
  struct Case {
    const char* what;
    std::size_t key_bytes;
    std::string code;
    bool new_key, new_code;
  };
  // Each bad item is paired with a good one, to show that replacing one leaves the other alone.
  // The "usable" code has separators: "12-34 56" is read as 123456.
  for (const Case& c : {Case{"31-byte key", 31, "123456", true, false},
                        Case{"usable", 32, "12-34 56", false, false},
                        Case{"five digits", 32, "12345", false, true},
                        Case{"seven digits", 32, "1234567", false, true},
                        Case{"a letter", 32, "12a456", false, true}}) {
    SCOPED_TRACE(c.what);
    // Runs the fixture's own cycle for each case, which also stops the previous host before the
    // next config.toml is written.
    TearDown();
    SetUp();
    // A known fill, so that the checks below can tell a kept key from a new one.
    std::vector<std::uint8_t> key(c.key_bytes, 7);
    write("[host]\nkey = \"" + protect(key, config::SecretRole::HostIdentity) + "\"\npairing = \"" +
          protect(c.code, config::SecretRole::PairingCode) + "\"\npairing_locked = true\n\n[[paired]]\nkey = \"" +
          std::string(64, 'a') + "\"\nname = \"alice\"\n");
    // A new status object, so nothing the previous case published can satisfy the checks.
    shared = state::HostShared();
    run({});
    auto st = config::read_host_state();
    auto snap = shared.snapshot().host;
    EXPECT_EQ(snap.paired, 1u);
    EXPECT_TRUE(snap.pairing_locked);  // the gate keeps the lock it read
    EXPECT_EQ(st.paired.size(), 1u);
    if (c.new_key) {
      ASSERT_TRUE(st.key);
      std::array<std::uint8_t, 32> old;
      old.fill(7);
      EXPECT_NE(*st.key, old);
    } else {
      link::Secret32 priv;
      std::fill(priv.data(), priv.data() + 32, 7);
      EXPECT_EQ(host_->gate->public_key(), link::crypto::x25519_public(priv));
    }
    if (c.new_code) {
      ASSERT_TRUE(st.pairing);
      EXPECT_EQ(snap.pairing, st.pairing);
      EXPECT_FALSE(st.pairing_locked);  // a new code is saved unlocked
    } else {
      EXPECT_EQ(snap.pairing, "123456");
      EXPECT_TRUE(st.pairing_locked);
    }
  }
}

TEST_F(Start, AnUnreadableFileIsNeverWrittenOver) {
  const std::string text = "# whatever is in here stays\n";
  write(text);
  LogCapture log;
  // The file exists but reading it fails, which must not be taken for a missing file that may be
  // created from the default document.
  run({}, [](const std::filesystem::path&) -> Result<std::optional<std::string>> {
    return fail(Error::os("read", EIO));
  });
  EXPECT_EQ(read(), text);
  std::string logged = log.text();
  EXPECT_NE(logged.find("can't save this computer's identity (read: Input/output error (5)); controllers will see "
                        "a new one after a restart"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("created this computer's end-to-end identity"), std::string::npos);
  EXPECT_TRUE(shared.snapshot().host.pairing);  // hosting goes on with what it made
}

TEST_F(Start, SavedControlCodeIsUsedOnlyWhenItFits) {
  std::array<std::uint8_t, 16> secret{};
  secret.fill(3);
  struct Case {
    std::int64_t code;
    std::optional<std::uint32_t> used;
  };
  // The config item is a 64-bit integer while the code in use has 32 bits. 4294967295 is the
  // largest that fits; 4294967296 must be refused, as cutting it to 32 bits would give 0.
  for (const Case& c : {Case{123456, 123456u}, Case{4294967295, 4294967295u}, Case{4294967296, std::nullopt}}) {
    SCOPED_TRACE(c.code);
    TearDown();
    SetUp();
    seen_codes.clear();
    settings.code = config::SavedCode{c.code, protect(secret, config::SecretRole::ControlCodeSecret)};
    LogCapture log;
    run({});
    // An empty script still makes one run, the parked one, so exactly one code is seen.
    ASSERT_EQ(seen_codes.size(), 1u);
    EXPECT_EQ(seen_codes[0], c.used);
    bool warned = log.text().find(fmt::format("invalid saved control code {}, getting a new one", c.code)) !=
                  std::string::npos;
    EXPECT_EQ(warned, !c.used) << log.text();
  }
}

TEST_F(Start, RunnerWaitsByTheSharedReconnectRule) {
  struct Case {
    const char* what;
    std::vector<Step> script;
    std::vector<ms> low;  // with the least jitter; the most adds a quarter
  };
  // Seven failures in a row are enough to see the delay double from 500 ms, stop at 10 s instead
  // of reaching 16 s, and stay there.
  std::vector<Step> quick(7, Step{100ms, unreachable()});
  for (const Case& c : {
           Case{"failing quickly", quick, {500ms, 1000ms, 2000ms, 4000ms, 8000ms, 10000ms, 10000ms}},
           Case{"incompatible keeps the stored delay",
                {{1ms, unreachable()}, {1ms, unreachable()}, {1ms, incompatible()}, {1ms, unreachable()}},
                {500ms, 1000ms, 60000ms, 2000ms}},
           Case{"an attempt up for 30 s starts over",
                {{1ms, unreachable()}, {1ms, unreachable()}, {1ms, unreachable()}, {30s, unreachable()}},
                {500ms, 1000ms, 2000ms, 500ms}},
           Case{"a clean end restarts at once and resets",
                {{1ms, unreachable()}, {1ms, unreachable()}, {1ms, clean()}, {1ms, unreachable()}},
                {500ms, 1000ms, 500ms}},
       }) {
    for (bool high : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (high ? ", most jitter" : ", least jitter"));
      TearDown();
      SetUp();
      sleeps.clear();
      jitter_high = high;
      run(c.script);
      std::vector<ms> want;
      // The most jitter turns 500 ms into 625 ms and the capped 10000 ms into 12500 ms, so the cap
      // applies before the jitter. The 60 s wait after an incompatible server gets none.
      for (ms d : c.low) want.push_back(high && d != 60000ms ? d + d / 4 : d);
      EXPECT_EQ(sleeps, want);
    }
  }
}

TEST_F(Start, EveryRunEndsWithItsStatusClearedAndFailuresShown) {
  LogCapture log;
  // Has no Problem of its own, so the status must fall back to serverLost with the error's text,
  // context first.
  run({{1ms, std::unexpected(link::ConnectFailure{Error("stream reset").context("reading"), std::nullopt})},
       {1ms, unreachable()},
       {1ms, clean()}});
  // Three steps but two waits, because the clean end goes straight into the next run.
  ASSERT_EQ(states_while_waiting.size(), 2u);
  EXPECT_EQ(states_while_waiting[0],
            proto::ServerState::disconnected(proto::Problem::server_lost("reading: stream reset")));
  EXPECT_EQ(states_while_waiting[1], proto::ServerState::disconnected(proto::Problem::server_unreachable("x")));
  // Taken while the final run is parked. Every step left a code, a controller and a request
  // behind, so empty fields here mean that the runner cleared them after the clean end too.
  auto snap = shared.snapshot().host;
  EXPECT_FALSE(snap.code);
  EXPECT_TRUE(snap.controllers.empty());
  EXPECT_TRUE(snap.requests.empty());
  EXPECT_NE(log.text().find("host disconnected from the server: "), std::string::npos) << log.text();
  // The jitter bound is a quarter of the delay: 125 for 500 ms and 250 for 1000 ms.
  for (auto most : jitter_most) EXPECT_TRUE(most == 125 || most == 250) << most;
}

TEST_F(Start, ControlCodeSavesReadBackAndRemove) {
  ConfigCodeStore store;
  proto::SavedCode c{987654, {}};
  c.secret.fill(9);
  ASSERT_TRUE(store.save_control_code(c));
  // Loads the file again instead of trusting the store, so the comparison covers the secret's
  // whole way through config.toml.
  auto back = config::usable_saved_code(config::load_config().code);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->code, 987654u);
  EXPECT_EQ(back->secret, c.secret);
  ASSERT_TRUE(store.save_control_code(std::nullopt));
  EXPECT_FALSE(config::load_config().code);
}

}  // namespace
}  // namespace tessary::app::host
