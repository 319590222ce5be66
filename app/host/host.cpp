/*
 * Starts the host and keeps it connected. start_host builds the access gate from config.toml,
 * bundles the state that outlives a single connection into a HostRun, and spawns two tasks:
 * run_host, which calls the main loop again each time it ends, and a watcher that returns freed
 * memory to the system. The default main loop wires that HostRun and the process's services into
 * link::host::host_main_loop. The gate must exist before the runner is spawned, because runs
 * borrow it by pointer, and both tasks watch or change the same HostShared status.
 */
#include "app/host/host.h"

#include <sodium.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/config/config.h"
#include "app/config/host_identity.h"
#include "app/config/relay_settings.h"
#include "app/host/session.h"
#include "app/host/status/file_setup.h"
#include "app/host/status/status_link.h"
#include "base/allocator.h"
#include "link/host/files/files.h"
#include "base/log.h"
#include "base/rt/runtime.h"
#include "base/rt/semaphore.h"
#include "base/rt/timeout.h"
#include "link/secure/crypto.h"
#include "link/trust/trust.h"
#include "proto/media/media.h"

namespace tessary::app::host {

namespace {

// config.toml's identity and pairing items as the gate starts from them.
GateSetup load_gate_setup(const config::Config& settings, const config::ConfigTextReader& read) {
  config::HostState st = config::read_host_state(read);
  GateSetup g;
  g.access = settings.access == config::Access::Open ? link::AccessPolicy::Open : link::AccessPolicy::Pairing;
  g.unattended = settings.consent == config::Consent::Unattended;
  g.paired = std::move(st.paired);
  g.pairing_locked = st.pairing_locked;

  // Private key and pairing code each leave `st` the same way: copied into the gate's secret type,
  // then wiped, so no plain copy stays behind in the HostState.
  if (st.key) {
    std::memcpy(g.private_key.data(), st.key->data(), 32);
    sodium_memzero(st.key->data(), st.key->size());
  } else {
    // No stored key was read, so a new one is made. It is used even when saving it fails; the cost
    // is a different identity after the next start.
    link::crypto::random_bytes(g.private_key.span());
    Status saved;
    // Saving into a file we couldn't read would replace a key that may well be in it.
    if (st.unreadable) {
      saved = fail(*st.unreadable);
    } else {
      std::array<std::uint8_t, 32> key;
      std::memcpy(key.data(), g.private_key.data(), 32);
      saved = config::store_host_identity(key);
      sodium_memzero(key.data(), key.size());
    }
    if (!saved)
      TLOG_WARN(kHostLog, "can't save this computer's identity ({}); controllers will see a new one after a restart",
                saved.error());
    TLOG_INFO(kHostLog, "created this computer's end-to-end identity",
              log::field("key", link::fingerprint_hex(link::crypto::x25519_public(g.private_key))));
  }

  if (st.pairing) {
    g.pairing = pairing_code_of(*st.pairing);
    sodium_memzero(st.pairing->data(), st.pairing->size());
  } else {
    // An unreadable file is left alone here too: the new code then lives only in memory and the
    // read error is what gets logged.
    g.pairing = draw_pairing_code();
    Status saved = st.unreadable ? fail(*st.unreadable) : config::store_pairing_code(code_view(g.pairing), false);
    if (!saved) TLOG_WARN(kHostLog, "can't save the pairing code: {}", saved.error());
  }
  return g;
}

// The semaphore with these permits is made once in start_host and handed to each run, so permits
// still out from an earlier run stay counted after a reconnect.
constexpr std::size_t kApprovalPermits = 2;

std::string_view access_name(link::AccessPolicy a) { return a == link::AccessPolicy::Open ? "open" : "pairing"; }

}  // namespace

// A specific problem, when the failure carries one, wins over the generic server_lost built from
// the error's text.
proto::Problem run_problem(const link::ConnectFailure& f) {
  if (f.problem) return *f.problem;
  return proto::Problem::server_lost(f.error.to_string());
}

// An empty `code` is passed on as an empty pair. Only the local copy of the secret is wiped; the
// caller's SavedCode stays as it was.
Status ConfigCodeStore::save_control_code(const std::optional<proto::SavedCode>& code) {
  std::optional<config::ControlCode> pair;
  if (code) pair = config::ControlCode{code->code, code->secret};
  Status st = config::store_control_code(pair);
  if (pair) sodium_memzero(pair->secret.data(), pair->secret.size());
  return st;
}

// The services, connector and code store are created once and shared by all runs, since the
// returned loop is called again for each connection.
MainLoop relay_main_loop(HostServices services) {
  auto shared = std::make_shared<HostServices>(std::move(services));
  auto connect = std::make_shared<link::host::RelayConnect>(link::host::relay_connect(shared->relay));
  auto store = std::make_shared<ConfigCodeStore>();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters): run_host keeps the loop and the run and awaits each call at once
  return [shared, connect, store](HostRun& run) -> asio::awaitable<RunResult> {
    // The runner waits for its sessions, but only so long: a session still running after that
    // keeps a copy of the file factory, which holds what it was given until it is gone.
    struct Held {
      HostSharedStatus status;
      std::shared_ptr<HostGate> gate;
      std::shared_ptr<HostServices> services;
      std::shared_ptr<ConfigCodeStore> store;
      std::shared_ptr<rt::Semaphore> approvals;
    };
    // RunnerInputs takes raw pointers into this object, so it has to outlive host_main_loop. The
    // coroutine frame holds one reference, and the file factory below holds another for sessions
    // that outlast the run.
    auto held = std::make_shared<Held>(Held{HostSharedStatus(run.status), run.gate, shared, store, run.approvals});
    link::host::RunnerInputs in;
    in.connect = *connect;
    in.slot = run.saved.get();
    in.status = &held->status;
    in.gate = held->gate.get();
    in.store = store.get();
    in.desktop = shared->desktop.get();
    in.files = [held, files = shared->files](link::SendQueueProducer p) { return files(std::move(p)); };
    in.commands = run.commands.get();
    in.approvals = held->approvals.get();
    in.has_config_path = run.has_config_path;
    in.timings = shared->timings;
    in.direct = shared->direct;
    co_return co_await link::host::host_main_loop(in);
  };
}

// Reads the process-wide configuration, not HostStartOptions::settings. start_host calls it only
// when the options bring no main loop.
HostServices process_host_services() {
  const config::RelaySettings& r = config::relay_settings();
  HostServices s;
  s.relay = link::RelaySettings{r.server, r.name, r.os, r.trust};
  s.desktop = std::make_shared<HostDesktop>();
  s.files = link::host::file_service(host_file_setup);
  s.direct.probes = config::direct_probe_targets(config::config());
  return s;
}

RunnerClock RunnerClock::system() {
  RunnerClock c;
  c.now = [] { return std::chrono::steady_clock::now(); };
  c.sleep = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  };
  return c;
}

namespace {

// What the sessions freed stays in the heap for the next one (the process's allocator policy);
// once the host has had no session for a while, it goes back to the system.
asio::awaitable<void> release_when_idle(state::HostShared status) {
  auto changes = status.subscribe();
  // Example: at start there are no controllers and this is false, so the loop just waits. A
  // controller connects and it turns true; the last one leaves and the timed wait begins; after
  // kHostIdleRelease without a change the memory is released.
  bool kept = false;  // a session has run since the last release
  for (;;) {
    bool idle = status.read([](const state::StatusView& v) { return v.host.controllers.empty(); });
    if (!idle) kept = true;
    if (!idle || !kept) {
      co_await changes.changed();
      continue;
    }
    // Any change starts the wait again; a new session ends it.
    if (co_await rt::with_timeout(kHostIdleRelease, changes.changed())) continue;
    // Off the runtime's threads where it can: the heap is locked while its pages go back.
    if (!co_await rt::blocking([] { release_free_memory(); })) release_free_memory();
    // Without this reset an idle host would release again after every further idle period.
    kept = false;
  }
}

}  // namespace

// Returns as soon as the tasks are spawned. The Host owns the task set, the sending end of the
// commands and the clipboard hook, while the receiving end travels with the HostRun.
Host start_host(asio::any_io_executor ex, state::HostShared status, HostStartOptions opts) {
  // Video and sound capture times count from one origin; fix it before any session.
  (void)proto::media_time_us(std::chrono::steady_clock::now());
  const config::Config& settings = opts.settings ? *opts.settings : config::config();

  GateSetup setup = load_gate_setup(settings, opts.read_config);
  // With a pool the job is detached: the caller doesn't wait for it and gets no result. Without
  // one it runs before this returns.
  setup.run_blocking = [ex](std::function<void()> job) {
    if (!rt::has_blocking_pool(ex)) return job();
    asio::co_spawn(ex, rt::blocking(std::move(job)), asio::detached);
  };
  auto gate = HostGate::create(std::move(setup), status);
  // The paired count can be read from the status already, because HostGate::create has published
  // the pairing view.
  TLOG_INFO(kHostLog, "host identity loaded", log::field("access", access_name(gate->access())),
            log::field("unattended", gate->unattended()), log::field("key", link::fingerprint_hex(gate->public_key())),
            log::field("paired", status.snapshot().host.paired));

  // The receiver is shared through the HostRun, not made per run, so commands sent while the host
  // is between connections wait in the queue.
  auto [commands, receiver] = rt::channel<HostCommand>(rt::kUnbounded);
  HostRun run;
  run.status = status;
  run.gate = gate;
  run.saved = std::make_shared<SavedCodeSlot>();
  run.commands = std::make_shared<rt::Receiver<HostCommand>>(std::move(receiver));
  run.approvals = std::make_shared<rt::Semaphore>(kApprovalPermits);
  run.has_config_path = config::config_path().has_value();
  // Read here, while `settings` is sure to exist: the runner starts after this returns.
  if (auto saved = config::usable_saved_code(settings.code)) {
    run.saved->code = proto::SavedCode{saved->code, saved->secret};
    sodium_memzero(saved->secret.data(), saved->secret.size());
  }

  Host host;
  if (rt::has_blocking_pool(ex)) {
    clipboard::set_job_runner([ex](std::function<void()> job) {
      asio::co_spawn(ex, rt::blocking(std::move(job)), asio::detached);
    });
    // A shared_ptr runs its deleter even for a null pointer, so dropping the last copy of this one
    // uninstalls the runner, which holds a copy of `ex`.
    host.clipboard_jobs = std::shared_ptr<void>(nullptr, [](void*) { clipboard::set_job_runner(nullptr); });
  }
  host.runner = std::make_unique<rt::TaskSet>(ex);
  host.commands = std::move(commands);
  host.gate = gate;
  MainLoop loop = opts.main_loop ? std::move(opts.main_loop) : relay_main_loop(process_host_services());
  // Only `now` is checked, so a clock passed in the options must bring `sleep` as well.
  RunnerClock clock = opts.clock.now ? std::move(opts.clock) : RunnerClock::system();
  link::JitterSource jitter = opts.jitter ? std::move(opts.jitter) : link::JitterSource(link::system_jitter);
  // `run` is moved out of the closure, so the closure is good for one call.
  host.runner->spawn(
      [run = std::move(run), loop = std::move(loop), clock = std::move(clock), jitter = std::move(jitter)]() mutable {
        return run_host(std::move(run), loop, clock, jitter);
      },
      "host runner");
  host.runner->spawn([status] { return release_when_idle(status); }, "memory release");
  return host;
}

// Has no exit of its own: it runs until its task is ended from outside. `run` lives in this
// coroutine's frame, which is what lets the main loop take it by reference.
asio::awaitable<void> run_host(HostRun run, MainLoop main_loop, RunnerClock clock, link::JitterSource jitter) {
  link::Reconnect reconnect(std::move(jitter));
  for (;;) {
    state::publish_host_server(run.status, proto::ServerState::connecting());
    auto started = clock.now();
    RunResult r = co_await main_loop(run);
    // What belonged to the ended connection goes before the outcome is looked at, so neither a
    // retry nor the wait shows an old code, controller or request. Emptying the controllers is
    // also what lets release_when_idle start its wait. The pairing view stays, as it belongs to
    // the gate.
    run.status.modify_and_notify([](state::StatusView& v) {
      v.host.code.reset();
      v.host.controllers.clear();
      v.host.requests.clear();
    });
    if (r) {
      // A clean end reconnects at once, without a sleep.
      reconnect.clean_end();
      continue;
    }
    proto::Problem problem = run_problem(r.error());
    TLOG_WARN(kHostLog, "{} disconnected from the server: {}", "host", problem);
    // The time since `started` covers the whole run, connecting included. The delay is worked out
    // before `problem` is moved into the status, and the status is published before the sleep so
    // the user sees the reason during the wait.
    auto wait = reconnect.failed(clock.now() - started, problem);
    state::publish_host_server(run.status, proto::ServerState::disconnected(std::move(problem)));
    co_await clock.sleep(wait);
  }
}

}  // namespace tessary::app::host
