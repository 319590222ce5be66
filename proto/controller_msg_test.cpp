/*
 * Pins the wire form of input events and controller messages to exact bytes and checks what the
 * decoders tolerate. The first tests run event lists on their own through event_bytes and
 * events_from. The others work on whole frames and then on bare bodies passed to
 * read_controller_body along with a lane. The last test covers the debug text.
 */
#include "proto/controller_msg.h"

#include <cmath>

#include <gtest/gtest.h>

#include "proto/testing/memory_stream.h"

namespace tessary::proto {
namespace {

using testing::concat;
using testing::hex_bytes;
using IE = InputEvent;
using CM = ControllerMsg;

// Encodes one bare event without a list head, so it can't be passed to events_from as it stands.
Bytes event_bytes(const InputEvent& e) {
  Bytes out;
  Writer w(out);
  encode_input_event(w, e);
  return out;
}

// The list decoder reads just its own list, so the at_end() check is what catches one that stops
// too early. On an error the events gathered so far are dropped with the local vector.
DecodeResult<std::vector<InputEvent>> events_from(const Bytes& b) {
  Reader r(b);
  std::vector<InputEvent> out;
  PROTO_CHECK(decode_input_events(r, out));
  if (!r.at_end()) return message_error(r.pos(), "list not consumed");
  return out;
}

TEST(InputEvents, ByteExamplesBothWays) {
  // An event is a two-item array of an index and a payload array. In MouseDelta{-3, 5} the -3 is
  // stored as 2 under head 20, giving 22; in the wheel case -120 is stored as 119, giving 38 77.
  // The last case shows that a button number without a name survives the round trip.
  struct Case {
    InputEvent e;
    const char* hex;
  } cases[] = {
      {IE::MouseMove{0.5f, 0.25f}, "82 00 82 FA 3F 00 00 00 FA 3E 80 00 00"},
      {IE::MouseDelta{-3, 5}, "82 01 82 22 05"},
      {IE::MouseButton{MouseButton::Left, true}, "82 02 82 00 F5"},
      {IE::Wheel{0, -120}, "82 03 82 00 38 77"},
      {IE::Key{"KeyA", true}, "82 04 82 64 4B 65 79 41 F5"},
      {IE::System{SystemAction::SecureAttention}, "82 08 81 0A"},
      {IE::Text{"hi"}, "82 05 81 62 68 69"},
      {IE::ReleaseAll{}, "82 06 80"},
      {IE::Touch{255, TouchPhase::Move, 1.0f, 0.0f}, "82 07 84 18 FF 01 FA 3F 80 00 00 FA 00 00 00 00"},
      {IE::MouseButton{MouseButton(7), false}, "82 02 82 07 F4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(event_bytes(c.e), hex_bytes(c.hex));
    // Only lists can be decoded, so 81 turns the event into a list of one.
    auto back = events_from(concat({hex_bytes("81"), hex_bytes(c.hex)}));
    ASSERT_TRUE(back) << back.error().to_string();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ(back->at(0), c.e);
  }
}

TEST(InputEvents, ListsDropNewerKindsAndKeepTheirPlace) {
  // The list's count includes the events that are dropped: 83 announces three, the one with index
  // 9 is unknown, and two come out in their original order. Known events may also carry extra
  // fields, and ReleaseAll accepts null or a filled array as its payload.
  struct Case {
    const char* hex;
    std::vector<InputEvent> want;
  } cases[] = {
      {"83 82 06 80 82 09 81 01 82 01 82 01 01", {IE::ReleaseAll{}, IE::MouseDelta{1, 1}}},
      // A newer kind with a deeply nested payload is skipped whole.
      {"83 82 01 82 01 01 82 0C 82 9F 81 A1 01 9F 83 01 02 03 FF FF 5F 41 00 FF 82 06 80",
       {IE::MouseDelta{1, 1}, IE::ReleaseAll{}}},
      {"82 82 20 80 82 06 80", {IE::ReleaseAll{}}},  // negative index
      {"9F 82 06 80 FF", {IE::ReleaseAll{}}},
      {"80", {}},
      {"82 82 06 F6 82 06 83 01 02 03", {IE::ReleaseAll{}, IE::ReleaseAll{}}},
      {"81 82 04 83 61 61 F4 A1 00 00", {IE::Key{"a", false}}},
      {"81 82 03 82 00 39 7F FF", {IE::Wheel{0, -32768}}},
  };
  for (const auto& c : cases) {
    auto got = events_from(hex_bytes(c.hex));
    ASSERT_TRUE(got) << c.hex << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.hex;
  }
}

TEST(InputEvents, ErrorsFailTheWholeList) {
  using K = DecodeErrorKind;
  // Unknown kinds are dropped, but a known kind with a bad payload fails everything, including the
  // good events before it. The overflow cases sit just past the limits: 32768 for a wheel step,
  // 256 for a touch id and 2147483648 for a mouse delta. An empty text means that only the kind is
  // compared.
  struct Case {
    const char* hex;
    K kind;
    std::string_view text;
  } cases[] = {
      {"82 82 06 80 F6", K::Type, {}},
      {"81 83 06 80 00", K::Message, "expected enum (2-element array)"},
      {"81 9F 06 80 FF", K::Message, "expected enum (2-element array)"},
      {"81 82 00 82 00 FA 00 00 00 00", K::Type, {}},
      {"81 82 00 82 FB 3F F0 00 00 00 00 00 00 FA 00 00 00 00", K::Type, {}},
      {"81 82 03 82 00 19 80 00", K::Overflow, {}},
      {"81 82 07 84 19 01 00 00 FA 00 00 00 00 FA 00 00 00 00", K::Overflow, {}},
      {"81 82 01 82 1A 80 00 00 00 00", K::Overflow, {}},
      {"81 82 04 81 61 61", K::MissingValue, "missing value: InputEvent::Key::down"},
      {"81 82 05 81 62 C3 28", K::Utf8, {}},
      {"81 82 05 81 7F 61 61 FF", K::Type, {}},
      {"82 82 06 80 82 01", K::EndOfInput, {}},
  };
  for (const auto& c : cases) {
    auto got = events_from(hex_bytes(c.hex));
    ASSERT_FALSE(got) << c.hex;
    EXPECT_EQ(got.error().kind, c.kind) << c.hex << ": " << got.error().to_string();
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().to_string(), c.text);
    }
  }
  // NaN and infinities are accepted as they come.
  auto nan = events_from(hex_bytes("81 82 00 82 FA 7F C0 00 00 FA 7F 80 00 00"));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(std::get<IE::MouseMove>(nan->at(0).v).x));
}

TEST(ControllerMsgWire, ByteExamples) {
  // A frame starts with the body's length as four bytes, lowest first, not counting those four:
  // the Input frame has 0C for its 12 body bytes. The Settings body has only five items, because
  // no item is written for the priority when it is Latency.
  struct Case {
    ControllerMsg m;
    Bytes frame;
  } cases[] = {
      {CM::Audio{true}, hex_bytes("04 00 00 00 82 08 81 F5")},
      {CM::SelectDisplay{1}, hex_bytes("04 00 00 00 82 05 81 01")},
      {CM::ListDir{}, hex_bytes("03 00 00 00 82 0F 80")},
      {CM::Input{1000000, {IE::ReleaseAll{}}}, hex_bytes("0C 00 00 00 82 01 82 1A 00 0F 42 40 81 82 06 80")},
      {CM::ListDir{"C:\\"}, hex_bytes("07 00 00 00 82 0F 81 63 43 3A 5C")},
      {CM::Settings{QualitySettings{30, 8000, 0, true, Codec::H264, VideoPriority::Latency}},
       hex_bytes("0C 00 00 00 82 03 81 85 18 1E 19 1F 40 00 F5 00")},
      {CM::RequestKeyframe{70000}, hex_bytes("08 00 00 00 82 04 81 1A 00 01 11 70")},
      {CM::Clipboard{"x"}, hex_bytes("05 00 00 00 82 07 81 61 78")},
      {CM::Mic{false}, hex_bytes("04 00 00 00 82 0A 81 F4")},
      {CM::FileOpen{1, "a", 300}, hex_bytes("09 00 00 00 82 0B 83 01 61 61 19 01 2C")},
      {CM::FileData{1, {9, 9}}, hex_bytes("07 00 00 00 82 0C 82 01 42 09 09")},
      {CM::FileClose{1}, hex_bytes("04 00 00 00 82 0D 81 01")},
      {CM::FileCancel{2}, hex_bytes("04 00 00 00 82 0E 81 02")},
      {CM::Download{3, "f"}, hex_bytes("06 00 00 00 82 10 82 03 61 66")},
  };
  for (const auto& c : cases) {
    // Using the debug text as the label also runs debug_string on every message in the table.
    SCOPED_TRACE(debug_string(c.m));
    Bytes f = encode_controller_msg(c.m);
    EXPECT_EQ(f, c.frame);
    // The decoder takes a body, so the four length bytes are cut off first.
    auto back = decode_controller_msg(ByteView(f).subspan(4));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c.m);
  }
  DirectOffer o{2, {SocketAddr{IpAddr::v4(127, 0, 0, 1), 9}}, {}};
  Bytes d = encode_controller_msg(CM::Direct{o});
  // Only the start of this frame is compared: 82 09 for the message, 81 for its one field and 83
  // for the offer's three items. The round trip below covers the rest.
  EXPECT_EQ(Bytes(d.begin() + 4, d.begin() + 8), hex_bytes("82 09 81 83"));
  EXPECT_EQ(*decode_controller_msg(ByteView(d).subspan(4)), ControllerMsg(CM::Direct{o}));
}

TEST(ControllerMsgWire, ReaderRules) {
  // One message serves all the cases, as in a lane's reader, so each decode starts with what the
  // previous one left behind. A field that isn't reset would show up in a later comparison.
  ControllerMsg m;
  // Newer indices are skipped, whatever follows.
  for (const char* h : {"82 00 80", "82 02 80", "82 06 80", "82 11 80", "82 20 80"}) {
    auto r = read_controller_body(hex_bytes(h), LaneKind::Control, m);
    // The result has to be a success that holds false. The indices cover 0, the gaps at 2 and 6,
    // 17 just past the last one, and -1.
    ASSERT_TRUE(r) << h;
    EXPECT_FALSE(*r) << h;
  }
  // A null path counts as none, while 60 is an empty path. The payload array may be indefinite or
  // have extra items, unlike the outer array, whose head must say two.
  struct Ok {
    const char* hex;
    LaneKind lane;
    ControllerMsg want;
  } ok[] = {
      {"82 0F 80", LaneKind::Control, CM::ListDir{}},
      {"82 0F 81 F6", LaneKind::Control, CM::ListDir{}},
      {"82 0F 81 60", LaneKind::Control, CM::ListDir{""}},
      {"82 08 82 F5 A0", LaneKind::Control, CM::Audio{true}},
      {"82 08 9F F5 FF", LaneKind::Control, CM::Audio{true}},
      {"82 08 81 F5 FF FF", LaneKind::Control, CM::Audio{true}},  // bytes after the message
      {"82 07 81 61 61", LaneKind::Bulk, CM::Clipboard{"a"}},
  };
  for (const auto& c : ok) {
    auto r = read_controller_body(hex_bytes(c.hex), c.lane, m);
    ASSERT_TRUE(r && *r) << c.hex << (r ? "" : ": " + r.error().to_string());
    EXPECT_EQ(m, c.want) << c.hex;
  }
  using K = DecodeErrorKind;
  // Both directions of a wrong lane are covered: clipboard on control and input on bulk. The last
  // case has all its fields but no break to end the payload, so it fails with EndOfInput. As
  // above, an empty text leaves only the kind to compare.
  struct Bad {
    const char* hex;
    LaneKind lane;
    K kind;
    std::string_view text;
  } bad[] = {
      {"82 08 80", LaneKind::Control, K::MissingValue, "missing value: ControllerMsg::Audio::enabled"},
      {"82 08 81 01", LaneKind::Control, K::Type, {}},
      {"82 05 81 19 01 00", LaneKind::Control, K::Overflow, {}},
      {"83 08 81 F5 00", LaneKind::Control, K::Message, "expected enum (2-element array)"},
      {"9F 08 81 F5 FF", LaneKind::Control, K::Message, "expected enum (2-element array)"},
      {"A1 08 81", LaneKind::Control, K::Type, {}},
      {"", LaneKind::Control, K::EndOfInput, {}},
      {"82 07 81 61 61", LaneKind::Control, K::Message, "a message on the wrong lane"},
      {"82 01 82 00 81 82 06 80", LaneKind::Bulk, K::Message, "a message on the wrong lane"},
      {"82 03 81 84 18 1E 19 1F 40 00 F5", LaneKind::Control, K::MissingValue, "missing value: QualitySettings::codec"},
      {"82 0B 82 01 61 61", LaneKind::Bulk, K::MissingValue, "missing value: ControllerMsg::FileOpen::size"},
      {"82 01 9F 00 81 82 06 80", LaneKind::Control, K::EndOfInput, {}},
  };
  for (const auto& c : bad) {
    auto r = read_controller_body(hex_bytes(c.hex), c.lane, m);
    // An error is required here; a result holding false would mean that the message was skipped.
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().kind, c.kind) << c.hex << ": " << r.error().to_string();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().to_string(), c.text);
    }
  }
  // An unknown address family inside Direct is nested: the message fails, it isn't skipped.
  auto nested = read_controller_body(hex_bytes("82 09 81 83 01 81 82 02 82 44 01 02 03 04 01 40"), LaneKind::Control, m);
  // Message index 9 is known and only the address index 2 inside it is not. A skipped message
  // would be a success holding false, so this check tells the two outcomes apart.
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().to_string().find("an unknown variant where the protocol doesn't allow skipping"),
            std::string::npos);
  // An input batch with a newer event between two known ones keeps both.
  auto batch = read_controller_body(hex_bytes("82 01 82 05 83 82 06 80 82 0B 80 82 01 82 01 02"), LaneKind::Control, m);
  // Checks for success before looking at the value, which must be true because the message itself
  // is kept even though one of its events isn't.
  ASSERT_TRUE(batch && *batch);
  // The event with index 0B is gone, and its neighbours stand next to each other in their old
  // order.
  EXPECT_EQ(m, ControllerMsg(CM::Input{5, {IE::ReleaseAll{}, IE::MouseDelta{1, 2}}}));
}

TEST(ControllerMsgWire, DebugFormsHideTypedAndCopiedText) {
  std::string s = debug_string(ControllerMsg(CM::Input{1, {IE::Text{"hunter2"}, IE::Key{"KeyA", true}}}));
  // Only the absence of the typed text is checked, so the wording of the event's debug form may
  // change freely.
  EXPECT_EQ(s.find("hunter2"), std::string::npos);
  // The count is in bytes: "secret" has six.
  EXPECT_EQ(debug_string(ControllerMsg(CM::Clipboard{"secret"})), "Clipboard { text: <6 bytes> }");
}

}  // namespace
}  // namespace tessary::proto
