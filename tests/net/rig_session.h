#pragma once
// A host and a controller in the namespace network with a session between them through a real
// tessary-relay in the relay namespace, and both ends of the direct path wired on it. Each side
// runs on a runtime whose threads live in its own namespace, so its sockets and route probes are
// that side's.

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/rt/runtime.h"
#include "base/rt/test_util.h"
#include "link/direct/testing.h"
#include "link/transport/relay_connection.h"
#include "link/transport/stream_io.h"
#include "proto/relay.h"
#include "tests/net/netns.h"
#include "tests/relay/relay_process.h"

namespace tessary::testing {

class RigSession {
  // Declared first: it outlives the runtimes and connections that talk to it.
  std::unique_ptr<RelayProcess> relay_;

 public:
  using Ns = TestNet::Ns;

  // Throws when the relay or a connection to it fails.
  RigSession(const TestNet& net, link::DirectHostTimings timings) {
    net.run_in(Ns::relay, [&] { relay_ = std::make_unique<RelayProcess>(std::vector<std::string>{}, "0.0.0.0:0"); });
    net.run_in(Ns::host, [&] { host_rt = std::make_unique<rt::Runtime>(); });
    net.run_in(Ns::controller, [&] { ctl_rt = std::make_unique<rt::Runtime>(); });

    host_relay = connect(*host_rt, link::Role::Host, TestNet::relay_host_ip(),
                         proto::encode_client_msg({proto::ClientMsg::Register{std::nullopt, true, false}}));
    auto reg = rt::testing::run_on(*host_rt, next(host_relay));
    auto code = std::get<proto::ServerMsg::Registered>(reg.value().v).code;
    ctl_relay = connect(*ctl_rt, link::Role::Controller, TestNet::relay_controller_ip());
    proto::ClientMsg::Connect c;
    c.code = code;
    auto f = proto::encode_client_msg({c});
    if (!rt::testing::run_on(*ctl_rt, ctl_relay.send->write(f))) throw std::runtime_error("can't ask for a session");
    auto r = rt::testing::run_on(*ctl_rt, next(ctl_relay));
    auto grant = std::get<proto::ServerMsg::ConnectResult>(r.value().v).grant.value();
    auto inc = rt::testing::run_on(*host_rt, next(host_relay));
    auto incoming = std::get<proto::ServerMsg::Incoming>(inc.value().v);
    session_id = grant.session_id;

    // Route probes aim across the direct link, so each side finds its direct-link address.
    auto v6 = proto::SocketAddr{proto::IpAddr::v6_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 9};
    link::testing::DirectSide host{host_rt->executor(), host_relay.endpoint, host_relay.connection, incoming.observed,
                                   {{TestNet::controller_direct_ip(), 9}, v6}};
    link::testing::DirectSide ctl{ctl_rt->executor(), ctl_relay.endpoint, ctl_relay.connection, grant.observed,
                                  {{TestNet::host_direct_ip(), 9}, v6}};
    direct = std::make_unique<link::testing::DirectHarness>(host, ctl, session_id, timings);
  }
  ~RigSession() {
    if (direct) direct->stop();
    direct.reset();
    for (auto* c : {&host_relay, &ctl_relay})
      if (c->endpoint) c->endpoint->close();
  }
  RigSession(const RigSession&) = delete;
  RigSession& operator=(const RigSession&) = delete;

  std::unique_ptr<rt::Runtime> host_rt, ctl_rt;
  link::RelayConnection host_relay, ctl_relay;
  std::uint64_t session_id = 0;
  std::unique_ptr<link::testing::DirectHarness> direct;

 private:
  link::RelayConnection connect(rt::Runtime& rt, link::Role role, proto::IpAddr relay_ip, proto::Bytes first = {}) {
    link::RelaySettings s{proto::SocketAddr{relay_ip, relay_->port()}.to_string(), "rig", "Debian 12",
                          link::CertTrust::fixed_to(relay_->fingerprint())};
    auto r = rt::testing::run_on(rt, link::connect_server(role, s, std::make_shared<std::atomic<bool>>(false), first));
    if (!r) throw std::runtime_error(r.error().error.to_string());
    return std::move(*r);
  }
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited where it is called
  static boost::asio::awaitable<std::optional<proto::ServerMsg>> next(link::RelayConnection& c) {
    auto r = co_await link::read_frame(*c.recv, proto::kRelayFrameMax);
    if (!r || !*r) co_return std::nullopt;
    auto m = proto::decode_server_msg(**r);
    if (!m) co_return std::nullopt;
    co_return std::move(*m);
  }
};

}  // namespace tessary::testing
