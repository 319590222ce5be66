// Reading console messages: the envelope and its id, calls, commands and input events.
#include <cfloat>

#include <gtest/gtest.h>

#include "link/console/decode.h"

namespace tessary::link {
namespace {

using proto::InputEvent;

// Arrays nested `depth` deep, brackets only: nested(2) is `[[]]`. Set inside a message object, the
// object itself adds one level, so nested(127) reaches 128.
std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

// The id a failure is answered to is checked as closely as its text. A refused body, as in
// `{"id":8}`, is still answered to 8; unreadable JSON, a bad id or a duplicated one is answered to
// nobody, even where a good id came first in the text.
TEST(ConsoleDecode, EnvelopeIdAndFailureReplies) {
  struct Case {
    std::string text;
    bool ok;
    std::optional<std::uint32_t> id;  // the request's id, or the id a failure is answered to
    std::string failure;              // the start of the failure text
  };
  const std::string bad = std::string(kNoVariant);
  const Case cases[] = {
      {R"({"id":1,"cmd":"ping"})", true, 1, ""},
      {R"( {"cmd":"ping","id":null,"extra":[1,{"a":2}]} )", true, std::nullopt, ""},
      {R"({"id":4294967295,"cmd":2})", true, 4294967295u, ""},
      {R"({"id":7,"cmd":"Ping"})", false, 7, bad + " at line 1 column 21"},
      {"{\"id\":7,\n\"cmd\":\"nope\"}\n", false, 7, bad + " at line 2 column 13"},
      {R"({"id":8})", false, 8, bad},
      {R"({"id":4294967296,"cmd":"ping"})", false, std::nullopt, "invalid value: integer, expected u32"},
      {R"({"id":-1,"cmd":"ping"})", false, std::nullopt, "invalid value"},
      {R"({"id":1.0,"cmd":"ping"})", false, std::nullopt, "invalid type: floating point, expected u32"},
      {R"({"id":"1","cmd":"ping"})", false, std::nullopt, "invalid type: string, expected u32"},
      {R"({"id":1,"id":2,"cmd":"ping"})", false, std::nullopt, "duplicate field `id`"},
      {"[9]", false, 9, "invalid type: sequence, expected struct Request"},
      {"[9,1]", false, std::nullopt, "invalid type: sequence"},
      {"[]", false, std::nullopt, "invalid type: sequence"},
      {"\"ping\"", false, std::nullopt, "invalid type: string, expected struct Request"},
      {R"({"id":1,"cmd":"ping"} x)", false, std::nullopt, "trailing characters at line 1 column 23"},
      {R"({"id":1,"cmd":"ping")", false, std::nullopt, "syntax error"},
      {R"({"id":1,"cmd":"ping","x":)" + nested(127) + "}", true, 1, ""},
      {R"({"id":1,"cmd":"ping","x":)" + nested(128) + "}", false, std::nullopt, "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = decode_console_request(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " -> " + r.error().text);
    if (r) {
      EXPECT_EQ(r->id, c.id) << c.text;
    } else {
      EXPECT_EQ(r.error().reply, c.id) << c.text;
      // rfind from position 0 matches only at the start, so a row can give just the beginning of a
      // text; the next check covers the position suffix.
      EXPECT_EQ(r.error().text.rfind(c.failure, 0), 0u) << c.text << " -> " << r.error().text;
      EXPECT_NE(r.error().text.find(" at line "), std::string::npos) << r.error().text;
    }
  }
}

// A malformed login never carries its password into the failure text.
TEST(ConsoleDecode, LoginFailuresHoldNoPasswordBytes) {
  // The marker XQZ sits in a string cut short, after a complete message, outside quotes, in a
  // login without a password and in the id, so that syntax, trailing-text, body and id failures
  // are all reached.
  const std::string texts[] = {
      R"({"id":1,"cmd":"login","user":"u","password":"XQZpw)",
      R"({"id":1,"cmd":"login","user":"u","password":"XQZpw"} XQZ)",
      R"({"id":1,"cmd":"login","user":"u","password":XQZpw})",
      R"({"id":1,"cmd":"login","user":"XQZpw"})",
      R"({"id":"XQZpw","cmd":"login"})",
  };
  for (const auto& t : texts) {
    auto r = decode_console_request(t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().text.find("XQZ"), std::string::npos) << r.error().text;
  }
}

// Decodes a message the test expects to be good. It uses EXPECT because gtest's ASSERT macros need
// a function returning void; on failure a Ping stands in, so the caller goes on and a std::get for
// another call throws.
Request must(const std::string& text) {
  auto r = decode_console_request(text);
  EXPECT_TRUE(r) << text << " -> " << (r ? "" : r.error().text);
  return r ? *r : Request{std::nullopt, Call(Call::Ping{})};
}

TEST(ConsoleDecode, CallsWithTheirMembersAndDefaults) {
  auto c = must(R"({"id":3,"code":"123 456","cmd":"connect","ch":1})");
  Call::Connect want;
  want.code = "123 456";
  want.ch = 1;
  // What a connect without `settings` gets, in the order fps, bitrateKbps, maxShort, adaptive,
  // codec, priority.
  want.settings = {30, 4000, 1080, true, proto::Codec::H264, proto::VideoPriority::Latency};
  EXPECT_EQ(c.body, (std::variant<Call, Command>(Call(want))));

  // Here `cmd` 1 is connect by number, `resume` holds 16 bytes (0 to 14, then 255 at index 15),
  // and `settings` is a six-element array instead of an object. A null `hostKey` reads as absent,
  // and the unknown `other` is ignored.
  auto full = must(R"({"cmd":1,"code":"1","ch":2,"clipboard":true,"audio":true,"resume":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255],)"
                   R"("hostKey":null,"pairing":"p","settings":[60,8000,720,false,"h265","clarity"],"other":1})");
  const auto& conn = std::get<Call::Connect>(std::get<Call>(full.body).v);
  EXPECT_TRUE(conn.clipboard && conn.audio);
  EXPECT_EQ((*conn.resume)[15], 255);
  EXPECT_EQ(conn.host_key, std::nullopt);
  EXPECT_EQ(conn.pairing, "p");
  EXPECT_EQ(conn.settings, (proto::QualitySettings{60, 8000, 720, false, proto::Codec::H265, proto::VideoPriority::Clarity}));

  EXPECT_EQ(must(R"({"cmd":"setToken","token":null})").body, (std::variant<Call, Command>(Call(Call::SetToken{}))));
  EXPECT_EQ(must(R"({"cmd":"setToken"})").body, (std::variant<Call, Command>(Call(Call::SetToken{}))));
  EXPECT_EQ(must(R"({"cmd":6,"sid":4})").body, (std::variant<Call, Command>(Call(Call::Recording{4}))));
  EXPECT_EQ(must(R"({"cmd":"login","password":"","user":"u"})").body, (std::variant<Call, Command>(Call(Call::Login{"u", ""}))));

  // Each text has a readable id, so each failure is answered to 1 with the same fixed text,
  // whatever was wrong in the body. `settings` and `clipboard` may be left out but not null,
  // unlike `hostKey` above.
  const std::string refused[] = {
      R"({"id":1,"cmd":"connect","code":123,"ch":1})",
      R"({"id":1,"cmd":"connect","code":"1"})",
      R"({"id":1,"cmd":"connect","code":"1","ch":1,"resume":[1,2]})",
      R"({"id":1,"cmd":"connect","code":"1","ch":1,"settings":null})",
      R"({"id":1,"cmd":"connect","code":"1","ch":1,"clipboard":null})",
      R"({"id":1,"cmd":"connect","code":"1","ch":1,"ch":2})",
      R"({"id":1,"cmd":"ping","cmd":"ping"})",
      R"({"id":1,"cmd":16,"sid":1})",
      R"({"id":1,"cmd":-1})",
      R"({"id":1,"cmd":"recording","sid":1.5})",
      R"({"id":1,"cmd":"login","user":"u"})",
  };
  for (const auto& t : refused) {
    auto r = decode_console_request(t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().reply, 1u);
    EXPECT_EQ(r.error().text.rfind(kNoVariant, 0), 0u) << r.error().text;
  }
}

TEST(ConsoleDecode, Commands) {
  // std::get throws if the text decoded as a Call, so this helper also checks that the body was
  // taken as a Command.
  auto cmd = [](const std::string& text) {
    auto r = decode_console_request(text);
    EXPECT_TRUE(r) << text;
    return r ? std::get<Command>(r->body) : Command{};
  };
  EXPECT_EQ(cmd(R"({"cmd":7,"sid":4,"enabled":true})").v, Command::Variant(Command::ClipboardSync{true}));
  EXPECT_EQ(cmd(R"({"cmd":"record","sid":1,"on":true})").v, Command::Variant(Command::Record{true, std::nullopt}));
  EXPECT_EQ(cmd(R"({"cmd":"record","sid":1,"on":false,"name":"a"})").v, Command::Variant(Command::Record{false, "a"}));
  EXPECT_EQ(cmd(R"({"cmd":"fileOpen","sid":1,"file":2,"name":"","size":18446744073709551615})").v,
            Command::Variant(Command::FileOpen{2, "", 18446744073709551615u}));
  EXPECT_EQ(cmd(R"({"cmd":"listDir","sid":1,"path":null})").v, Command::Variant(Command::ListDir{}));
  EXPECT_EQ(cmd(R"({"cmd":"display","sid":1,"index":255,"text":5})").v, Command::Variant(Command::Display{255}));
  EXPECT_EQ(cmd(R"({"cmd":"settings","sid":1,"settings":{"fps":30,"bitrateKbps":4000,"maxShort":0,"adaptive":true,"codec":"av1"}})").v,
            Command::Variant(Command::Settings{{30, 4000, 0, true, proto::Codec::AV1, proto::VideoPriority::Latency}}));
  EXPECT_EQ(cmd(R"({"cmd":"input","sid":9,"events":[]})").sid, 9u);
  // A member of another command is unknown here, also when it is given twice; its own member
  // given twice is refused (below).
  EXPECT_EQ(cmd(R"({"id":3,"cmd":"display","sid":1,"index":2,"enabled":true,"enabled":false,"id2":0})").v,
            Command::Variant(Command::Display{2}));
  EXPECT_EQ(cmd(R"({"cmd":"keyframe","sid":1,"file":1,"file":2})").v, Command::Variant(Command::Keyframe{}));
  // One bad event refuses the whole input message: in the last text the mouse move and the text
  // are good, but the wheel lacks `dy`. A null `path` is refused for download though listDir takes
  // it, and index 256 is one past the 255 read above.
  const std::string refused[] = {
      R"({"cmd":"display","sid":1,"index":2,"index":2})",
      R"({"cmd":"display","sid":1,"sid":1,"index":2})",
      R"({"cmd":"record","sid":1,"enabled":true})",  // the member is `on`
      R"({"cmd":"display","sid":1,"index":256})",
      R"({"cmd":"ack","sid":1})",
      R"({"cmd":"keyframe"})",
      R"({"cmd":"download","sid":1,"file":1,"path":null})",
      R"({"cmd":"settings","sid":1,"settings":{"fps":30,"bitrateKbps":4000,"maxShort":0,"adaptive":true,"codec":"av1","priority":null}})",
      R"({"cmd":"settings","sid":1,"settings":[60,8000,720,false]})",
      R"({"cmd":"input","sid":1,"events":[["mouseMove",0,0],{"type":"text","text":"a"},{"type":"wheel","dx":0}]})",
  };
  for (const auto& t : refused) EXPECT_FALSE(decode_console_request(t)) << t;
}

// A message's tree costs a node per value, many times the two bytes of `0,`: past the console's
// bound the message is refused like unreadable JSON (nothing to answer), below it is read.
TEST(ConsoleDecode, TheNumberOfValuesIsBounded) {
  // Builds an input message with the given number of events; `[6]` is releaseAll by number in the
  // array form, so it costs the array and its one element.
  auto input = [](std::size_t events) {
    std::string t = R"({"id":1,"cmd":"input","sid":1,"events":[)";
    for (std::size_t i = 0; i < events; ++i) t += i ? ",[6]" : "[6]";
    return t + "]}";
  };
  // The object, id, cmd, sid and events: 5 values; each releaseAll event 2 more.
  const std::size_t fit = (proto::kConsoleJsonValues - 5) / 2;
  auto ok = decode_console_request(input(fit));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(std::get<Command::Input>(std::get<Command>(ok->body).v).events.size(), fit);
  auto over = decode_console_request(input(fit + 1));
  ASSERT_FALSE(over);
  // Compared whole, since no position follows this text. The id 1 that came first in the message
  // isn't answered either.
  EXPECT_EQ(over.error().text, "too many values");
  EXPECT_EQ(over.error().reply, std::nullopt);
}

TEST(ConsoleDecode, InputEvents) {
  using E = InputEvent;
  struct Case {
    std::string json;
    std::optional<InputEvent> want;
  };
  // An object may hold unknown members, such as `repeat`, but the array form must have exactly its
  // event's elements. Coordinates outside 0 to 1 are kept, and 1e300 becomes FLT_MAX. Integers are
  // strict: `dy` of a wheel ends at 32767, a touch id at 255, and 3.0 is refused although it is
  // whole. An unnamed button, action or phase number is kept (5, 11, 7), while an unknown event
  // type such as 9 is refused. Names match by exact case, so `Left` fails.
  const Case cases[] = {
      {R"({"type":"mouseMove","x":0.5,"y":0.25})", E::MouseMove{0.5f, 0.25f}},
      {R"({"y":1,"x":0,"type":"mouseMove"})", E::MouseMove{0, 1}},
      {R"({"type":0,"x":2.5,"y":-1})", E::MouseMove{2.5f, -1}},
      {R"({"type":"mouseMove","x":1e300,"y":-1e300})", E::MouseMove{FLT_MAX, -FLT_MAX}},
      {R"({"type":9})", std::nullopt},
      {R"({"type":-1})", std::nullopt},
      {R"({"type":"MouseMove","x":0,"y":0})", std::nullopt},
      {R"(["mouseMove",0.5,0.25])", E::MouseMove{0.5f, 0.25f}},
      {R"(["mouseMove",0.5])", std::nullopt},
      {R"(["mouseMove",0.5,0.25,0])", std::nullopt},
      {"[]", std::nullopt},
      {"5", std::nullopt},
      {R"({"type":"releaseAll","x":1})", E::ReleaseAll{}},
      {R"(["releaseAll"])", E::ReleaseAll{}},
      {R"(["releaseAll",0])", std::nullopt},
      {R"({"type":"key","code":"CapsLock","down":true,"repeat":true})", E::Key{"CapsLock", true}},
      {R"({"type":"key","code":"CapsLock"})", std::nullopt},
      {R"({"type":"key","code":"CapsLock","down":1})", std::nullopt},
      {R"({"type":"mouseMove","x":0,"x":0,"y":0})", std::nullopt},
      {R"({"type":"releaseAll","type":"releaseAll"})", std::nullopt},
      {R"({"type":"mouseButton","button":"left","down":true})", E::MouseButton{proto::MouseButton::Left, true}},
      {R"({"type":"mouseButton","button":0,"down":true})", E::MouseButton{proto::MouseButton::Left, true}},
      {R"({"type":"mouseButton","button":5,"down":false})", E::MouseButton{proto::MouseButton(5), false}},
      {R"({"type":"mouseButton","button":4294967295,"down":false})", E::MouseButton{proto::MouseButton(4294967295u), false}},
      {R"({"type":"mouseButton","button":4294967296,"down":false})", std::nullopt},
      {R"({"type":"mouseButton","button":-1,"down":false})", std::nullopt},
      {R"({"type":"mouseButton","button":1.0,"down":false})", std::nullopt},
      {R"({"type":"mouseButton","button":"Left","down":false})", std::nullopt},
      {R"({"type":"system","action":"secureAttention"})", E::System{proto::SystemAction::SecureAttention}},
      {R"(["system",10])", E::System{proto::SystemAction::SecureAttention}},
      {R"({"type":"system","action":11})", E::System{proto::SystemAction(11)}},
      {R"({"type":"wheel","dx":0,"dy":32767})", E::Wheel{0, 32767}},
      {R"({"type":"wheel","dx":0,"dy":32768})", std::nullopt},
      {R"({"type":"wheel","dx":0,"dy":3.0})", std::nullopt},
      {R"({"type":"mouseDelta","dx":-2147483648,"dy":2147483647})", E::MouseDelta{INT32_MIN, INT32_MAX}},
      {R"({"type":"mouseDelta","dx":-2147483649,"dy":0})", std::nullopt},
      {R"({"type":"touch","id":255,"phase":"cancel","x":0,"y":1})", E::Touch{255, proto::TouchPhase::Cancel, 0, 1}},
      {R"({"type":"touch","id":256,"phase":0,"x":0,"y":1})", std::nullopt},
      {R"(["touch",1,7,0.5,0.5])", E::Touch{1, proto::TouchPhase(7), 0.5f, 0.5f}},
      {R"({"type":"text","text":""})", E::Text{""}},
      {R"({"type":"text","text":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    // Parsing is asserted apart from decoding, so a nullopt compared below comes from the event
    // decoder and not from broken JSON.
    auto v = proto::parse_json(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(decode_console_input_event(*v), c.want) << c.json;
  }
}

}  // namespace
}  // namespace tessary::link
