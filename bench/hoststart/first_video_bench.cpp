// Host-side time from the relay's Incoming to the first video record handed to the session's
// writer, split into the handshake (Incoming to the session keys), the set-up (keys to the
// desktop session started: hello, pipeline, input) and the first keyframe (from there to the
// record). Beside it, in the same iterations, the handshake alone as the controller sees it:
// asking the relay for the host until the verdict is read.
//
// An in-process host with consent `unattended` on a private Xvfb (one 1920x1080 screen),
// tessary-relay on loopback, a scripted controller per iteration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "app/config/lang.h"
#include "app/config/test_support.h"
#include "app/host/host.h"
#include "base/allocator.h"
#include "base/log.h"
#include "link/secure/crypto.h"
#include "tests/fixtures/xvfb.h"
#include "tests/host/tapped_desktop.h"
#include "tests/fixtures/probes.h"
#include "tests/relay/relay_process.h"
#include "tests/session/controller.h"

namespace {

using namespace tessary;
using Clock = std::chrono::steady_clock;

// When the host logged the lines that end each phase (the latest of each).
class PhaseSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Marks {
    std::optional<Clock::time_point> incoming, established, started;
  };
  Marks take() {
    std::lock_guard lock(mutex_);
    return std::exchange(marks_, {});
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    auto now = Clock::now();
    if (text.find("controller wants to connect") != text.npos) marks_.incoming = now;
    if (text.find("end-to-end session established") != text.npos) marks_.established = now;
    if (text.find(": session started") != text.npos || text.starts_with("session started")) marks_.started = now;
  }
  void flush_() override {}

 private:
  Marks marks_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_IncomingToFirstVideo(benchmark::State& state) {
  // The host's allocator as the agent's entry sets it, before any thread of the host runs.
  set_allocator_policy(MemoryRole::Agent);
  auto dir = std::filesystem::temp_directory_path() / ("tessary-bench-hoststart-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("TESSARY_CONFIG", (dir / "config.toml").c_str(), 1);
  app::os::set_secret_store(app::config::testing::fake_secret_store("me"));
  app::choose_lang(app::Lang::En);
  auto sink = std::make_shared<PhaseSink>();
  log::install(*log::Filter::parse("warn,tessary_link::host=info,tessary_link::secure=info"), sink, log::Options{});

  auto x = tessary::testing::Xvfb::start({});
  if (!x) {
    state.SkipWithError(x.error().c_str());
    return;
  }
  ::setenv("DISPLAY", x->display().c_str(), 1);
  {
    rt::Runtime rt({.workers = 4});
    tessary::testing::RelayProcess relay;
    app::config::Config settings;
    settings.consent = app::config::Consent::Unattended;
    app::state::HostShared shared;
    auto desktop = std::make_shared<tessary::testing::TappedDesktop>();
    app::host::HostServices s;
    s.relay = link::RelaySettings{relay.address(), "host-machine", "Debian 12",
                                  link::CertTrust::fixed_to(relay.fingerprint())};
    s.desktop = desktop;
    s.files = link::host::no_file_transfers;
    s.direct.probes = tessary::testing::loopback_probe_targets();
    app::host::HostStartOptions o;
    o.settings = &settings;
    o.main_loop = app::host::relay_main_loop(std::move(s));
    auto host = app::host::start_host(rt.executor(), shared, std::move(o));
    if (!rt::testing::eventually([&] { return shared.snapshot().host.code.has_value(); })) {
      state.SkipWithError("the host didn't register");
      return;
    }
    const std::uint32_t code = *shared.snapshot().host.code;
    const auto pairing = shared.snapshot().host.pairing.value_or("");

    double handshake = 0, setup = 0, keyframe = 0, alone = 0;
    for (auto _ : state) {
      state.PauseTiming();
      tessary::testing::SessionController::Options co;
      co.handshake.pattern = link::TrustState{link::TrustState::Pairing};
      co.handshake.pairing_code = pairing;
      co.handshake.control_code = code;
      auto c = std::make_unique<tessary::testing::SessionController>(rt, relay.address(), relay.fingerprint(), co);
      const auto before = desktop->times().size();
      (void)sink->take();
      state.ResumeTiming();

      const auto asked = Clock::now();
      bool ok = c->connect(code);
      auto v = c->handshake();
      const auto verdict = Clock::now();
      ok = ok && v.verdict && !v.verdict->refusal &&
           rt::testing::eventually([&] { return desktop->times().size() > before; });

      state.PauseTiming();
      if (!ok) {
        state.SkipWithError("the session didn't start");
        break;
      }
      auto first = desktop->times()[before];
      auto m = sink->take();
      if (m.incoming && m.established && m.started) {
        handshake += ms(*m.established - *m.incoming);
        setup += ms(*m.started - *m.established);
        keyframe += ms(first - *m.started);
        state.SetIterationTime(std::chrono::duration<double>(first - *m.incoming).count());
      }
      alone += ms(verdict - asked);
      c.reset();
      (void)rt::testing::eventually([&] { return shared.snapshot().host.controllers.empty(); });
      state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["handshake_ms"] = handshake / n;
    state.counters["setup_ms"] = setup / n;
    state.counters["first_keyframe_ms"] = keyframe / n;
    state.counters["handshake_alone_ms"] = alone / n;

    relay.stop();
    (void)rt::testing::eventually([&] {
      return shared.snapshot().host.server.state == proto::ServerState::State::Disconnected;
    });
    host.runner->abort_all();
    rt::testing::run_on(rt, host.runner->wait());
  }
  app::os::set_secret_store(nullptr);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IncomingToFirstVideo)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
