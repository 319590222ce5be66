#pragma once
// The real QUIC endpoint: client and server connections at the same time over one UDP socket that
// the program owns and may also send its own datagrams on (hole punching).

#include <functional>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>

#include "link/quic/quic.h"

namespace tessary::link::quic {

// A bound UDP socket shared by an endpoint and the program's own sends. It closes when the
// endpoint and every other holder have let go of it.
class UdpSocket {
 public:
  // Takes ownership of a bound datagram socket (IPv4 or IPv6, dual-stack or not); it is made
  // non-blocking and close-on-exec here. On failure the descriptor is closed.
  static Result<std::shared_ptr<UdpSocket>> adopt(int fd);
  // A socket bound to `addr` (port 0: any free port), for tests and tools.
  static Result<std::shared_ptr<UdpSocket>> bind(const Address& addr);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int native_handle() const { return fd_; }
  Result<Address> local_address() const;
  // Sends one datagram now, without waiting: a full socket buffer is an error (EAGAIN).
  // IPv4 destinations on an IPv6 socket are sent as IPv4-mapped addresses.
  Status send_to(std::span<const std::uint8_t> data, const Address& to);

 private:
  explicit UdpSocket(int fd, bool v6) : fd_(fd), v6_(v6) {}
  int fd_;
  bool v6_;
};

class Endpoint : public AttemptSource {
 public:
  // An endpoint running on `ex` over `socket`. Without listen() it only makes connections. An error
  // gives the cause alone; callers say what they were doing.
  static Result<std::shared_ptr<Endpoint>> create(boost::asio::any_io_executor ex,
                                                  std::shared_ptr<UdpSocket> socket);
  ~Endpoint() override;  // closes every connection (code 0) and stops reading the socket

  // Connects to `to` and waits for the handshake to finish (or fail).
  Awaitable<QResult<std::shared_ptr<Connection>>> connect(Address to, ClientConfig config);
  // Starts (or replaces the configuration of) the server role; connections already accepted keep
  // theirs. Errors: the identity can't be loaded.
  Status listen(ServerConfig config);
  // Stops accepting new connections; established ones go on.
  void stop_listening();
  // The next incoming connection whose handshake finished.
  Awaitable<QResult<std::shared_ptr<Connection>>> accept();
  // The next attempt held for judging (ServerConfig::hold_attempts).
  Awaitable<std::unique_ptr<Attempt>> next_attempt() override;

  // Closes every connection with `code`/`reason` and stops; later operations fail with closed.
  void close(std::uint64_t code = 0, std::string_view reason = {});

  // What the server role holds now, for bounds and their tests.
  struct Stats {
    std::size_t handshakes = 0;        // server handshakes in progress
    std::size_t connections = 0;       // slots held: server handshakes in progress and open connections
    std::size_t accept_queue = 0;      // finished handshakes waiting for accept()
    std::size_t retries_sent = 0;      // Retry packets sent since creation
    std::size_t refused = 0;           // connection attempts refused since creation
    std::size_t held_attempts = 0;     // attempts waiting for next_attempt()
    // Server connections already closed, kept until they retire (a few probe time-outs later, or
    // sooner past ServerLimits::max_closing); not in `connections`.
    std::size_t closing = 0;
    std::size_t unproven = 0;      // of `handshakes`, those whose client hasn't proven its address
    std::size_t refused_full = 0;  // of `refused`, those refused because every slot was held
    std::size_t given_up = 0;      // handshakes dropped since creation, their slots given to newcomers
    // Clients that had proven their address put off since creation (their Initial dropped, once),
    // every slot held and the handshakes that might have given one up too young: they come back.
    std::size_t put_off = 0;
  };
  Stats stats() const;

  // Calls `alarm` once the streams of this endpoint's connections have received `bytes` more,
  // counted from this call; a later call re-arms it and `bytes` 0 disarms it. The alarm runs on
  // the receiving thread with the endpoint locked: it may only post work elsewhere.
  void watch_received(std::uint64_t bytes, std::function<void()> alarm);

  const std::shared_ptr<UdpSocket>& socket() const;
  Result<Address> local_address() const;

  // Feeds one received datagram as though it came from `from` (the fuzz target's entry point).
  void inject_packet(std::span<const std::uint8_t> data, const Address& from);

  struct Impl;

 private:
  explicit Endpoint(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessary::link::quic
