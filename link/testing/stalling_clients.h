#pragma once
// Clients that prove their address to a server and then never answer again: each starts a genuine
// handshake, answers the server's Retry with its token, and goes silent, leaving the server a
// proven handshake in progress until its handshake time-out. A client that wasn't asked to prove
// its address leaves an unproven one instead. For tests and benchmarks of the server's door.
//
// Real client endpoints on 127.0.0.1 speak through a forwarder bound at the address the attempts
// are to come from (any 127.x address on Linux): it passes the client's packets until the one
// carrying the token, and of the server's only its Retry.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/any_io_executor.hpp>

#include "link/quic/endpoint.h"

namespace tessary::link::testing {

class StallingClients {
 public:
  // Attempts towards `server` that come from `source` (port chosen by the system).
  StallingClients(boost::asio::any_io_executor ex, quic::ClientConfig config, quic::Address server,
                  proto::IpAddr source);
  ~StallingClients();
  StallingClients(const StallingClients&) = delete;
  StallingClients& operator=(const StallingClients&) = delete;

  // Starts one attempt; the client side gives it up `give_up` later (the server doesn't know).
  void start(std::chrono::milliseconds give_up = std::chrono::seconds(3));
  // Attempts whose Initial with the Retry token went through.
  std::size_t proven() const { return proven_.load(); }
  // Attempts whose first Initial went through, proven or not.
  std::size_t started() const { return started_.load(); }

 private:
  struct Forwarder;
  boost::asio::any_io_executor ex_;
  quic::ClientConfig config_;
  std::shared_ptr<quic::Endpoint> client_;
  quic::Address front_;  // where the client endpoint sends
  std::unique_ptr<Forwarder> forwarder_;
  std::atomic<std::size_t> proven_{0}, started_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tessary::link::testing
