/*
 * Checks the relay messages against fixed CBOR byte strings, so a change to the wire layout shows
 * up even when the encoder and decoder change together. Client messages are compared in both
 * directions, while server messages are mostly decoded from hand-written bodies, with one grant
 * sent through the encoder first. Other tests pin the error texts, the mapping from refusals to
 * Problem kinds, the hidden secrets in debug output and the hello maps. Encoders return whole
 * frames and decoders take bodies, so the four-byte length prefix is removed in between.
 */
#include "proto/relay.h"

#include <gtest/gtest.h>

#include "proto/testing/memory_stream.h"

namespace tessary::proto {
namespace {

using testing::concat;
using testing::frame_of;
using testing::hex_bytes;

// Fills the array with consecutive values, so secret_of(5) is 05, 06 up to 14 hex. Since the bytes
// differ from one another, a shifted or reordered secret can't compare equal.
Secret16 secret_of(std::uint8_t first) {
  Secret16 s;
  for (int i = 0; i < 16; ++i) s[i] = static_cast<std::uint8_t>(first + i);
  return s;
}
Bytes bytes_of(const Secret16& s) { return Bytes(s.begin(), s.end()); }
// Drops the four-byte length prefix to get what the decoders expect. The frame must hold at least
// four bytes, or the start iterator passes the end.
Bytes body_of(const Bytes& frame) { return Bytes(frame.begin() + 4, frame.end()); }

// Each expected frame starts with a little-endian body length, then a two-element array of wire
// index and field array. For the Register with a saved code, 1C is 28: ten bytes up to the
// byte-string header 50, sixteen of secret and two booleans.
TEST(ClientMsgWire, ByteExamplesEncodeAndDecodeBack) {
  Bytes init(256, 0xAB);
  // Connect uses request id 24 because it is the first integer that no longer fits in the CBOR
  // head byte and becomes 18 18. Its 256-byte init likewise needs the two-byte length form 59 01
  // 00, giving a body of 14 + 256 = 270 bytes, written 0E 01 00 00.
  struct Case {
    ClientMsg msg;
    Bytes frame;
  } cases[] = {
      {ClientMsg::ReleaseCode{}, hex_bytes("03 00 00 00 82 03 80")},
      {ClientMsg::Reserved{}, hex_bytes("03 00 00 00 82 07 80")},
      {ClientMsg::Register{std::nullopt, true, false}, hex_bytes("06 00 00 00 82 01 83 F6 F5 F4")},
      {ClientMsg::Register{SavedCode{123456, secret_of(1)}, true, true},
       concat({hex_bytes("1C 00 00 00 82 01 83 82 1A 00 01 E2 40 50"), bytes_of(secret_of(1)), hex_bytes("F5 F5")})},
      {ClientMsg::Connect{24, 123456, std::nullopt, init},
       concat({hex_bytes("0E 01 00 00 82 02 84 18 18 1A 00 01 E2 40 F6 59 01 00"), init})},
      {ClientMsg::Connect{1, 100000, secret_of(9), {}},
       concat({hex_bytes("1B 00 00 00 82 02 84 01 1A 00 01 86 A0 50"), bytes_of(secret_of(9)), hex_bytes("40")})},
      {ClientMsg::Rekey{secret_of(3)}, concat({hex_bytes("14 00 00 00 82 04 81 50"), bytes_of(secret_of(3))})},
      {ClientMsg::Login{"ana", "pw"}, hex_bytes("0A 00 00 00 82 05 82 63 61 6E 61 62 70 77")},
      {ClientMsg::AccountToken{"t"}, hex_bytes("05 00 00 00 82 06 81 61 74")},
      {ClientMsg::RecordingNotice{4294967296}, hex_bytes("0C 00 00 00 82 08 81 1B 00 00 00 01 00 00 00 00")},
      {ClientMsg::RecordingNotice{5}, hex_bytes("04 00 00 00 82 08 81 05")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_string(c.msg));
    Bytes f = encode_client_msg(c.msg);
    EXPECT_EQ(f, c.frame);
    // The length prefix is cut off here because decode_client_msg reads only the body.
    auto back = decode_client_msg(ByteView(f).subspan(4));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c.msg);
  }
}

TEST(ServerMsgWire, ByteExamplesDecode) {
  // Used for the last case below, where the body comes from encode_server_msg. That case proves
  // that the encoder and decoder agree on a grant, not what its exact bytes are.
  SessionGrant grant{77, "pc", "Windows 11", secret_of(5), SocketAddr{IpAddr::v4(10, 0, 0, 7), 443}};
  // The ConnectResult bodies vary the field array: 81 stops after the request id and leaves grant
  // and error absent, 84 carries one extra element that is ignored, and 9F with FF is the
  // indefinite-length form. Refusal 9 has no name but is kept as a number, not rejected.
  struct Case {
    Bytes body;
    ServerMsg msg;
  } cases[] = {
      {hex_bytes("82 04 81 1A 00 01 E2 40"), ServerMsg::HostOnline{123456}},
      {hex_bytes("82 02 83 07 F6 02"), ServerMsg::ConnectResult{7, std::nullopt, ConnectRefusal::Busy}},
      {hex_bytes("82 02 81 07"), ServerMsg::ConnectResult{7, std::nullopt, std::nullopt}},
      {hex_bytes("82 02 84 07 F6 02 00"), ServerMsg::ConnectResult{7, std::nullopt, ConnectRefusal::Busy}},
      {hex_bytes("82 02 9F 07 F6 09 FF"), ServerMsg::ConnectResult{7, std::nullopt, ConnectRefusal(9)}},
      {hex_bytes("82 06 80"), ServerMsg::Account{}},
      {hex_bytes("82 06 83 61 61 F6 03"), ServerMsg::Account{"a", std::nullopt, LoginRefusal::RateLimited}},
      {concat({hex_bytes("82 01 82 1A 00 01 E2 40 50"), bytes_of(secret_of(1))}),
       ServerMsg::Registered{123456, secret_of(1)}},
      {concat({hex_bytes("82 05 81 50"), bytes_of(secret_of(2))}), ServerMsg::Rekeyed{secret_of(2)}},
      {hex_bytes("82 03 84 05 82 61 63 82 00 44 0A 00 00 07 82 01 82 50 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                 "00 01 19 01 BB 42 01 02"),
       ServerMsg::Incoming{5, Peer{"c", IpAddr::v4(10, 0, 0, 7)}, SocketAddr{IpAddr::v6_of({0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1}), 443},
                           {1, 2}}},
      {body_of(encode_server_msg(ServerMsg::ConnectResult{9, grant, std::nullopt})),
       ServerMsg::ConnectResult{9, grant, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_string(c.msg));
    auto m = decode_server_msg(c.body);
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(*m, c.msg);
  }
}

TEST(ServerMsgWire, NewerIndicesAreSkippedNestedOnesFail) {
  // The indices are 7, 0, 20 hex for CBOR -1, and 19 01 00 for 256. The body is kept in a variable
  // because is_newer_variant needs it along with the error to judge where the unknown variant was
  // found.
  for (const char* h : {"82 07 80", "82 00 80", "82 20 80", "82 19 01 00 80"}) {
    Bytes b = hex_bytes(h);
    auto m = decode_server_msg(b);
    ASSERT_FALSE(m) << h;
    EXPECT_TRUE(is_newer_variant(b, m.error())) << h;
  }
  EXPECT_EQ(decode_server_msg(hex_bytes("82 07 80")).error().variant, 7);

  // An Incoming whose peer address has family 2 fails as a whole.
  Bytes nested = hex_bytes("82 03 84 05 82 61 63 82 02 44 0A 00 00 07 82 00 82 44 01 02 03 04 01 40");
  // The outer index 3 is known, so the reader must not treat this as a skippable newer message;
  // the unknown value sits inside the peer field.
  auto m = decode_server_msg(nested);
  ASSERT_FALSE(m);
  EXPECT_FALSE(is_newer_variant(nested, m.error()));
  EXPECT_NE(m.error().to_string().find("an unknown variant where the protocol doesn't allow skipping"),
            std::string::npos);

  // A grant that this version can't read because of a newer address family is absent.
  Bytes grant_body = hex_bytes("82 02 82 07 85 01 61 68 61 77 50 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                               "82 05 82 44 01 02 03 04 01");
  // Here the observed address has family 5. Unlike the Incoming above, the message still decodes,
  // because grant is an optional field.
  auto g = decode_server_msg(grant_body);
  ASSERT_TRUE(g) << g.error().to_string();
  EXPECT_EQ(std::get<ServerMsg::ConnectResult>(g->v).grant, std::nullopt);
  // With neither grant nor error there is no reason number to show, so the text uses 4294967295,
  // the largest 32-bit value.
  EXPECT_EQ(connect_refusal_problem(std::nullopt).detail(), "the server refused the connection (reason 4294967295)");
}

TEST(ServerMsgWire, DecodeErrors) {
  // The first case declares 4F, a string of 15 bytes, where a secret needs 16. The missing-value
  // cases cut an array short before a required field, and the text names the first one not found.
  // The last two give the outer array three elements or an indefinite length, and both are
  // refused.
  struct Case {
    Bytes body;
    std::string text;
  } cases[] = {
      {concat({hex_bytes("82 01 82 1A 00 01 E2 40 4F"), Bytes(15, 1)}),
       "byte slice length does not match expected array length"},
      {hex_bytes("82 01 81 1A 00 01 E2 40"), "missing value: ServerMsg::Registered::secret"},
      {hex_bytes("82 02 80"), "missing value: ServerMsg::ConnectResult::req_id"},
      {hex_bytes("82 03 81 05"), "missing value: ServerMsg::Incoming::peer"},
      {hex_bytes("82 03 82 05 81 61 63"), "missing value: Peer::ip"},
      {hex_bytes("82 04 80"), "missing value: ServerMsg::HostOnline::code"},
      {hex_bytes("82 05 80"), "missing value: ServerMsg::Rekeyed::secret"},
      {hex_bytes("82 02 83 07 84 01 61 68 61 77 50 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
       "missing value: SessionGrant::observed"},
      {hex_bytes("83 04 81 01 00"), "expected enum (2-element array)"},
      {hex_bytes("9F 04 81 01 FF"), "expected enum (2-element array)"},
  };
  for (const auto& c : cases) {
    auto m = decode_server_msg(c.body);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().to_string(), c.text);
  }
  // A code written as an eight-byte integer above 32 bits.
  auto wide = decode_server_msg(concat({hex_bytes("82 01 82 1B 00 00 00 01 00 00 00 00 50"), Bytes(16, 0)}));
  // The code is 4294967296, one more than a 32-bit field can hold. The secret after it is well
  // formed, so the code alone causes the error.
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().kind, DecodeErrorKind::Overflow);
  // A1 opens a map where the message array is expected.
  EXPECT_EQ(decode_server_msg(hex_bytes("A1 00 00")).error().kind, DecodeErrorKind::Type);
}

TEST(ServerMsgWire, RefusalsMapToProblems) {
  struct Case {
    // The named refusals run from 0 to 5, so 9 stands for one a newer relay might send. It and an
    // absent error both fall back to Failed.
    std::optional<ConnectRefusal> error;
    ProblemKind kind;
  } connect[] = {
      {ConnectRefusal::NotFound, ProblemKind::CodeNotFound}, {ConnectRefusal::RateLimited, ProblemKind::RateLimited},
      {ConnectRefusal::Busy, ProblemKind::HostBusy},         {ConnectRefusal::Offline, ProblemKind::HostOffline},
      {ConnectRefusal::Revoked, ProblemKind::Kicked},        {ConnectRefusal::LoginRequired, ProblemKind::LoginRequired},
      {ConnectRefusal(9), ProblemKind::Failed},              {std::nullopt, ProblemKind::Failed},
  };
  for (const auto& c : connect) EXPECT_EQ(connect_refusal_problem(c.error).kind(), c.kind);
  EXPECT_EQ(connect_refusal_problem(ConnectRefusal(9)).detail(), "the server refused the connection (reason 9)");

  EXPECT_EQ(login_refusal_problem(std::nullopt), std::nullopt);
  EXPECT_EQ(login_refusal_problem(LoginRefusal::BadCredentials)->kind(), ProblemKind::BadCredentials);
  EXPECT_EQ(login_refusal_problem(LoginRefusal::Blocked)->kind(), ProblemKind::AccountBlocked);
  EXPECT_EQ(login_refusal_problem(LoginRefusal::InvalidToken)->kind(), ProblemKind::LoginRequired);
  EXPECT_EQ(login_refusal_problem(LoginRefusal::RateLimited)->kind(), ProblemKind::RateLimited);
  // 4 is the first value after the named login refusals; it asks for a new login, as InvalidToken
  // does.
  EXPECT_EQ(login_refusal_problem(LoginRefusal(4))->kind(), ProblemKind::LoginRequired);
}

TEST(RelayDebugForms, NeverShowSecrets) {
  // The secret starts with bytes A0 A1, so the search below for "a0a1" would find it printed as
  // lower-case hex.
  Secret16 s = secret_of(0xA0);
  std::string shown[] = {
      debug_string(ServerMsg::Registered{123456, s}),
      debug_string(ServerMsg::Rekeyed{s}),
      debug_string(ServerMsg::Account{"ana", "tok-secret", std::nullopt}),
      debug_string(ClientMsg::Register{SavedCode{1, s}, true, false}),
      debug_string(ClientMsg::Rekey{s}),
      debug_string(ClientMsg::Login{"ana", "hunter2"}),
      debug_string(ClientMsg::AccountToken{"tok-secret"}),
      debug_string(ClientMsg::Connect{1, 123456, s, {1, 2, 3}}),
  };
  for (const auto& t : shown) {
    EXPECT_EQ(t.find("a0a1"), std::string::npos) << t;
    EXPECT_EQ(t.find("hunter2"), std::string::npos) << t;
    EXPECT_EQ(t.find("tok-secret"), std::string::npos) << t;
  }
  // The indices refer to positions in the array above: 0 is Registered and 5 is Login. Keep them
  // in step when adding entries.
  EXPECT_EQ(shown[0], "Registered { code: 123456, secret: <16 bytes> }");
  EXPECT_EQ(shown[5], "Login { user: \"ana\", password: <7 bytes> }");
  EXPECT_EQ(debug_string(ServerMsg::HostOnline{123456}), "HostOnline { code: 123456 }");
}

// The hello body is a bare map with integer keys and no wire index. A6 announces six pairs, and
// the length 14 hex is 20 bytes.
TEST(RelayHello, ClientHelloBytesAndServerHelloForms) {
  Bytes f = encode_client_hello(ClientHello{9, 9, 1, "pc", "Linux", 1});
  EXPECT_EQ(f, hex_bytes("14 00 00 00 A6 00 09 01 09 02 01 03 62 70 63 04 65 4C 69 6E 75 78 05 01"));
  EXPECT_EQ(*decode_client_hello(ByteView(f).subspan(4)), (ClientHello{9, 9, 1, "pc", "Linux", 1}));

  // The relay's answer is read leniently: keys may come in another order, an indefinite-length map
  // is accepted, a null choice counts as absent, and unknown text keys are skipped with their
  // values, even nested ones. Key 3 fills features when it is an integer and login_required when
  // it is a boolean.
  struct Case {
    const char* hex;
    ServerHello want;
  } cases[] = {
      {"A4 00 09 01 09 02 09 03 01", {9, 9, 9, 1, false}},
      {"A2 01 0C 00 0A", {10, 12, std::nullopt, 0, false}},
      {"BF 00 07 02 F6 01 08 63 6E 65 77 A1 00 00 FF", {7, 8, std::nullopt, 0, false}},
      {"A4 00 09 01 09 02 09 03 F5", {9, 9, 9, 0, true}},
      {"A3 00 09 01 09 61 6B 82 01 02", {9, 9, std::nullopt, 0, false}},
  };
  for (const auto& c : cases) {
    auto h = decode_server_hello(hex_bytes(c.hex));
    ASSERT_TRUE(h) << c.hex << ": " << h.error().to_string();
    EXPECT_EQ(*h, c.want) << c.hex;
  }
  EXPECT_EQ(decode_server_hello(hex_bytes("A1 01 09")).error().to_string(), "missing value: ServerHello::min");
  EXPECT_EQ(decode_server_hello(hex_bytes("A1 00 09")).error().to_string(), "missing value: ServerHello::max");
  // 1A 00 01 00 00 is 65536, one above the 16-bit limit of min.
  EXPECT_EQ(decode_server_hello(hex_bytes("A2 00 1A 00 01 00 00 01 09")).error().kind, DecodeErrorKind::Overflow);
}

}  // namespace
}  // namespace tessary::proto
