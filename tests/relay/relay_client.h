#pragma once
// A relay client as tests drive it: the connection from connect_server plus reading and writing
// relay messages on its control stream.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>


#include "link/transport/relay_connection.h"
#include "link/trust/trust.h"
#include "link/transport/stream_io.h"
#include "proto/frame.h"
#include "proto/relay.h"
#include "tests/relay/io.h"
#include "tests/relay/relay_process.h"

namespace tessary::testing {

struct Client {
  link::RelayConnection rc;

  // The next server message; nullopt at the end of the stream or on a bad frame.
  boost::asio::awaitable<std::optional<proto::ServerMsg>> next() {
    auto r = co_await link::read_frame(*rc.recv, proto::kRelayFrameMax);
    if (!r || !*r) co_return std::nullopt;
    auto m = proto::decode_server_msg(**r);
    if (!m) co_return std::nullopt;
    co_return std::move(*m);
  }
  boost::asio::awaitable<bool> send(proto::ClientMsg m) {
    auto f = proto::encode_client_msg(m);
    co_return static_cast<bool>(co_await rc.send->write(f));
  }
  // Encoded frames as they are, several at once if need be.
  boost::asio::awaitable<bool> send_raw(proto::Bytes frames) {
    co_return static_cast<bool>(co_await rc.send->write(frames));
  }
  link::quic::Connection& conn() { return *rc.connection; }
};

// A client of `relay` in `role`, connected with the real client code; `first` is the message sent
// with the hello. Throws when the connection fails, which ends the test that asked.
inline Client connect_client(Io& io, RelayProcess& relay, link::Role role, std::string name,
                             proto::Bytes first = {}) {
  link::RelaySettings s{relay.address(), std::move(name), "Debian 12", link::CertTrust::fixed_to(relay.fingerprint())};
  auto r = io.run(link::connect_server(role, s, std::make_shared<std::atomic<bool>>(false), std::move(first)));
  if (!r) throw std::runtime_error(r.error().error.to_string());
  return Client{std::move(*r)};
}

}  // namespace tessary::testing
