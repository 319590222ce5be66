/*
 * Pins the wire format of host messages to literal bytes, so a change in field order, numbering or
 * optional handling shows up as a failed comparison. Encoding is checked against hand-written
 * frames together with the queue class, slot and row, and the same frames are then decoded and
 * compared with the original message. Further tables feed in bodies the encoder wouldn't produce,
 * to fix what the readers tolerate and which error they give otherwise. The shared display
 * constants and helpers at the top build the larger examples.
 */
#include "proto/host_msg.h"

#include <gtest/gtest.h>

#include "proto/testing/memory_stream.h"

namespace tessary::proto {
namespace {

using testing::concat;
using testing::hex_bytes;
using HM = HostMsg;

// 87 opens seven fields: index 0, the text "B", x and y 0, width 19 0A 00 (2560), height 19 05 A0
// (1440) and F5 for true.
const Bytes kScreenB = hex_bytes("87 00 61 42 00 00 19 0A 00 19 05 A0 F5");
// Covers a negative coordinate: 39 07 7F stands for -1 - 1919, which is -1920.
const Bytes kScreenA = hex_bytes("87 01 61 41 39 07 7F 00 19 07 80 19 04 38 F4");
const DisplayInfo kB{0, "B", 0, 0, 2560, 1440, true};
const DisplayInfo kA{1, "A", -1920, 0, 1920, 1080, false};

// Lists display 1 after display 0 with one codec and one action, so both byte examples above
// appear inside the encoded hello in this order.
HostHello hello() {
  return HostHello{"h", "w", "0.2.3", {kB, kA}, 0, {Codec::H264}, HostPlatform::Windows, false, {SystemAction::SecureAttention}};
}

// Collects what fn writes into a plain buffer, with no envelope or length prefix, so a single
// record can be compared by itself.
template <class F>
Bytes encoded_by(F&& fn) {
  Bytes out;
  Writer w(out);
  fn(w);
  return out;
}

TEST(HostHelloWire, ByteExamples) {
  EXPECT_EQ(encoded_by([](Writer& w) { encode_display_info(w, kB); }), kScreenB);
  EXPECT_EQ(encoded_by([](Writer& w) { encode_display_info(w, kA); }), kScreenA);
  // 89 announces nine fields, and 82 the two displays. The last seven bytes are current display 0,
  // codecs [0], platform 0, touch false and actions [10]. The sizes add up as 12 + 13 + 15 + 7 =
  // 47.
  Bytes item = concat({hex_bytes("89 61 68 61 77 65 30 2E 32 2E 33 82"), kScreenB, kScreenA, hex_bytes("00 81 00 00 F4 81 0A")});
  EXPECT_EQ(item.size(), 47u);
  EXPECT_EQ(encoded_by([](Writer& w) { encode_host_hello(w, hello()); }), item);
  EncodedHostFrame f = encode_frame(HM::Hello{hello()});
  // The prefix is a little-endian 32-bit length: 0x32 is 50, made of the three bytes 82 01 81 and
  // the 47 of the hello.
  EXPECT_EQ(*f.frame, concat({hex_bytes("32 00 00 00 82 01 81"), item}));
  EXPECT_EQ(f.cls, SendClass::Replace);
  EXPECT_EQ(f.slot, 0);
  EXPECT_EQ(f.row, 0);
  // The decoder wants the body alone, so the four prefix bytes are cut off first.
  EXPECT_EQ(*decode_host_msg(ByteView(*f.frame).subspan(4)), HostMsg(HM::Hello{hello()}));
}

TEST(HostHelloWire, Readers) {
  Bytes head = hex_bytes("61 68 61 77 65 30 2E 32 2E 33 82");
  Bytes tail9 = hex_bytes("00 81 00 00 F4 81 0A");
  // Varies only the array count and the bytes after the displays; the caller must keep the two in
  // agreement unless the mismatch is the point of the case.
  auto hello_of = [&](const char* count, const Bytes& rest) {
    Bytes b = concat({hex_bytes(count), head, kScreenB, kScreenA, rest});
    Reader r(b);
    return decode_host_hello(r);
  };
  // Ten elements, the last a map the reader doesn't know: it is skipped and the result is
  // unchanged.
  EXPECT_EQ(*hello_of("8A", concat({tail9, hex_bytes("A1 00 00")})), hello());
  // With eight elements the actions are missing. They are required, so the hello fails instead of
  // getting an empty list.
  auto eight = hello_of("88", hex_bytes("00 81 00 00 F4"));
  ASSERT_FALSE(eight);
  EXPECT_EQ(eight.error().to_string(), "missing value: HostHello::actions");
  // Touch is given as the integer 1, which isn't accepted as a boolean.
  EXPECT_EQ(hello_of("89", hex_bytes("00 81 00 00 01 81 0A")).error().kind, DecodeErrorKind::Type);

  // Codec 9, platform 7 and action 42 have no names here, yet their raw numbers are kept. Encoding
  // the result again must give the same bytes, so unknown values survive a round trip.
  auto unknowns = hello_of("89", hex_bytes("00 81 09 07 F4 81 18 2A"));
  ASSERT_TRUE(unknowns) << unknowns.error().to_string();
  EXPECT_EQ(unknowns->platform.value, 7u);
  EXPECT_EQ(unknowns->codecs.at(0).value, 9u);
  EXPECT_EQ(unknowns->actions.at(0).value, 42u);
  EXPECT_EQ(encoded_by([&](Writer& w) { encode_host_hello(w, *unknowns); }),
            concat({hex_bytes("89"), head, kScreenB, kScreenA, hex_bytes("00 81 09 07 F4 81 18 2A")}));

  using K = DecodeErrorKind;
  // The first case has x = -2147483649, one below the smallest 32-bit signed number. The second
  // has index 256, one above the largest byte. The third opens an indefinite-length array with 9F
  // and never closes it.
  struct Case {
    Bytes in;
    K kind;
  } lists[] = {
      {hex_bytes("81 87 00 61 42 3A 80 00 00 00 00 01 01 F5"), K::Overflow},
      {hex_bytes("81 87 19 01 00 61 42 00 00 01 01 F5"), K::Overflow},
      {concat({hex_bytes("9F"), kScreenB}), K::EndOfInput},
  };
  for (const auto& c : lists) {
    Reader r(c.in);
    auto l = decode_display_list(r);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().kind, c.kind) << l.error().to_string();
  }
  // The same indefinite-length list closed by FF is accepted, though the encoder writes definite
  // lengths.
  Bytes indef = concat({hex_bytes("9F"), kScreenB, hex_bytes("FF")});
  Reader r(indef);
  EXPECT_EQ(*decode_display_list(r), std::vector<DisplayInfo>{kB});
}

TEST(HostMsgWire, FrameExamples) {
  // Each row holds a message, its full frame and the expected queue settings. In the frames the
  // byte after 82 is the wire index; for instance 07 is Cursor, and its reference {3, 300} appears
  // as 82 03 19 01 2C. Pairs with and without optional fields show which are dropped at the end
  // and which become F6.
  struct Case {
    HostMsg m;
    Bytes frame;
    SendClass cls;
    std::uint8_t slot, row;
  } cases[] = {
      {HM::AwaitingApproval{}, hex_bytes("03 00 00 00 82 02 80"), SendClass::Append, 0, 0},
      {HM::Bye{ByeReason::Declined}, hex_bytes("04 00 00 00 82 09 81 02"), SendClass::Append, 0, 0},
      {HM::Bye{ByeReason(7)}, hex_bytes("04 00 00 00 82 09 81 07"), SendClass::Append, 0, 0},
      {HM::Cursor{CursorVisibility::Hidden, std::nullopt}, hex_bytes("04 00 00 00 82 07 81 00"), SendClass::Latest, 1, 0},
      {HM::Cursor{CursorVisibility::Shown, CursorRef{3, 300}}, hex_bytes("09 00 00 00 82 07 82 01 82 03 19 01 2C"),
       SendClass::Latest, 1, 0},
      {HM::Mic{MicState::Ready, std::nullopt}, hex_bytes("04 00 00 00 82 0C 81 02"), SendClass::Append, 0, 0},
      {HM::Mic{MicState::Failed, "x"}, hex_bytes("06 00 00 00 82 0C 82 04 61 78"), SendClass::Append, 0, 0},
      {HM::FileClose{5}, hex_bytes("04 00 00 00 82 11 81 05"), SendClass::Append, 0, 1},
      {HM::FileResult{1, FileState::Failed, std::nullopt, "x"}, hex_bytes("08 00 00 00 82 0D 84 01 01 F6 61 78"),
       SendClass::Append, 0, 0},
      {HM::FileResult{1, FileState::Saved, "p", std::nullopt}, hex_bytes("07 00 00 00 82 0D 83 01 00 61 70"),
       SendClass::Append, 0, 0},
      {HM::FileResult{2, FileState::Cancelled, std::nullopt, std::nullopt}, hex_bytes("05 00 00 00 82 0D 82 02 02"),
       SendClass::Append, 0, 0},
      {HM::Displays{{kB}, 0}, concat({hex_bytes("12 00 00 00 82 04 82 81"), kScreenB, hex_bytes("00")}), SendClass::Latest,
       0, 0},
      {HM::Notice{proto::Notice{proto::Notice::CaptureFailed{"e"}}}, hex_bytes("08 00 00 00 82 05 81 82 02 81 61 65"),
       SendClass::Append, 0, 0},
      {HM::Notice{std::nullopt}, hex_bytes("03 00 00 00 82 05 80"), SendClass::Append, 0, 0},
      {HM::Encoder{EncoderInfo{Codec::H264, "OpenH264", false, 1920, 1080}},
       hex_bytes("15 00 00 00 82 06 81 85 00 68 4F 70 65 6E 48 32 36 34 F4 19 07 80 19 04 38"), SendClass::Append, 0, 0},
      {HM::Clipboard{"c"}, hex_bytes("05 00 00 00 82 08 81 61 63"), SendClass::Append, 0, 1},
      {HM::CursorImage{CursorRef{0, 1}, CursorShape{1, 1, 0, 0, {1, 2, 3, 4}}},
       hex_bytes("10 00 00 00 82 0A 82 82 00 01 85 01 01 00 00 44 01 02 03 04"), SendClass::Append, 0, 1},
      {HM::FileOpen{1, "n", 2}, hex_bytes("07 00 00 00 82 0F 83 01 61 6E 02"), SendClass::Append, 0, 1},
      {HM::FileData{1, {7}}, hex_bytes("06 00 00 00 82 10 82 01 41 07"), SendClass::Append, 0, 1},
      {HM::DirList{DirListing{"/", std::nullopt, {DirEntry{"a", "/a", true, 0, 5}}, {}, std::nullopt, false}},
       hex_bytes("14 00 00 00 82 0E 81 86 61 2F F6 81 85 61 61 62 2F 61 F5 00 05 80 F6 F4"), SendClass::Append, 0, 1},
  };
  for (const auto& c : cases) {
    // Names the failing row, and also runs the debug formatter on each message in the table.
    SCOPED_TRACE(debug_string(c.m));
    EncodedHostFrame f = encode_frame(c.m);
    EXPECT_EQ(*f.frame, c.frame);
    EXPECT_EQ(f.cls, c.cls);
    EXPECT_EQ(f.slot, c.slot);
    EXPECT_EQ(f.row, c.row);
    // Row 1 stands for the bulk lane, so this also checks that the sender's row and the receiver's
    // lane rule agree.
    auto back = read_host_body(ByteView(*f.frame).subspan(4), c.row ? LaneKind::Bulk : LaneKind::Control);
    // Two layers are tested: the read must succeed, and it must not be an empty optional, which
    // would mean the message was skipped.
    ASSERT_TRUE(back && *back) << (back ? "skipped" : back.error().to_string());
    EXPECT_EQ(**back, c.m);
  }
}

TEST(HostMsgWire, ReaderRules) {
  // The indexes are 0, 3, 18 and -1 (byte 20). The error position is 1, the offset of the index
  // just after the array byte.
  for (const char* h : {"82 00 80", "82 03 80", "82 12 80", "82 20 80"}) {
    Bytes b = hex_bytes(h);
    auto m = decode_host_msg(b);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, DecodeErrorKind::UnknownVariant);
    EXPECT_EQ(m.error().pos, 1u);
    // The same body that fails in decode_host_msg is a success without a message here, so a newer
    // peer doesn't end the session by itself.
    auto step = read_host_body(b, LaneKind::Control);
    ASSERT_TRUE(step) << h;
    EXPECT_EQ(*step, std::nullopt);
  }
  // Unusual bodies that must still decode. They cover a map as ignored payload, indefinite length,
  // null and undefined, surplus elements, and bytes after the end of the message. In 82 05 82 82
  // 07 80 01 a notice of unknown kind 7 is followed by another element, so the skip has to stop
  // exactly at the notice's end.
  struct Ok {
    const char* hex;
    HostMsg want;
  } ok[] = {
      {"82 02 A1 01 02", HM::AwaitingApproval{}},
      {"82 07 9F 01 FF", HM::Cursor{CursorVisibility::Shown, std::nullopt}},
      {"82 07 82 01 F6", HM::Cursor{CursorVisibility::Shown, std::nullopt}},
      {"82 07 83 01 F6 00", HM::Cursor{CursorVisibility::Shown, std::nullopt}},
      {"82 05 80", HM::Notice{}},
      {"82 05 81 F6", HM::Notice{}},
      {"82 05 81 F7", HM::Notice{}},
      {"82 05 81 82 07 80", HM::Notice{}},
      {"82 05 81 82 07 F5", HM::Notice{}},
      {"82 05 82 82 07 80 01", HM::Notice{}},
      {"82 05 81 82 06 82 F5 F4", HM::Notice{proto::Notice{proto::Notice::MissingPermissions{true, false}}}},
      {"82 05 81 82 02 82 61 65 05", HM::Notice{proto::Notice{proto::Notice::CaptureFailed{"e"}}}},
      {"82 05 81 82 00 83 01 02 03", HM::Notice{proto::Notice{proto::Notice::NoDisplays{}}}},
      {"82 06 81 85 07 61 6E F5 01 02", HM::Encoder{EncoderInfo{Codec(7), "n", true, 1, 2}}},
      {"82 09 81 07 FF FF", HM::Bye{ByeReason(7)}},
  };
  for (const auto& c : ok) {
    auto m = decode_host_msg(hex_bytes(c.hex));
    ASSERT_TRUE(m) << c.hex << ": " << m.error().to_string();
    EXPECT_EQ(*m, c.want) << c.hex;
  }
  using K = DecodeErrorKind;
  // An empty text means that only the error kind is compared. The two wrong-lane rows are
  // well-formed messages, so nothing but the lane check can reject them.
  struct Bad {
    const char* hex;
    LaneKind lane;
    K kind;
    std::string_view text;
  } bad[] = {
      {"82 09 80", LaneKind::Control, K::MissingValue, "missing value: HostMsg::Bye::_0"},
      {"82 04 81 80", LaneKind::Control, K::MissingValue, "missing value: HostMsg::Displays::current"},
      {"82 04 82 80 19 01 00", LaneKind::Control, K::Overflow, {}},
      {"83 02 80 00", LaneKind::Control, K::Message, "expected enum (2-element array)"},
      {"9F 02 80 FF", LaneKind::Control, K::Message, "expected enum (2-element array)"},
      {"82 08 81 61 63", LaneKind::Control, K::Message, "a message on the wrong lane"},
      {"82 09 81 00", LaneKind::Bulk, K::Message, "a message on the wrong lane"},
      {"82 05 81 82 06 81 F5", LaneKind::Control, K::MissingValue, "missing value: Notice::MissingPermissions::input"},
      {"82 05 81 82 02 80", LaneKind::Control, K::MissingValue, "missing value: Notice::CaptureFailed::detail"},
      {"82 05 81 81 02", LaneKind::Control, K::Message, "expected enum (2-element array)"},
      {"82 07 9F 01", LaneKind::Control, K::EndOfInput, {}},
      {"82 0E 81 85 61 2F F6 80 80 F6", LaneKind::Bulk, K::MissingValue, "missing value: DirListing::truncated"},
      {"82 0E 81 86 61 2F F6 81 84 61 61 61 62 F5 00 80 F6 F4", LaneKind::Bulk, K::MissingValue,
       "missing value: DirEntry::modified"},
      {"82 0A 82 82 00 01 84 01 01 00 00", LaneKind::Bulk, K::MissingValue, "missing value: CursorShape::rgba"},
      {"82 06 81 84 00 61 6E F5 01", LaneKind::Control, K::MissingValue, "missing value: EncoderInfo::height"},
      {"82 07 82 01 81 03", LaneKind::Control, K::MissingValue, "missing value: CursorRef::generation"},
  };
  for (const auto& c : bad) {
    // Goes through read_host_body, because decode_host_msg has no lane to check.
    auto r = read_host_body(hex_bytes(c.hex), c.lane);
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().kind, c.kind) << c.hex << ": " << r.error().to_string();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().to_string(), c.text);
    }
  }
  // A listing whose parent is null and whose error is a text.
  auto l = decode_host_msg(hex_bytes("82 0E 81 86 61 2F F6 80 80 61 65 F5"));
  ASSERT_TRUE(l) << l.error().to_string();
  const auto& listing = std::get<HM::DirList>(l->v).listing;
  // F6 in the second position is the null parent, and 61 65 in the fifth is the error text "e".
  EXPECT_EQ(listing.parent, std::nullopt);
  EXPECT_EQ(listing.error, "e");
  EXPECT_TRUE(listing.truncated);
}

// The content "pw" must not appear in the output, only its length of two bytes.
TEST(HostMsgWire, DebugFormsHideClipboardAndData) {
  EXPECT_EQ(debug_string(HostMsg(HM::Clipboard{"pw"})), "Clipboard { text: <2 bytes> }");
  EXPECT_EQ(debug_string(HostMsg(HM::FileData{3, {1, 2, 3}})), "FileData { id: 3, data: <3 bytes> }");
}

}  // namespace
}  // namespace tessary::proto
