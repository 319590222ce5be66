/*
 * Drives a host through one interface, whether it runs in this process or behind the service's
 * pipe. The in-process form calls the runner's command channel and gate directly, while the
 * service form turns each request into a `ToAgent` message on a shared channel. `running_host_of`
 * tells the two apart by whether `to_agent()` gives a channel, and wraps the host in callbacks for
 * the tray.
 */
#include "app/shell/host_control.h"

#include <thread>

#include "app/host/host.h"
#include "app/service/pipe_protocol.h"
#include "app/shell/tray/actions.h"
#include "base/rt/channel.h"
#include "base/rt/tasks.h"
#include "link/host/runner.h"

namespace tessary::app::shell {
namespace {

class InProcessHost final : public HostControl {
 public:
  explicit InProcessHost(host::Host h) : h_(std::move(h)) {}
  ~InProcessHost() override {
    if (h_.runner) h_.runner->abort_all();
  }
  void kick_all() override {
    // The send's result is dropped, so the caller isn't told when the command wasn't taken.
    if (h_.commands) (void)h_.commands.try_send(host::HostCommand::KickAll);
  }
  void new_code() override {
    if (h_.commands) (void)h_.commands.try_send(host::HostCommand::NewCode);
  }
  void answer(std::uint64_t id, bool allow) override {
    if (h_.gate) h_.gate->gate_answer(id, allow);
  }
  // These write config.toml: a thread of their own, not the caller's.
  void new_pairing_code() override {
    // The thread holds its own copy of the gate pointer and not `this`, so it may outlive this
    // object.
    if (h_.gate) std::thread([g = h_.gate] { g->new_pairing_code(); }).detach();
  }
  void forget_paired() override {
    if (h_.gate) std::thread([g = h_.gate] { g->forget_all_paired(); }).detach();
  }

 private:
  host::Host h_;
};

class ServiceHost final : public HostControl {
 public:
  ServiceHost(std::shared_ptr<rt::Channel<service::ToAgent>> ch, std::unique_ptr<rt::TaskSet> pipe)
      : ch_(std::move(ch)), pipe_(std::move(pipe)) {}
  ~ServiceHost() override {
    pipe_->abort_all();
    // Copies of the channel handed out by `to_agent()` can outlive this object, so it is closed,
    // not merely released.
    ch_->close();
  }
  void send(service::ToAgent r) { (void)ch_->try_send(std::move(r)); }
  void kick_all() override { send({service::ToAgent::KickAll{}}); }
  void new_code() override { send({service::ToAgent::NewCode{}}); }
  void answer(std::uint64_t id, bool allow) override { send({service::ToAgent::Answer{id, allow}}); }
  void new_pairing_code() override { send({service::ToAgent::NewPairingCode{}}); }
  void forget_paired() override { send({service::ToAgent::ForgetPaired{}}); }
  std::shared_ptr<rt::Channel<service::ToAgent>> to_agent() override { return ch_; }

 private:
  std::shared_ptr<rt::Channel<service::ToAgent>> ch_;
  std::unique_ptr<rt::TaskSet> pipe_;
};

}  // namespace

std::unique_ptr<HostControl> in_process_host(host::Host h) { return std::make_unique<InProcessHost>(std::move(h)); }

std::unique_ptr<HostControl> service_host(std::shared_ptr<rt::Channel<service::ToAgent>> to_agent,
                                          std::unique_ptr<rt::TaskSet> pipe_client) {
  return std::make_unique<ServiceHost>(std::move(to_agent), std::move(pipe_client));
}

tray::RunningHost running_host_of(const std::shared_ptr<HostControl>& host) {
  tray::RunningHost r;
  if (auto ch = host->to_agent()) {
    r.kind = tray::RunningHost::Kind::Service;
    // Holds the channel alone: a tray callback that lives on doesn't keep the service host from
    // being destroyed.
    r.to_agent = [ch](const service::ToAgent& req) { (void)ch->try_send(req); };
    return r;
  }
  r.kind = tray::RunningHost::Kind::InProcess;
  // These callbacks hold `host` itself, so the runner is aborted only once the last of them is
  // gone too. Any command other than KickAll counts as a new code.
  r.command = [host](link::host::HostCommand c) {
    c == link::host::HostCommand::KickAll ? host->kick_all() : host->new_code();
  };
  r.new_pairing_code = [host] { host->new_pairing_code(); };
  r.forget_all_paired = [host] { host->forget_paired(); };
  return r;
}

}  // namespace tessary::app::shell
