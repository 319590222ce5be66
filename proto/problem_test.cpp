/*
 * Fixes the printed and JSON forms of Problem and ServerState by comparing the writers with
 * literal text and by feeding the readers tables of accepted and rejected input. The round-trip
 * tests send a value through the writer and back through the reader, then compare it with
 * problem_eq or by its detail. In the reader tables an empty error means the input must parse;
 * otherwise the exact error kind is checked. No test leaves state behind for another, so they can
 * run in any order.
 */
#include "proto/problem_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessary::proto {
namespace {

using K = ProblemKind;
using E = JsonErrorKind;

// The reader accepts a kind by number as well as by name, so an enumerator's position is part of
// the format. Checking 18 and 28 directly catches a kind inserted or moved before them, which the
// loop below would not notice because it takes its positions from the enum itself.
TEST(Problem, KindsKeepTheirOrderAndNames) {
  EXPECT_EQ(problem_kind_name(K::ServerUnreachable), "serverUnreachable");
  EXPECT_EQ(problem_kind_name(K::PeerIncompatible), "peerIncompatible");
  EXPECT_EQ(static_cast<int>(K::PeerIncompatible), 18);
  EXPECT_EQ(problem_kind_name(K::Failed), "failed");
  EXPECT_EQ(static_cast<int>(K::Failed), 28);
  // Every kind round-trips by name and by position.
  for (int i = 0; i < kProblemKinds; ++i) {
    auto k = static_cast<K>(i);
    // Builds the positional form with exactly the payload the kind takes: `[18,1,2]` for
    // PeerIncompatible, `[28,"d"]` for Failed, and just the number in brackets for a kind without
    // payload. The reader rejects a wrong element count, so a new kind with a payload has to be
    // added to this condition.
    auto by_index = read_problem_json(fmt::format("[{}{}]", i,
        k == K::Incompatible || k == K::PeerIncompatible ? ",1,2"
        : (k == K::ServerUnreachable || k == K::ServerLost || k == K::Failed) ? ",\"d\"" : ""));
    ASSERT_TRUE(by_index) << i << by_index.error().message;
    EXPECT_EQ(by_index->kind(), k);
    auto back = read_problem_json(write_problem_json(*by_index));
    ASSERT_TRUE(back);
    EXPECT_TRUE(problem_eq(*back, *by_index));
  }
}

TEST(Problem, DisplayTexts) {
  EXPECT_EQ(Problem::incompatible(9, 8).to_string(), "protocol version mismatch (server 9, client 8)");
  EXPECT_EQ(Problem::peer_incompatible(2, 1).to_string(), "incompatible end-to-end protocol (host 2, this computer 1)");
  EXPECT_EQ(Problem::failed("").to_string(), "");
  // Detail text is data, not a format string, so its braces must come out unchanged. Failed adds
  // no prefix of its own, which is why an empty detail prints as nothing.
  EXPECT_EQ(Problem::failed("disk {} full").to_string(), "disk {} full");
  EXPECT_EQ(Problem::server_unreachable("timed out").to_string(), "can't connect to the server: timed out");
  EXPECT_EQ(Problem::of(K::HostBusy).to_string(), "the host has reached its session limit");
  // Goes through fmt rather than to_string(), which also covers Problem's formatter inside a
  // longer message.
  EXPECT_EQ(fmt::format("session ended: {}", Problem::of(K::Kicked)),
            "session ended: the user at the host disconnected all controllers");
}

// The comparison is byte for byte, which fixes the key order as well as the lack of spaces. Both
// mismatch kinds hold two numbers but under different keys.
TEST(Problem, WriterIsCompact) {
  EXPECT_EQ(write_problem_json(Problem::of(K::HostBusy)), R"({"kind":"hostBusy"})");
  EXPECT_EQ(write_problem_json(Problem::incompatible(9, 8)), R"({"kind":"incompatible","server":9,"client":8})");
  EXPECT_EQ(write_problem_json(Problem::peer_incompatible(1, 2)), R"({"kind":"peerIncompatible","peer":1,"ours":2})");
  EXPECT_EQ(write_problem_json(Problem::failed("x")), R"({"kind":"failed","detail":"x"})");
  EXPECT_EQ(problem_to_value(Problem::server_lost("y")).dump(), R"({"kind":"serverLost","detail":"y"})");
}

TEST(Problem, DetailSurvivesWriteAndRead) {
  // The explicit length 9 is the literal's 8 bytes plus its terminating zero, so this detail holds
  // a NUL that must survive escaping. Building the string from the bare pointer would stop before
  // it.
  const std::string details[] = {"quote \" back \\ slash", std::string("ctl \x01\n\t\x1f", 9), "ação 日本 🎉", ""};
  for (const auto& d : details) {
    auto back = read_problem_json(write_problem_json(Problem::failed(d)));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->detail(), d);
  }
}

// Fields a kind does not use are ignored, even when repeated, while a repeated field that it does
// use is an error. Version numbers are 16 bits wide: 65535 reads and 65536 is InvalidValue. A
// negative version is InvalidValue too, but a negative kind is WrongType. The array form needs the
// exact element count for its kind.
TEST(Problem, ReaderTable) {
  struct Case {
    const char* json;
    std::optional<E> error;  // nullopt: reads
    // Compared only when error is empty, so the failing rows leave it at its default.
    K kind = K::Failed;
  } cases[] = {
      {R"({"detail":"x","kind":"failed"})", std::nullopt, K::Failed},
      {R"({"kind":"hostBusy","detail":"x"})", std::nullopt, K::HostBusy},
      {R"({"kind":"hostBusy","detail":"x","detail":"y"})", std::nullopt, K::HostBusy},
      {R"({"kind":11})", std::nullopt, K::HostBusy},
      {R"(["incompatible",9,8])", std::nullopt, K::Incompatible},
      {R"(["hostBusy"])", std::nullopt, K::HostBusy},
      {R"({"kind":"incompatible","server":65535,"client":0})", std::nullopt, K::Incompatible},
      {R"({"client":2,"kind":"incompatible","server":1,"extra":[1,{}]})", std::nullopt, K::Incompatible},
      {R"({"kind":"failed"})", E::MissingField},
      {R"({"kind":"HostBusy"})", E::UnknownVariant},
      {R"({"kind":"hostBusy","kind":"hostBusy"})", E::DuplicateField},
      {R"({"server":1,"client":2})", E::MissingField},
      {R"({"kind":"incompatible","server":65536,"client":0})", E::InvalidValue},
      {R"({"kind":"incompatible","server":-1,"client":0})", E::InvalidValue},
      {R"({"kind":"incompatible","server":9.5,"client":0})", E::WrongType},
      {R"({"kind":"incompatible","server":"9","client":0})", E::WrongType},
      {R"({"kind":"incompatible","server":9})", E::MissingField},
      {R"({"kind":"incompatible","server":9,"client":1,"client":1})", E::DuplicateField},
      {R"({"kind":"failed","detail":3})", E::WrongType},
      {R"({"kind":29})", E::InvalidValue},
      {R"({"kind":-1})", E::WrongType},
      {R"({"kind":true})", E::WrongType},
      {R"(["incompatible",9])", E::InvalidLength},
      {R"(["hostBusy",1])", E::InvalidLength},
      {R"([])", E::InvalidLength},
      {R"("hostBusy")", E::WrongType},
      {R"(null)", E::WrongType},
      {R"({"kind":"hostBusy")", E::Syntax},
      {"", E::Syntax},
  };
  for (const auto& c : cases) {
    auto r = read_problem_json(c.json);
    if (c.error) {
      // ASSERT rather than EXPECT, because calling error() on a result that holds a value is
      // undefined. The first such row therefore ends the whole test.
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().kind, *c.error) << c.json << ": " << r.error().message;
    } else {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message;
      EXPECT_EQ(r->kind(), c.kind) << c.json;
    }
  }
  auto unknown = read_problem_json(R"({"kind":"nope"})");
  ASSERT_FALSE(unknown);
  // The error lists every name, in order.
  EXPECT_NE(unknown.error().message.find("`serverUnreachable`, `certMismatch`"), std::string::npos);
  // With the search above, this checks the first two and the last two names along with their
  // separators.
  EXPECT_NE(unknown.error().message.find("`noClipboardText`, `failed`"), std::string::npos);
  auto big = read_problem_json(R"({"kind":29})");
  // Failed is 28, so 29 is the first number out of range, and the message gives it as the
  // exclusive bound.
  EXPECT_NE(big.error().message.find("variant index 0 <= i < 29"), std::string::npos);
  EXPECT_EQ(read_problem_json(R"({"kind":"incompatible","server":65535,"client":0})")->server(), 65535);
}

// Kind and payload both count. The last two rows give equal payloads to different kinds, which
// must still compare unequal.
TEST(Problem, Equality) {
  struct Case {
    Problem a, b;
    bool equal;
  } cases[] = {
      {Problem::failed("a"), Problem::failed("b"), false},
      {Problem::failed("a"), Problem::failed("a"), true},
      {Problem::incompatible(9, 8), Problem::incompatible(9, 9), false},
      {Problem::incompatible(9, 8), Problem::incompatible(9, 8), true},
      {Problem::of(K::HostBusy), Problem::of(K::HostBusy), true},
      {Problem::of(K::CertMismatch), Problem::of(K::HostBusy), false},
      {Problem::server_lost("x"), Problem::server_unreachable("x"), false},
      {Problem::incompatible(1, 2), Problem::peer_incompatible(1, 2), false},
  };
  for (const auto& c : cases) EXPECT_EQ(problem_eq(c.a, c.b), c.equal) << c.a.to_string() << " / " << c.b.to_string();
}

TEST(ServerState, JsonAndEquality) {
  EXPECT_EQ(write_server_state_json(ServerState::connecting()), R"({"state":"connecting"})");
  EXPECT_EQ(write_server_state_json(ServerState::disconnected(Problem::of(K::Kicked))),
            R"({"state":"disconnected","reason":{"kind":"kicked"}})");
  EXPECT_NE(ServerState::connecting(), ServerState::connected());
  EXPECT_EQ(ServerState::disconnected(Problem::failed("a")), ServerState::disconnected(Problem::failed("a")));
  EXPECT_NE(ServerState::disconnected(Problem::failed("a")), ServerState::disconnected(Problem::failed("b")));

  // A reason beside "connected" is ignored, but "disconnected" requires one. An error inside the
  // nested reason keeps its own kind, so "nope" comes out as UnknownVariant. State names are
  // case-sensitive.
  struct Case {
    const char* json;
    std::optional<E> error;
    ServerState::State state = ServerState::State::Connecting;
  } cases[] = {
      {R"({"state":"connected","reason":{"kind":"kicked"}})", std::nullopt, ServerState::State::Connected},
      {R"({"reason":{"kind":"kicked"},"state":"disconnected"})", std::nullopt, ServerState::State::Disconnected},
      {R"(["disconnected",{"kind":"kicked"}])", std::nullopt, ServerState::State::Disconnected},
      {R"({"state":"disconnected"})", E::MissingField},
      {R"({"state":"disconnected","reason":{"kind":"nope"}})", E::UnknownVariant},
      {R"({"state":"Connected"})", E::UnknownVariant},
      {R"({"state":"connected","state":"connected"})", E::DuplicateField},
      {R"({})", E::MissingField},
      {R"(["connected",1])", E::InvalidLength},
  };
  for (const auto& c : cases) {
    auto r = read_server_state_json(c.json);
    if (c.error) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().kind, *c.error) << c.json;
    } else {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message;
      EXPECT_EQ(r->state, c.state);
    }
  }
  // The table compares just the state, so the nested reason and its detail are checked here.
  auto d = read_server_state_json(R"({"state":"disconnected","reason":{"kind":"failed","detail":"x"}})");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, ServerState::disconnected(Problem::failed("x")));
}

}  // namespace
}  // namespace tessary::proto
