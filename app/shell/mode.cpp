/*
 * Trades the running host and the console's identity as the mode changes, with one mutex, `mu_`,
 * over the host, the identity and the backlog. Requests for the agent go out directly while it is
 * connected and otherwise wait in the backlog, which `agent_catch_up` sends when the status shows
 * the agent back. Methods ending in `_locked`, and `wipe_identity`, expect the caller to hold
 * `mu_`.
 */
#include "app/shell/mode.h"

#include <string.h>

#include <thread>

#include "app/service/pipe_protocol.h"
#include "base/log.h"
#include "base/rt/channel.h"
#include "base/rt/runtime.h"
#include "link/secure/crypto.h"

namespace tessary::app::shell {
namespace {

constexpr std::string_view kModeLog = "tessary_lib";

}  // namespace

ModeSwitch::ModeSwitch(state::HostShared status, bool installed, std::function<std::shared_ptr<HostControl>()> start_host)
    : status_(std::move(status)), installed_(installed), start_host_(std::move(start_host)) {}

void ModeSwitch::set_host(std::shared_ptr<HostControl> host) {
  std::lock_guard l(mu_);
  host_ = std::move(host);
}

void ModeSwitch::wipe_identity() {
  if (console_identity_) {
    // `explicit_bzero`, because the compiler may drop an ordinary clearing of memory that is about
    // to be released.
    explicit_bzero(console_identity_->key.data(), console_identity_->key.size());
    if (console_identity_->new_entry) explicit_bzero(console_identity_->new_entry->data(), console_identity_->new_entry->size());
    console_identity_.reset();
  }
}

void ModeSwitch::switch_mode(state::Mode mode) {
  if (status_.read([](const state::StatusView& v) { return v.mode; }) == mode) return;
  TLOG_INFO(kModeLog, "switching mode", log::field("mode", mode == state::Mode::Host ? "Host" : "Controller"));
  std::lock_guard l(mu_);
  wipe_identity();
  // An installed copy keeps its service host through both modes; any other copy lets go of its
  // host here, before the status is blanked.
  if (!installed_) host_.reset();
  status_.modify_and_notify([&](state::StatusView& v) {
    v.mode = mode;
    v.console_server = proto::ServerState::connecting();
    if (!installed_) v.host = state::HostStatus{};
  });
  if (mode == state::Mode::Controller) {
    config::ConsoleIdentity id = config::load_console_identity();
    if (id.new_entry) {
      std::shared_ptr<rt::Channel<service::ToAgent>> agent = host_ ? host_->to_agent() : nullptr;
      if (agent) {
        // The agent writes the machine's file; while it is away the newest key waits here.
        backlog_.keep_identity(*id.new_entry);
        // Kept first, then sent: with the agent away the entry simply stays for `agent_catch_up`.
        if (agent_connected_locked()) send_backlog_locked();
      } else {
        // With no agent this process writes the file itself, off the caller's thread. The lambda
        // is `mutable` so that it can wipe its own copy afterwards.
        std::thread([text = *id.new_entry]() mutable {
          if (auto s = config::store_console_identity(text); !s)
            TLOG_WARN(kModeLog, "can't save the console's identity: {}", s.error());
          explicit_bzero(text.data(), text.size());
        }).detach();
      }
      explicit_bzero(id.new_entry->data(), id.new_entry->size());
      id.new_entry.reset();
    }
    console_identity_ = std::move(id);
    // A move may leave the key's bytes behind in `id`, so the local is wiped as well.
    explicit_bzero(id.key.data(), id.key.size());
  } else if (!installed_) {
    // Runs with `mu_` held, so the starter must not call back into this object.
    host_ = start_host_();
  }
}

void ModeSwitch::route_answer(std::uint64_t session_id, bool allow) {
  std::lock_guard l(mu_);
  if (host_) host_->answer(session_id, allow);
}

void ModeSwitch::with_host(const std::function<void(const std::shared_ptr<HostControl>&)>& fn) {
  std::lock_guard l(mu_);
  // `mu_` isn't recursive: `fn` must use the host it is given and not call this class's locking
  // methods.
  fn(host_);
}

bool ModeSwitch::has_host() {
  std::lock_guard l(mu_);
  return host_ != nullptr;
}

void ModeSwitch::drop_host_and_identity() {
  std::lock_guard l(mu_);
  host_.reset();
  wipe_identity();
  // Only the identity's part of the backlog goes; the mode in `status_` stays as it was.
  backlog_.drop_identity();
}

void ModeSwitch::drop_host() {
  std::lock_guard l(mu_);
  host_.reset();
}

std::optional<link::Secret32> ModeSwitch::console_key() {
  std::lock_guard l(mu_);
  if (!console_identity_) return std::nullopt;
  return link::Secret32{std::span<const std::uint8_t, 32>(console_identity_->key)};
}

std::optional<std::array<std::uint8_t, 32>> ModeSwitch::console_public_key() {
  // `console_key` takes `mu_` itself, so it must not be held here.
  auto key = console_key();
  if (!key) return std::nullopt;
  return link::crypto::x25519_public(*key);
}

std::optional<std::vector<config::Device>> ModeSwitch::devices_waiting() {
  std::lock_guard l(mu_);
  return backlog_.devices();
}

bool ModeSwitch::save_devices_through_agent(std::vector<config::Device> prepared, std::vector<config::Device> plain) {
  // Checked and sent under the host lock, so a list kept for later never overtakes a newer one
  // sent directly.
  std::lock_guard l(mu_);
  auto agent = host_ ? host_->to_agent() : nullptr;
  if (!agent) return false;
  if (agent_connected_locked()) {
    // An older list still waiting would otherwise go out after this one: A kept while the agent
    // was away, B sent now, then A again from the backlog.
    backlog_.drop_devices();
    (void)agent->try_send(service::ToAgent{service::ToAgent::SaveDevices{std::move(prepared)}});
  } else {
    backlog_.keep_devices(std::move(plain));
  }
  // True says that a service host is there, not that the list has been written.
  return true;
}

bool ModeSwitch::agent_connected_locked() {
  return status_.read([](const state::StatusView& v) { return v.service && v.service->connected; });
}

void ModeSwitch::send_backlog_locked() {
  auto agent = host_ ? host_->to_agent() : nullptr;
  if (agent) backlog_.send(*agent);
}

asio::awaitable<void> ModeSwitch::agent_catch_up(state::HostShared::Receiver rx) {
  for (;;) {
    bool due = false;
    {
      // The lock ends with this block: a coroutine may resume on another thread, and a mutex must
      // be unlocked by the thread that locked it.
      std::lock_guard l(mu_);
      due = !backlog_.empty() && agent_connected_locked();
    }
    // Preparing the devices reads config.toml and protects their codes: blocking work.
    if (due) (void)co_await rt::blocking([this] {
      // Checked again, since the agent may have gone away before this job got to run.
      std::lock_guard l(mu_);
      if (agent_connected_locked()) send_backlog_locked();
    });
    co_await rx.changed();
  }
}

}  // namespace tessary::app::shell
