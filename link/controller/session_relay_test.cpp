// A session from the console's calls to a scripted host through a real tessary-relay on
// loopback: the connect reply, the host's messages and video as the console sees them, the
// console's input at the host, the session's end as the host decides it, the saved key's
// return, and a host that is offline and then comes back.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/rt/runtime.h"
#include "base/rt/test_util.h"
#include "link/console/calls.h"
#include "link/console/recording_tx.h"
#include "link/controller/server_link.h"
#include "link/secure/crypto.h"
#include "link/secure/handshake.h"
#include "link/secure/test_controller.h"
#include "link/secure/test_relay_lanes.h"
#include "link/session/lanes.h"
#include "link/transport/stream_io.h"
#include "link/trust/trust.h"
#include "proto/frame_io.h"
#include "tests/relay/io.h"
#include "tests/relay/relay_client.h"
#include "tests/relay/relay_process.h"

namespace tessary::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::ControllerMsg;
using proto::HostMsg;
using proto::Problem;
using proto::ProblemKind;
using rt::testing::eventually;
using tessary::testing::Client;
using tessary::testing::Io;
using tessary::testing::RelayProcess;
using ReplyResult = std::variant<ReplyValue, Problem>;
using testing::next_control;
using testing::RelayLanes;

// The host's half, scripted: the handshake, then whatever the test sends and reads.
struct ScriptedHost {
  Client relay;
  testing::FakeGate gate;
  std::uint32_t code = 0;
  std::uint64_t session = 0;
  // Filled by accept(). The send and read methods below dereference hs and control_opener
  // unchecked, so a successful accept() has to come first. Another accept() on the same host
  // replaces session, hs and control_opener, which lets one test take two sessions in a row.
  std::optional<HostHandshakeResult> hs;
  std::optional<FrameSealer> video_sealer;
  std::unique_ptr<quic::SendStream> video;
  std::optional<FrameOpener> control_opener;

  // Plays the host up to the controller's confirmation: takes the relay's next message as the
  // incoming session, runs the handshake on its init and the gate, then checks that the first
  // frame on the controller's control lane opens under the new keys. A relay message of another
  // kind makes std::get throw, and the exception comes out of the caller's future.
  asio::awaitable<Status> accept() {
    auto incoming = co_await relay.next();
    if (!incoming) co_return fail("no incoming session");
    auto in = std::get<proto::ServerMsg::Incoming>(incoming->v);
    session = in.session_id;
    RelayLanes lanes;
    lanes.conn = &relay.conn();
    lanes.session = session;
    auto r = co_await host_handshake(lanes, gate, session, in.init, code);
    if (!r) co_return fail(r.error());
    hs.emplace(std::move(*r));
    // The handshake can return without the controller's control lane. Everything the host reads
    // afterwards comes from that lane, so it is waited for here.
    if (!hs->peer_control) {
      auto lane = co_await next_control(relay.conn(), session);
      if (!lane) co_return fail(lane.error());
      hs->peer_control = std::move(*lane);
    }
    // Made before the confirmation is read, because that frame is already sealed. The same opener
    // goes on to open the frames in next_msg().
    control_opener.emplace(hs->outcome.keys.control.recv, hs->outcome.keys.control.mode);
    auto confirm = co_await read_handshake_msg(*hs->peer_control, 5s);
    if (!confirm || !open_session_frame(*control_opener, *confirm)) co_return fail("no confirmation");
    co_return Status{};
  }
  asio::awaitable<Status> send(HostMsg m) {
    auto f = proto::encode_frame(m);
    // A copy, because seal_frame() works in place on the buffer that is then written.
    proto::Bytes frame = *f.frame;
    if (auto st = seal_frame(hs->outcome.control_sealer, frame); !st) co_return fail(st.error());
    co_return co_await hs->control->write(frame) ? Status{} : fail("write");
  }
  // Sends one record with its length in front, sealed as a whole. The first call opens the video
  // lane and makes its sealer from the send key; both are kept, so later records follow on the
  // same stream in the order of the calls.
  asio::awaitable<Status> send_video(proto::Bytes record) {
    if (!video) {
      auto lane = co_await open_lane(relay.conn(), session, LaneKind::Video);
      if (!lane) co_return fail(lane.error());
      video = std::move(*lane);
      video_sealer.emplace(hs->outcome.keys.video.send);
    }
    auto sealed = encode_sealed_frame(length_prefixed(record), *video_sealer);
    if (!sealed) co_return fail(sealed.error());
    co_return co_await video->write(*sealed) ? Status{} : fail("write");
  }
  // The controller's next control message.
  asio::awaitable<std::optional<ControllerMsg>> next_msg() {
    // A failed read and an empty result both give nullopt, as do a frame that won't open and a
    // body that won't decode. A test can tell that no message came, but not why.
    auto f = co_await read_frame(*hs->peer_control, 65536);
    if (!f || !*f) co_return std::nullopt;
    auto body = std::move(**f);
    if (!open_session_frame(*control_opener, body)) co_return std::nullopt;
    auto m = proto::decode_controller_msg(body);
    if (!m) co_return std::nullopt;
    co_return std::move(*m);
  }
};

// A console with its own runtime, joined to the relay through the real controller core. What the
// core tells the console is recorded in tx, and the tests poll that record from their own thread.
struct SessionConsole {
  // Declared first, so it is destroyed last: the core, the connect tasks and the server link all
  // run on its executor.
  rt::Runtime runtime;
  std::shared_ptr<testing::RecordingConsole> tx = std::make_shared<testing::RecordingConsole>();
  ConsoleContext ctx;
  explicit SessionConsole(RelaySettings relay, EngineTimers timers = {}) {
    ControllerIdentity id;
    // A fresh random key gives each console an identity of its own.
    crypto::random_bytes(id.key.span());
    id.name = "tech";
    id.os = "Debian 12";
    auto core = std::make_shared<ControllerCore>(runtime.executor(), std::move(relay), id, make_console_hooks(tx), timers);
    ctx.controller = std::make_shared<ControllerHandle>(core);
    ctx.console = tx;
    ctx.connect_tasks = std::make_shared<rt::TaskSet>(runtime.executor());
    // Started once ctx is filled in; connected() turns true when the link reports its state
    // through these hooks.
    start_server_link(*ctx.controller, make_console_hooks(tx).on_server_state_hook);
  }
  // Shuts down in order while the runtime is still alive. Connect jobs hold the controller handle
  // too, so they are aborted before this reference to it is dropped.
  ~SessionConsole() {
    ctx.connect_tasks->abort_all();
    ctx.controller.reset();
  }
  // Searches the record for the first reply under this id, and gives nullopt while there is none.
  // Because the first match wins, each request to one console needs an id of its own.
  std::optional<ReplyResult> reply(std::uint32_t id) {
    for (const auto& m : tx->msgs())
      if (auto* r = std::get_if<ConsoleMsg::Reply>(&m.v); r && r->id == id) return r->result;
    return std::nullopt;
  }
  // Looks through the whole record rather than at the present state, so one connected report is
  // enough even if the link drops later.
  bool connected() {
    for (const auto& m : tx->msgs())
      if (auto* s = std::get_if<ConsoleMsg::Server>(&m.v); s && s->state == proto::ServerState::connected()) return true;
    return false;
  }
};

// Registers a new host without a saved code and waits for the relay's answer. If none comes, the
// code stays 0, which is why the tests check it before going on.
ScriptedHost registered_host(Io& io, RelayProcess& relay) {
  Client c = tessary::testing::connect_client(
      io, relay, Role::Host, "PC-07", proto::encode_client_msg({proto::ClientMsg::Register{std::nullopt, true, false}}));
  std::uint32_t code = 0;
  if (auto reg = io.run(c.next())) code = std::get<proto::ServerMsg::Registered>(reg->v).code;
  return ScriptedHost{std::move(c), {}, code};  // made in place: the gate doesn't move
}

// The console's connect call while the host accepts; the reply, or a failure of the host's half.
ReplyResult connect_to(Io& io, ScriptedHost& host, SessionConsole& console, std::uint32_t id, Call::Connect c) {
  // The host's half has to be running before the console asks, since the connect can't complete
  // without its handshake. It runs on its own strand while this thread waits, first for the host
  // and then for the console's reply.
  auto accepted = asio::co_spawn(asio::make_strand(io.ex()), host.accept(), asio::use_future);
  run_console_request(console.ctx, Request{id, Call{std::move(c)}});
  if (accepted.wait_for(20s) != std::future_status::ready) return Problem::failed("the host saw no session");
  if (auto st = accepted.get(); !st) return Problem::failed(st.error().to_string());
  if (!eventually([&] { return console.reply(id).has_value(); })) return Problem::failed("no reply");
  return *console.reply(id);
}

// Builds a record of 24 header bytes and a patterned payload. Numbers are little-endian: seq 1
// becomes 1, 0, 0, 0, and the width 640 is 0x0280, so 0x80 comes before 2.
proto::Bytes video_record(std::uint32_t seq, bool key, std::size_t payload) {
  proto::Bytes r(24 + payload, 0);
  r[0] = 1;
  r[1] = key ? 1 : 0;
  r[3] = 24;
  for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
  r[8] = 0x80, r[9] = 2;   // 640
  r[10] = 0xE0, r[11] = 1;  // 480
  // The pattern depends on seq, so two records can't pass for each other: seq 1 starts 1, 8, 15
  // and seq 2 starts 2, 9, 16, wrapping at 256.
  for (std::size_t i = 0; i < payload; ++i) r[24 + i] = static_cast<std::uint8_t>(i * 7 + seq);
  return r;
}

TEST(ControllerSession, PairingThenMessagesVideoInputAndTheHostsGoodbye) {
  RelayProcess relay;
  Io io(4);
  ScriptedHost host = registered_host(io, relay);
  ASSERT_NE(host.code, 0u);
  // Under this policy the first connect has to bring a pairing code, and the second has to get in
  // by the saved key alone.
  host.gate.policy = AccessPolicy::Pairing;

  // The console trusts the relay by the fingerprint of the certificate this relay process runs
  // with.
  SessionConsole console({relay.address(), "tech", "Debian 12", CertTrust::fixed_to(relay.fingerprint())});
  ASSERT_TRUE(eventually([&] { return console.connected(); }));

  auto accepted = asio::co_spawn(asio::make_strand(io.ex()), host.accept(), asio::use_future);
  Call::Connect c;
  // Written in two groups with a dash, as a person might type it: 7042 becomes "007-042". The
  // reply is expected to show the same code with a space instead.
  c.code = fmt::format("{:03}-{:03}", host.code / 1000, host.code % 1000);
  // The channel ties the session to its output: the media and events below are looked up under 5.
  c.ch = 5;
  // The spaces around and inside the code mustn't matter; the host is expected to report
  // Admission::Paired all the same.
  c.pairing = " 123 456 ";
  run_console_request(console.ctx, Request{1, Call{c}});
  ASSERT_EQ(accepted.wait_for(20s), std::future_status::ready);
  auto st = accepted.get();
  ASSERT_TRUE(st) << st.error().to_string();
  ASSERT_TRUE(eventually([&] { return console.reply(1).has_value(); }));
  auto r = *console.reply(1);
  ASSERT_TRUE(std::holds_alternative<ReplyValue>(r)) << std::get<Problem>(r).to_string();
  auto ok = std::get<ConnectOk>(std::get<ReplyValue>(r));
  EXPECT_EQ(ok.sid, 1u);
  EXPECT_EQ(ok.code, fmt::format("{:03} {:03}", host.code / 1000, host.code % 1000));
  EXPECT_EQ(ok.host_name, "PC-07");
  EXPECT_EQ(ok.host_key, fingerprint_hex(host.gate.public_key()));
  // Both ends work out the safety value for themselves, so equal values show that they agree on
  // the handshake.
  EXPECT_EQ(ok.safety, host.hs->outcome.safety);
  EXPECT_EQ(host.hs->outcome.admission, Admission::Paired);

  // The host's messages and video reach the console; the console's input reaches the host.
  proto::HostHello hello;
  hello.hostname = "PC-07";
  hello.codecs = {proto::Codec::H264, proto::Codec(9)};
  hello.platform = proto::HostPlatform(8);
  // AwaitingApproval goes out before Hello, and the checks on events[0] and events[1] rely on that
  // order.
  ASSERT_TRUE(io.run(host.send(HostMsg::AwaitingApproval{})));
  ASSERT_TRUE(io.run(host.send(HostMsg::Hello{hello})));
  // With its header the second record is 65560 bytes, just over 64 KiB, so a large record has to
  // arrive whole as well.
  std::vector<proto::Bytes> records{video_record(1, true, 4096), video_record(2, false, 65536)};
  for (const auto& rec : records) ASSERT_TRUE(io.run(host.send_video(rec)));
  // The lambda runs only if the wait fails. It lists the variant index of each event on the
  // channel, and the reason beside a Closed, to show whether the session ended before the video
  // came.
  ASSERT_TRUE(eventually([&] { return console.tx->media().size() >= 2; })) << [&] {
    std::string out = "media " + std::to_string(console.tx->media().size()) + ", events:";
    for (const auto& e : console.tx->events(5)) {
      out += " " + std::to_string(e.v.index());
      if (auto* c = e.get<SessionEvent::Closed>()) out += "(" + c->reason.to_string() + ")";
    }
    return out;
  }();
  auto media = console.tx->media();
  EXPECT_EQ(media[0].ch, 5u);
  EXPECT_EQ(media[0].record, records[0]);
  EXPECT_EQ(media[1].record, records[1]);
  // Statistics come and go in between; the host's messages keep their order.
  std::vector<SessionEvent> events;
  for (auto& e : console.tx->events(5))
    if (!e.get<SessionEvent::Stats>()) events.push_back(e);
  ASSERT_GE(events.size(), 2u);
  EXPECT_TRUE(events[0].get<SessionEvent::AwaitingApproval>());
  auto* h = events[1].get<SessionEvent::Hello>();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->hello.codecs, std::vector<proto::Codec>{proto::Codec::H264});  // unknown codecs left out
  EXPECT_EQ(h->hello.platform, proto::HostPlatform(proto::HostPlatform::Linux));
  EXPECT_TRUE(h->files);

  // Both commands name session 1, the sid from the reply. The host reads them one after the other
  // and expects the input first and the keyframe request second.
  run_console_request(console.ctx, Request{2, Command{1, Command::Input{{proto::InputEvent::Key{"KeyA", true}}}}});
  run_console_request(console.ctx, Request{3, Command{1, Command::Keyframe{}}});
  auto m1 = io.run(host.next_msg());
  auto m2 = io.run(host.next_msg());
  ASSERT_TRUE(m1 && m2);
  const std::vector<proto::InputEvent> key_a{proto::InputEvent::Key{"KeyA", true}};
  EXPECT_EQ(std::get<ControllerMsg::Input>(m1->v).events, key_a);
  EXPECT_EQ(*m2, ControllerMsg(ControllerMsg::RequestKeyframe{2}));

  // The host's user declines: the session ends, and says retrying won't help.
  ASSERT_TRUE(io.run(host.send(HostMsg::Bye{proto::ByeReason::Declined})));
  // Waits for Closed to be the last event, so nothing may follow it on this channel.
  ASSERT_TRUE(eventually([&] {
    auto ev = console.tx->events(5);
    return !ev.empty() && ev.back().get<SessionEvent::Closed>();
  }));
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*console.tx->events(5).back().get<SessionEvent::Closed>(),
            (SessionEvent::Closed{Problem::of(ProblemKind::Declined), false}));
  // The session leaves the table after the console has heard of its end, so this is a wait of its
  // own. The acknowledgement below can be refused with NoSession only once the entry is gone.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(console.ctx.controller->core->table_mu);
    return console.ctx.controller->core->sessions.empty();
  }));
  EXPECT_EQ(on_video_ack(*console.ctx.controller->core, 1, 1).error().kind(), ProblemKind::NoSession);

  // The host's key, saved from the pairing, lets the next connect in without a pairing code.
  Call::Connect known;
  known.code = c.code;
  known.ch = 6;
  known.host_key = ok.host_key;
  // Id 4 is new to this console, as reply() would otherwise find an older answer. The same
  // scripted host accepts again, and the new session gets sid 2 although the table is empty.
  auto r2 = connect_to(io, host, console, 4, known);
  ASSERT_TRUE(std::holds_alternative<ReplyValue>(r2)) << std::get<Problem>(r2).to_string();
  EXPECT_EQ(std::get<ConnectOk>(std::get<ReplyValue>(r2)).sid, 2u);
  EXPECT_EQ(host.hs->outcome.admission, Admission::Known);
}

TEST(ControllerSession, SilentHostIsUnresponsive) {
  RelayProcess relay;
  Io io(4);
  ScriptedHost host = registered_host(io, relay);
  ASSERT_NE(host.code, 0u);
  // Shortened so that the silence limit, 600 ms here, runs out while the test is polling.
  EngineTimers timers;
  timers.stats = 100ms;
  timers.silent = 600ms;
  SessionConsole console({relay.address(), "tech", "Debian 12", CertTrust::fixed_to(relay.fingerprint())}, timers);
  ASSERT_TRUE(eventually([&] { return console.connected(); }));
  Call::Connect c;
  c.code = std::to_string(host.code);
  c.ch = 2;
  auto r = connect_to(io, host, console, 1, c);
  ASSERT_TRUE(std::holds_alternative<ReplyValue>(r)) << std::get<Problem>(r).to_string();
  // The host says nothing after the handshake.
  ASSERT_TRUE(eventually([&] {
    auto ev = console.tx->events(2);
    return !ev.empty() && ev.back().get<SessionEvent::Closed>();
  }));
  // Compares the kind alone, leaving the rest of the problem open.
  EXPECT_EQ(console.tx->events(2).back().get<SessionEvent::Closed>()->reason.kind(), ProblemKind::HostUnresponsive);
  // The console hears of the end before the session leaves the table.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(console.ctx.controller->core->table_mu);
    return console.ctx.controller->core->sessions.empty();
  }));
}

// Two refusals against one host: a pairing code it doesn't accept, and a saved key that isn't the
// one it presents. Each has to reach the console as its own kind of problem and leave no session
// behind.
TEST(ControllerSession, WrongPairingCodeAndChangedKey) {
  RelayProcess relay;
  Io io(4);
  ScriptedHost host = registered_host(io, relay);
  ASSERT_NE(host.code, 0u);
  SessionConsole console({relay.address(), "tech", "Debian 12", CertTrust::fixed_to(relay.fingerprint())});
  ASSERT_TRUE(eventually([&] { return console.connected(); }));
  struct Case {
    std::optional<std::string> pairing, host_key;
    ProblemKind kind;
  };
  auto other_key = host.gate.public_key();
  // Flips a single bit, so the saved fingerprint is well formed but belongs to another key.
  other_key[5] ^= 0x40;
  const std::vector<Case> cases{{"111111", std::nullopt, ProblemKind::PairingFailed},
                                {std::nullopt, fingerprint_hex(other_key), ProblemKind::HostKeyChanged}};
  std::uint32_t id = 10;
  for (const auto& k : cases) {
    // connect_to() doesn't fit here: it reports a failure of the host's half instead of the
    // console's reply, and in these cases that half may fail.
    auto accepted = asio::co_spawn(asio::make_strand(io.ex()), host.accept(), asio::use_future);
    Call::Connect c;
    c.code = std::to_string(host.code);
    c.pairing = k.pairing;
    c.host_key = k.host_key;
    run_console_request(console.ctx, Request{id, Call{c}});
    ASSERT_TRUE(eventually([&] { return console.reply(id).has_value(); }));
    EXPECT_EQ(*console.reply(id), (ReplyResult(Problem::of(k.kind))));
    // The host's result is left unread, but its coroutine has to finish before the next round,
    // which runs accept() on the same object.
    EXPECT_EQ(accepted.wait_for(20s), std::future_status::ready);
    ++id;
  }
  // Declared after console, so the lock is released before the console shuts down. The table is
  // checked without waiting: once the replies are in, no entry may remain.
  std::lock_guard lk(console.ctx.controller->core->table_mu);
  EXPECT_TRUE(console.ctx.controller->core->sessions.empty());
}

TEST(ControllerSession, OfflineHostThenOnline) {
  RelayProcess relay;
  Io io(4);
  // A host whose code outlives its connection, and which then leaves.
  Client first = tessary::testing::connect_client(
      io, relay, Role::Host, "PC-07", proto::encode_client_msg({proto::ClientMsg::Register{std::nullopt, true, false}}));
  auto reg = io.run(first.next());
  ASSERT_TRUE(reg);
  // Keeps the code and its secret past the connection; the host needs both to claim the same code
  // again at the end.
  const auto registered = std::get<proto::ServerMsg::Registered>(reg->v);
  first.conn().close(0, "");
  // The relay has seen it go once a plain controller hears "offline" for its code.
  Client probe = tessary::testing::connect_client(io, relay, Role::Controller, "probe");
  std::uint32_t probe_id = 100;
  // Asks again on each poll until the relay answers Offline, because the close above takes time to
  // reach it. Without this the console's connect could still find the host listed.
  ASSERT_TRUE(eventually([&] {
    proto::ClientMsg::Connect c;
    // A new id for each try lets the loop below skip other messages and late answers to earlier
    // tries.
    c.req_id = ++probe_id;
    c.code = registered.code;
    if (!io.run(probe.send({c}))) return false;
    for (;;) {
      auto m = io.run(probe.next());
      if (!m) return false;
      if (auto* r = std::get_if<proto::ServerMsg::ConnectResult>(&m->v); r && r->req_id == probe_id)
        return r->error == proto::ConnectRefusal(proto::ConnectRefusal::Offline);
    }
  }));

  SessionConsole console({relay.address(), "tech", "Debian 12", CertTrust::fixed_to(relay.fingerprint())});
  ASSERT_TRUE(eventually([&] { return console.connected(); }));
  Call::Connect c;
  c.code = std::to_string(registered.code);
  // No host half runs in this test: the relay's refusal alone has to produce the reply.
  run_console_request(console.ctx, Request{1, Call{c}});
  ASSERT_TRUE(eventually([&] { return console.reply(1).has_value(); }));
  EXPECT_EQ(*console.reply(1), (ReplyResult(Problem::of(ProblemKind::HostOffline))));

  // The host comes back with its saved code: the console hears of it.
  Client again = tessary::testing::connect_client(
      io, relay, Role::Host, "PC-07",
      proto::encode_client_msg({proto::ClientMsg::Register{proto::SavedCode{registered.code, registered.secret}, true, false}}));
  // The relay's answer shows that it has handled the registration, so the notice can be expected
  // from here on.
  ASSERT_TRUE(io.run(again.next()));
  // The console asks for nothing more after its failed connect; the notice has to come by itself
  // and carry the same code.
  EXPECT_TRUE(eventually([&] {
    for (const auto& m : console.tx->msgs())
      if (auto* h = std::get_if<ConsoleMsg::HostOnline>(&m.v); h && h->code == registered.code) return true;
    return false;
  }));
}

}  // namespace
}  // namespace tessary::link
