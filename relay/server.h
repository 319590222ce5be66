#pragma once
// The development relay: a QUIC server that answers the hello, keeps control codes and
// sessions, and passes lanes and datagrams between the two members of each session.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "link/quic/quic.h"
#include "relay/controller_hooks.h"
#include "relay/request_budget.h"
#include "relay/test_hooks.h"

namespace tessary::relay {

struct Options {
  link::quic::Address listen;
  std::optional<std::string> cert_file;  // DER; made and saved when missing, with key_file
  std::optional<std::string> key_file;   // PKCS#8 DER
  // The hello answer (test hooks: other versions, no chosen version, a late or no answer).
  std::uint16_t hello_min = 9;
  std::uint16_t hello_max = 9;
  std::optional<std::uint16_t> hello_chosen = 9;
  std::uint64_t hello_features = 0;
  bool hello_login_flag = false;  // login required told as a boolean, not as feature bit 0
  // Technician accounts (never on the command line, never logged) and whether signing in is
  // required before Connect.
  std::optional<std::string> accounts_file;
  bool require_login = false;
  ControllerHooks controller_hooks;
  std::chrono::milliseconds hello_delay{0};
  bool hello_withhold = false;
  // Bytes written instead of the hello answer, after which the control stream is finished.
  std::optional<std::vector<std::uint8_t>> hello_raw;
  // Frames written to every client right after the hello answer (an injected server message).
  std::vector<std::vector<std::uint8_t>> inject;
  bool drop_datagrams = false;
  // Lanes are accepted and opened onwards, but no byte is passed (a stalled lane).
  bool stall_lanes = false;
  // Lanes are opened onwards at once, and their bytes passed from this long after.
  std::chrono::milliseconds lane_delay{0};
  // How long a client's full queue of control frames may stay unread before it is closed.
  std::chrono::milliseconds reply_limit{10000};
  // Open connections at once, all together and from one IP address; beyond, a client is
  // refused with a reason naming the bound.
  std::size_t max_connections = 4096;
  std::size_t max_connections_per_address = 256;
  // Memory the relay may take beyond what it takes idle. Connections may take up to half of it
  // (fewer are admitted than max_connections when they would take more); the lanes have the rest,
  // and beyond that the session whose lanes hold the most is stopped.
  std::uint64_t buffer_budget = 256u << 20;
  // How many requests a connection, and an address, may send.
  RequestLimits request_limits;
  RegistrationHooks registration;
};

// The relay's QUIC settings: the clients' own, with windows sized for passing bytes on rather
// than for holding them.
link::quic::TransportSettings relay_server_transport();

class Server {
 public:
  static Result<std::shared_ptr<Server>> start(boost::asio::any_io_executor ex, Options options);
  ~Server();

  link::Fingerprint fingerprint() const;
  link::quic::Address local_address() const;
  // Closes the endpoint and cancels every task; they end shortly after.
  void stop();
  // stop(), then waits until every task has ended.
  boost::asio::awaitable<void> shutdown();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessary::relay
