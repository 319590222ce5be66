#pragma once
// A registered host and a controller with a session granted between them by a relay.

#include <cstdint>
#include <variant>

#include "tests/relay/relay_client.h"

namespace tessary::testing {

struct SessionPair {
  Client host, controller;
  std::uint64_t session = 0;
};

// Registers the host, connects the controller by its code and reads the host's Incoming.
inline SessionPair session_pair(Io& io, RelayProcess& relay, std::string name = "bench") {
  SessionPair p;
  p.host = connect_client(io, relay, link::Role::Host, name,
                          proto::encode_client_msg({proto::ClientMsg::Register{std::nullopt, true, false}}));
  auto reg = io.run(p.host.next());
  auto code = std::get<proto::ServerMsg::Registered>(reg->v).code;
  p.controller = connect_client(io, relay, link::Role::Controller, name);
  proto::ClientMsg::Connect c;
  c.code = code;
  io.run(p.controller.send({c}));
  auto r = io.run(p.controller.next());
  p.session = std::get<proto::ServerMsg::ConnectResult>(r->v).grant->session_id;
  io.run(p.host.next());  // Incoming
  return p;
}

}  // namespace tessary::testing
