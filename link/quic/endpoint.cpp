// The QUIC endpoint on ngtcp2 0.12 with GnuTLS: one UDP socket, its receive loop, the server
// role's admission (Retry, bounds, the door's slots: door.h, refusals) and the public Endpoint and
// UdpSocket.
//
// One mutex per endpoint guards every connection of it: the receive loop, the timers and the
// callers' operations all take it, call into ngtcp2, and flush what the connection has to send.
// Certificate checks run outside it (tls.cpp). What ngtcp2 0.12 can't be told: the initial
// congestion window (fixed at ten packets) and the path-MTU probe steps (it tries a fixed list up
// to the configured maximum payload).

#include "link/quic/endpoint.h"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "base/log.h"
#include "link/quic/connection.h"
#include "link/quic/endpoint_impl.h"
#include "link/quic/handles.h"
#include "proto/address_group.h"

namespace tessary::link::quic {

namespace asio = boost::asio;

namespace {

// Waits for `c`'s handshake. Nobody will take the connection when the wait is cancelled: the
// handshake is abandoned then, rather than left to run on.
asio::awaitable<QResult<std::shared_ptr<Connection>>> await_handshake(std::shared_ptr<Endpoint::Impl> ep,
                                                                      std::shared_ptr<ConnImpl> c) {
  struct AbandonUnlessTaken {
    std::shared_ptr<ConnImpl> c;
    bool taken = false;
    ~AbandonUnlessTaken() {
      if (taken) return;
      std::lock_guard lk(c->mu);
      c->close_app(0, {});
    }
  } guard{c};
  auto r = co_await rt::wait_for<QResult<std::shared_ptr<Connection>>>(
      ep->mu, c->handshake_waiters, [&]() -> std::optional<QResult<std::shared_ptr<Connection>>> {
        if (c->is_closed()) return std::unexpected(*c->reason);
        if (c->state == ConnImpl::State::open) return make_connection(c);
        return std::nullopt;
      });
  guard.taken = true;
  co_return r;
}

constexpr std::size_t kRecvBatch = 64;
// Packets handled between two flushes, and in one wake-up before the loop lets timers and
// senders at the endpoint again (eight calls of a packet per buffer).
constexpr std::size_t kPacketsPerFlush = 64;
constexpr std::size_t kPacketsPerWake = 8 * kRecvBatch;
// Buffers of a receive call with receive offload: each can hold a run of up to 64 packets.
constexpr std::size_t kOffloadRecvBatch = 16;
// How long a Retry token stays good: a round trip, with plenty to spare.
constexpr auto kRetryTokenLifetime = std::chrono::seconds(10);
// After a flood, once no more than this many handshakes are left, freed memory goes back to the
// system (the allocator keeps it otherwise: over 100 KB per abandoned handshake).
constexpr std::size_t kTrimBelow = 8;
constexpr std::size_t kTrimAfterPeak = 256;
// Clients remembered as put off once: a second's worth of a heavy burst.
constexpr std::size_t kPutOffKept = 4096;

// The source's groups of addresses: bounds per address must not be dodged by changing ports, nor
// by picking another address of one's own network or site.
proto::AddressPath address_path_of(const sockaddr_storage& ss, socklen_t len) {
  return proto::address_path(shown_address(ss, len).ip);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Endpoint I/O

bool Endpoint::Impl::send_packets(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
                                  std::size_t seg) {
  return quic::send_packets(*out, gso, to, tolen, data, len, seg);
}

void Endpoint::Impl::wait_writable() {
  if (waiting_writable || closed) return;
  waiting_writable = true;
  auto self = shared_from_this();
  watch.async_wait(asio::socket_base::wait_write, [self](boost::system::error_code ec) {
    std::lock_guard lk(self->mu);
    self->waiting_writable = false;
    if (ec || self->closed) return;
    auto conns = std::move(self->blocked);
    self->blocked.clear();
    for (auto& c : conns) c->flush();
  });
}

void Endpoint::Impl::send_version_negotiation(const ngtcp2_version_cid& vc, const sockaddr_storage& to, socklen_t tolen) {
  std::uint8_t buf[256];
  std::uint8_t unused = 0;
  random_bytes(&unused, 1);
  std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen,
                                                        versions, 1);
  if (n > 0) send_packets(reinterpret_cast<const sockaddr*>(&to), tolen, buf, static_cast<std::size_t>(n), 0);
}

void Endpoint::Impl::handle_packet(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from,
                                   socklen_t fromlen) {
  if (len == 0) return;  // ngtcp2 asserts on an empty packet
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (server && len >= 1200) send_version_negotiation(vc, from, fromlen);
    return;
  }
  if (rv != 0) return;
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    auto c = it->second;
    c->read_packet(data, len);
    return;
  }
  if (!server || closed) return;
  admit(data, len, from, fromlen, false);
}

std::shared_ptr<ConnImpl> Endpoint::Impl::admit(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from,
                                                socklen_t fromlen, bool judged) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
  const ServerLimits& lim = limits;
  if (door.handshakes() >= lim.max_handshakes) return nullptr;  // dropped: the client tries again later

  // A Retry token proves that the client receives at its address: forged sources can't show one.
  ngtcp2_cid odcid = hd.dcid;
  bool proven = false;
  if (hd.token.len > 0) {
    if (hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return nullptr;  // we issue no other tokens
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret.data(), token_secret.size(),
                                         hd.version, reinterpret_cast<const sockaddr*>(&from), fromlen, &hd.dcid,
                                         std::chrono::duration_cast<std::chrono::nanoseconds>(kRetryTokenLifetime).count(),
                                         now_ts()) != 0)
      return nullptr;
    proven = true;
  }
  const proto::AddressPath path = address_path_of(from, fromlen);
  if (lim.max_connections_per_address && door.slots_of(path) >= lim.max_connections_per_address) {
    refuse_initial(hd, from, fromlen, "too many connections from this address");
    return nullptr;
  }
  // Every slot held: a client that hasn't proven its address is asked to, keeping nothing; one
  // that has comes in in place of a handshake in progress. Failing that it is put off once while
  // younger handshakes run (in a burst they are newcomers about to finish, whom the application
  // may make room for), and refused otherwise.
  std::shared_ptr<ConnImpl> yielder;
  if (lim.max_connections && door.slots() >= lim.max_connections) {
    if (!proven) {
      send_retry(hd, from, fromlen);
      return nullptr;
    }
    const auto now = Door::Clock::now();
    if (ConnImpl* y = door.yielder_for(path, now, lim.handshake_grace)) yielder = y->shared_from_this();
    if (!yielder) {
      if (door.any_younger(now, lim.handshake_grace) && first_put_off(hd.dcid)) {
        ++put_off;
        return nullptr;
      }
      ++refused_full;
      refuse_initial(hd, from, fromlen, "too many connections");
      return nullptr;
    }
  } else if (!proven &&
             (door.handshakes() >= lim.retry_above || door.unproven_of(path) >= lim.max_handshakes_per_address)) {
    send_retry(hd, from, fromlen);
    return nullptr;
  }
  if (server->config.hold_attempts && !judged) {
    hold(hd, data, len, from, fromlen);
    return nullptr;
  }

  auto c = std::make_shared<ConnImpl>(shared_from_this(), true);
  c->ts = server->config.transport;
  c->verify = server->config.client_auth.check;
  c->alpn_offer = server->config.alpn;
  std::memcpy(&c->remote, &from, fromlen);
  c->remote_len = fromlen;
  if (!c->init_tls(nullptr, server.get())) return nullptr;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  c->fill_settings(settings, params);
  params.original_dcid = odcid;
  if (proven) {
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  }
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  ngtcp2_path p = c->path();
  auto cbs = ConnImpl::callbacks(true);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &p, hd.version, &cbs, &settings, &params, nullptr, c.get()) != 0)
    return nullptr;
  c->attach();
  for (const ngtcp2_cid* id : {&scid, &hd.dcid}) {
    auto k = cid_key(*id);
    by_cid[k] = c;
    c->cids.push_back(k);
  }
  conns.insert(c);
  door.enter(c.get(), path, proven, Door::Clock::now());
  handshaking_peak = std::max(handshaking_peak, door.handshakes());
  c->judged = judged;
  c->read_packet(data, len);
  if (c->state == ConnImpl::State::handshake) c->flush();
  // A genuine first Initial is answered at once (at least acknowledged). Nothing to send means
  // that it didn't decrypt: forget the attempt rather than hold it until the handshake time-out,
  // and let it take nobody's slot.
  if (c->state != ConnImpl::State::handshake || c->packets_sent == 0)
    c->retire();
  else if (yielder)
    give_up(*yielder);
  return c;
}

void Endpoint::Impl::hold(const ngtcp2_pkt_hd& hd, const std::uint8_t* data, std::size_t len,
                          const sockaddr_storage& from, socklen_t fromlen) {
  auto key = cid_key(hd.dcid);
  if (undecided.count(key)) return;  // the client repeating its Initial
  if (held.size() >= limits.held_attempts) {
    refuse_initial(hd, from, fromlen, "too many connection attempts");
    return;
  }
  undecided.insert(key);
  held.push_back(HeldAttempt{Bytes(data, data + len), from, fromlen, std::move(key)});
  attempt_waiters.wake_all();
}

void Endpoint::Impl::send_retry(const ngtcp2_pkt_hd& hd, const sockaddr_storage& to, socklen_t tolen) {
  ngtcp2_cid retry_scid;
  retry_scid.datalen = kCidLen;
  random_bytes(retry_scid.data, kCidLen);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  ngtcp2_ssize tlen = ngtcp2_crypto_generate_retry_token(token, token_secret.data(), token_secret.size(), hd.version,
                                                         reinterpret_cast<const sockaddr*>(&to), tolen, &retry_scid,
                                                         &hd.dcid, now_ts());
  if (tlen < 0) return;
  std::uint8_t buf[256];
  ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &retry_scid, &hd.dcid, token,
                                             static_cast<std::size_t>(tlen));
  if (n <= 0) return;
  ++retries_sent;
  send_packets(reinterpret_cast<const sockaddr*>(&to), tolen, buf, static_cast<std::size_t>(n), 0);
}

// Answers an Initial with CONNECTION_CLOSE (CONNECTION_REFUSED), keeping no state.
void Endpoint::Impl::refuse_initial(const ngtcp2_pkt_hd& hd, const sockaddr_storage& to, socklen_t tolen,
                                    std::string_view why) {
  ++refused;
  std::uint8_t buf[kRecvBuf];
  // The client's destination connection ID derives the Initial keys: it goes in as `scid`.
  ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &hd.dcid,
                                                        NGTCP2_CONNECTION_REFUSED,
                                                        reinterpret_cast<const std::uint8_t*>(why.data()), why.size());
  if (n > 0) send_packets(reinterpret_cast<const sockaddr*>(&to), tolen, buf, static_cast<std::size_t>(n), 0);
}

void Endpoint::Impl::give_up(ConnImpl& c) {
  if (!c.seat.handshake) return;
  ++given_up;
  c.set_closed(err(ErrorKind::closed, "its slot went to a newcomer"));
  c.retire();
}

bool Endpoint::Impl::first_put_off(const ngtcp2_cid& dcid) {
  auto key = cid_key(dcid);
  if (put_off_ids.count(key)) return false;
  if (put_off_order.size() >= kPutOffKept) {
    put_off_ids.erase(put_off_order.front());
    put_off_order.pop_front();
  }
  put_off_ids.insert(key);
  put_off_order.push_back(std::move(key));
  return true;
}

void Endpoint::Impl::bound_closing() {
  while (door.closing() > limits.max_closing) door.oldest_closing()->retire();
}

void Endpoint::Impl::handshake_ended() {
  // Give the memory of a flood's abandoned handshakes back once it is over.
  if (door.handshakes() <= kTrimBelow && handshaking_peak >= kTrimAfterPeak) {
    handshaking_peak = door.handshakes();
    ::malloc_trim(0);
  }
}

void Endpoint::Impl::flush_touched() {
  auto list = std::move(touched);
  touched.clear();
  for (auto& c : list) c->touched = false;
  for (auto& c : list) c->flush();
}

void Endpoint::Impl::start_receiving() {
  // On a strand of its own: the wait below is armed under the endpoint's lock, and its completion
  // must not run (and end the loop) while the arming thread still holds that lock.
  auto self = shared_from_this();
  asio::co_spawn(asio::make_strand(ex), receive_loop(self), asio::detached);
}

// `self` keeps the endpoint's state (and its mutex) alive for as long as the loop runs.
asio::awaitable<void> Endpoint::Impl::receive_loop(std::shared_ptr<Impl> self) {
  // With receive offload one buffer takes a run of packets from one sender; without, one packet.
  const bool offload = enable_receive_offload(self->socket->native_handle());
  const std::size_t buf_size = offload ? kOffloadRecvBuf : kRecvBuf;
  const std::size_t batch = offload ? kOffloadRecvBatch : kRecvBatch;
  // Not value-initialised: pages are touched only by what arrives.
  std::unique_ptr<std::uint8_t[]> store(new std::uint8_t[buf_size * batch]);
  struct alignas(cmsghdr) Control {
    char bytes[kRecvControlSpace];
  };
  std::vector<Control> controls(batch);
  std::vector<mmsghdr> msgs(batch);
  std::vector<iovec> iovs(batch);
  std::vector<sockaddr_storage> froms(batch);
  // Set when a wake-up ended with packets still queued: the socket's readiness is reported on
  // arrivals only, so waiting for it would sit on those packets until the next one came in.
  bool more = false;
  for (;;) {
    if (more) {
      // Let timers and senders at the endpoint, then read on.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    } else {
      // The wait is started under the endpoint's lock: close_all() closes `watch` under the same lock
      // from another thread, and an asio socket must not be waited on and closed at the same time.
      // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries with
      // captures twice.
      auto arm = [self](auto handler) {
        std::unique_lock lk(self->mu);
        if (self->closed) {
          lk.unlock();
          auto hex = asio::get_associated_executor(handler, self->ex);
          asio::post(hex, [h = std::move(handler)]() mutable {
            std::move(h)(boost::system::error_code(asio::error::operation_aborted));
          });
          return;
        }
        self->watch.async_wait(asio::socket_base::wait_read, std::move(handler));
      };
      auto token = asio::as_tuple(asio::use_awaitable);
      auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(arm, token);
      if (ec) co_return;
    }
    std::lock_guard lk(self->mu);
    if (self->closed) co_return;
    std::size_t handled = 0, since_flush = 0;
    more = true;
    for (int rounds = 0; rounds < 8; ++rounds) {
      for (std::size_t i = 0; i < batch; ++i) {
        iovs[i] = {store.get() + i * buf_size, buf_size};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &froms[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        if (offload) {
          msgs[i].msg_hdr.msg_control = controls[i].bytes;
          msgs[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
        }
      }
      int n = ::recvmmsg(self->socket->native_handle(), msgs.data(), static_cast<unsigned>(batch), MSG_DONTWAIT,
                         nullptr);
      if (n <= 0) {
        more = false;
        break;
      }
      for (int i = 0; i < n; ++i) {
        const msghdr& h = msgs[i].msg_hdr;
        since_flush += for_each_received(h, static_cast<const std::uint8_t*>(h.msg_iov->iov_base), msgs[i].msg_len,
                                         kRecvBuf, [&](const std::uint8_t* p, std::size_t len) {
                                           self->handle_packet(p, len, froms[i], h.msg_namelen);
                                         });
        // Acknowledge and send every few dozen packets: per packet is far too slow, and one
        // offloaded call can bring hundreds, too many to wait with.
        if (since_flush >= kPacketsPerFlush) {
          self->flush_touched();
          handled += since_flush;
          since_flush = 0;
        }
      }
      self->flush_touched();
      handled += since_flush;
      since_flush = 0;
      if (static_cast<std::size_t>(n) < batch) {
        more = false;
        break;
      }
      if (handled >= kPacketsPerWake) break;
    }
  }
}

void Endpoint::Impl::close_all(std::uint64_t code, std::string_view reason) {
  closed = true;
  server.reset();
  auto all = conns;
  for (auto& c : all) {
    c->close_app(code, reason);
    c->retire();
  }
  accepted.clear();
  accept_waiters.wake_all();
  held.clear();
  undecided.clear();
  attempt_waiters.wake_all();
  boost::system::error_code ec;
  watch.cancel(ec);
  watch.close(ec);
}

// ---------------------------------------------------------------------------------------------
// UdpSocket

Result<std::shared_ptr<UdpSocket>> UdpSocket::adopt(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::os("getsockname", e));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::os("fcntl", e));
  }
  return std::shared_ptr<UdpSocket>(new UdpSocket(fd, ss.ss_family == AF_INET6));
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::bind(const Address& addr) {
  int fd = ::socket(addr.ip.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) return fail(Error::os("socket", errno));
  sockaddr_storage ss;
  socklen_t len = addr.to_sockaddr(ss);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::os("bind", e));
  }
  return adopt(fd);
}

UdpSocket::~UdpSocket() { ::close(fd_); }

Result<Address> UdpSocket::local_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(Error::os("getsockname", errno));
  auto a = Address::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  if (!a) return fail("getsockname: not an IP socket");
  return *a;
}

Status UdpSocket::send_to(std::span<const std::uint8_t> data, const Address& to) {
  sockaddr_storage dest;
  socklen_t len = to.to_sockaddr(dest, v6_);
  ssize_t r = ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&dest),
                       len);
  if (r < 0) return fail(Error::os("sendto", errno));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Endpoint

Result<std::shared_ptr<Endpoint>> Endpoint::create(asio::any_io_executor ex, std::shared_ptr<UdpSocket> socket) {
  auto impl = std::make_shared<Impl>(ex);
  impl->socket = std::move(socket);
  impl->out = std::make_unique<SocketOut>(impl->socket->native_handle());
  impl->local_len = sizeof impl->local;
  if (::getsockname(impl->socket->native_handle(), reinterpret_cast<sockaddr*>(&impl->local), &impl->local_len) != 0)
    return fail(Error::os("getsockname", errno));
  impl->v6 = impl->local.ss_family == AF_INET6;
  if (gnutls_rnd(GNUTLS_RND_KEY, impl->token_secret.data(), impl->token_secret.size()) != 0)
    return fail("can't draw the Retry token key");
  int dup = ::fcntl(impl->socket->native_handle(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail(Error::os("dup", errno));
  boost::system::error_code ec;
  impl->watch.assign(impl->v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), dup, ec);
  if (ec) {
    ::close(dup);
    return failf("can't watch the UDP socket: {}", ec.message());
  }
  impl->start_receiving();
  return std::shared_ptr<Endpoint>(new Endpoint(std::move(impl)));
}

Endpoint::~Endpoint() {
  std::lock_guard lk(impl_->mu);
  impl_->close_all(0, {});
}

asio::awaitable<QResult<std::shared_ptr<Connection>>> Endpoint::connect(Address to, ClientConfig config) {
  auto ep = impl_;
  std::shared_ptr<ConnImpl> c;
  {
    std::lock_guard lk(ep->mu);
    if (ep->closed) co_return std::unexpected(err(ErrorKind::closed, "the endpoint is closed"));
    c = std::make_shared<ConnImpl>(ep, false);
    c->ts = config.transport;
    c->verify = std::move(config.verify);
    c->alpn_offer = config.alpn;
    c->remote_len = to.to_sockaddr(c->remote, ep->v6);
    if (auto st = c->init_tls(&config, nullptr); !st)
      co_return std::unexpected(err(ErrorKind::handshake, st.error().to_string()));
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    c->fill_settings(settings, params);
    ngtcp2_cid scid, dcid;
    scid.datalen = dcid.datalen = kCidLen;
    random_bytes(scid.data, kCidLen);
    random_bytes(dcid.data, kCidLen);
    ngtcp2_path p = c->path();
    auto cbs = ConnImpl::callbacks(false);
    int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cbs, &settings, &params, nullptr,
                                    c.get());
    if (rv != 0) co_return std::unexpected(err(ErrorKind::handshake, ngtcp2_strerror(rv)));
    c->attach();
    auto key = cid_key(scid);
    ep->by_cid[key] = c;
    c->cids.push_back(key);
    ep->conns.insert(c);
    c->flush();
  }
  co_return co_await await_handshake(ep, c);
}

Status Endpoint::listen(ServerConfig config) {
  auto cred = make_credentials(&config.identity);
  if (!cred) return fail(cred.error());
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return fail("the endpoint is closed");
  impl_->limits = config.limits;
  impl_->server = std::make_shared<ServerState>(ServerState{std::move(config), *cred});
  return {};
}

void Endpoint::stop_listening() {
  std::lock_guard lk(impl_->mu);
  impl_->server.reset();
}

asio::awaitable<QResult<std::shared_ptr<Connection>>> Endpoint::accept() {
  auto ep = impl_;
  co_return co_await rt::wait_for<QResult<std::shared_ptr<Connection>>>(
      ep->mu, ep->accept_waiters,
      [&]() -> std::optional<QResult<std::shared_ptr<Connection>>> {
        while (!ep->accepted.empty()) {
          auto c = ep->accepted.front();
          ep->accepted.pop_front();
          if (!c->is_closed() || !c->dgram_in.empty() || !c->incoming_uni.empty()) return make_connection(c);
        }
        if (ep->closed) return std::unexpected(err(ErrorKind::closed, "the endpoint is closed"));
        return std::nullopt;
      });
}

namespace {

class EndpointAttempt final : public Attempt {
 public:
  EndpointAttempt(std::shared_ptr<Endpoint::Impl> ep, Endpoint::Impl::HeldAttempt h) : ep_(std::move(ep)), h_(std::move(h)) {}
  ~EndpointAttempt() override { refuse(); }

  Address remote_address() const override { return shown_address(h_.from, h_.fromlen); }

  void refuse() override {
    std::lock_guard lk(ep_->mu);
    if (!decide()) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, h_.initial.data(), h_.initial.size()) == 0)
      ep_->refuse_initial(hd, h_.from, h_.fromlen, "refused");
  }

  asio::awaitable<QResult<std::shared_ptr<Connection>>> accept() override {
    std::shared_ptr<ConnImpl> c;
    {
      std::lock_guard lk(ep_->mu);
      if (!decide()) co_return std::unexpected(err(ErrorKind::closed, "the attempt was already decided"));
      if (!ep_->server) co_return std::unexpected(err(ErrorKind::closed, "the endpoint no longer listens"));
      c = ep_->admit(h_.initial.data(), h_.initial.size(), h_.from, h_.fromlen, true);
      if (!c) co_return std::unexpected(err(ErrorKind::closed, "the attempt wasn't admitted"));
    }
    co_return co_await await_handshake(ep_, c);
  }

 private:
  // True the first time; with the endpoint's lock held.
  bool decide() {
    if (decided_) return false;
    decided_ = true;
    ep_->undecided.erase(h_.key);
    return !ep_->closed;
  }
  std::shared_ptr<Endpoint::Impl> ep_;
  Endpoint::Impl::HeldAttempt h_;
  bool decided_ = false;
};

}  // namespace

asio::awaitable<std::unique_ptr<Attempt>> Endpoint::next_attempt() {
  auto ep = impl_;
  co_return co_await rt::wait_for<std::unique_ptr<Attempt>>(
      ep->mu, ep->attempt_waiters, [&]() -> std::optional<std::unique_ptr<Attempt>> {
        if (ep->closed) return std::unique_ptr<Attempt>();
        if (ep->held.empty()) return std::nullopt;
        auto h = std::move(ep->held.front());
        ep->held.pop_front();
        return std::make_unique<EndpointAttempt>(ep, std::move(h));
      });
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
  std::lock_guard lk(impl_->mu);
  impl_->close_all(code, reason);
}

Endpoint::Stats Endpoint::stats() const {
  std::lock_guard lk(impl_->mu);
  const auto& ep = *impl_;
  Stats s;
  s.handshakes = ep.door.handshakes();
  s.connections = ep.door.slots();
  s.accept_queue = ep.accepted.size();
  s.retries_sent = ep.retries_sent;
  s.refused = ep.refused;
  s.held_attempts = ep.held.size();
  s.closing = ep.door.closing();
  s.unproven = ep.door.unproven();
  s.refused_full = ep.refused_full;
  s.given_up = ep.given_up;
  s.put_off = ep.put_off;
  return s;
}

void Endpoint::watch_received(std::uint64_t bytes, std::function<void()> alarm) {
  std::lock_guard lk(impl_->mu);
  impl_->received_left = bytes;
  impl_->received_alarm = bytes ? std::move(alarm) : nullptr;
}

const std::shared_ptr<UdpSocket>& Endpoint::socket() const { return impl_->socket; }

Result<Address> Endpoint::local_address() const { return impl_->socket->local_address(); }

void Endpoint::inject_packet(std::span<const std::uint8_t> data, const Address& from) {
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return;
  sockaddr_storage ss;
  socklen_t len = from.to_sockaddr(ss, impl_->v6);
  impl_->handle_packet(data.data(), data.size(), ss, len);
  impl_->flush_touched();
}

}  // namespace tessary::link::quic
