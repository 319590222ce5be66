// Differential test against an independent CBOR implementation (Python's cbor2, Debian's
// python3-cbor2): everything our writer emits is well-formed and in the shortest form, and
// what cbor2 writes in the forms the protocol accepts (indefinite lengths, unknown keys,
// trailing items, wider heads) our reader accepts.

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "proto/controller_msg.h"
#include "proto/handshake.h"
#include "proto/host_msg.h"
#include "proto/relay.h"
#include "proto/testing/memory_stream.h"

namespace tessary::proto {
namespace {

// The path is fixed, so both tests need an interpreter there that can import cbor2. When either is
// absent, the error text becomes the script's output, and the tests fail on the missing result
// lines.
constexpr const char* kPython = "/usr/bin/python3";

// Python helpers for the scripts: F32 writes a single-precision float, Raw embeds bytes
// that are already CBOR, indef/imap build indefinite containers from cbor2-encoded items.
constexpr const char* kPrelude = R"PY(
import sys, struct, cbor2, io

class F32:
    def __init__(self, x): self.x = x
class Raw:
    def __init__(self, b): self.b = b

def _default(enc, v):
    if isinstance(v, F32): enc.write(b'\xfa' + struct.pack('>f', v.x))
    elif isinstance(v, Raw): enc.write(v.b)
    else: raise ValueError('unencodable %r' % (v,))

def enc(v): return cbor2.dumps(v, default=_default)
def indef(*items): return Raw(b'\x9f' + b''.join(enc(i) for i in items) + b'\xff')
def imap(*pairs): return Raw(b'\xbf' + b''.join(enc(k) + enc(v) for k, v in pairs) + b'\xff')
)PY";

// Runs the prelude followed by `script` in a fresh interpreter and returns all it printed. The
// exit status isn't reported, so callers must judge success from the text: an expected line that
// isn't there means failure.
std::string run_python(const std::string& script) {
  // mkstemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal. Afterwards `path` holds the real file name.
  char path[] = "/tmp/tessary-cbor2-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  {
    // The script is written through a second handle opened by name. The inner scope destroys the
    // stream, and so flushes it, before Python starts; without that the interpreter could read an
    // empty or cut-off script.
    std::ofstream f(path);
    f << kPrelude << script;
  }
  close(fd);
  // Standard error is merged into the pipe, so a traceback lands in the returned string and shows
  // up in the assertion messages.
  std::string cmd = std::string(kPython) + " " + path + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  // Removed only after pclose has waited for the interpreter, which needs the file when it starts.
  std::remove(path);
  return out;
}

std::string hex_of(ByteView b) { return hex(b); }

// Drops the four length bytes that stand before a frame's body, since they aren't CBOR. The frame
// must have at least four bytes. Encoders that return a bare record, such as encode_handshake_init
// below, are used without this.
Bytes body(const Bytes& frame) { return Bytes(frame.begin() + 4, frame.end()); }

// Every kind of item our writers produce, as bodies or records.
std::vector<std::pair<std::string, Bytes>> our_outputs() {
  using IE = InputEvent;
  std::array<std::uint8_t, 32> cert{};
  cert[0] = 0xAA;
  DirectOffer offer{70000, {SocketAddr{IpAddr::v4(192, 168, 1, 20), 50000}, SocketAddr{IpAddr::v6_of({0xfe, 0x80}), 8}}, cert};
  Secret16 s{};
  s[3] = 9;
  // The second display has a negative origin so that major type 1 is covered too: -1920 is held as
  // 1919, because the stored value is -1-v.
  HostHello hello{"host", "Windows 11", "0.2.3",
                  {DisplayInfo{0, "DISPLAY1", 0, 0, 2560, 1440, true}, DisplayInfo{1, "DISPLAY2", -1920, -300, 1920, 1080, false}},
                  0, {Codec::H264, Codec(9)}, HostPlatform::Windows, false, {SystemAction::SecureAttention}};
  // The values are spread over the CBOR head widths, where a shortest-form mistake would show. A
  // length of 23 still fits the initial byte, 24 is the first that needs one more, 300 needs two
  // more, 70000 needs four and 2^40 needs eight. When adding a message kind, give it a name that
  // no other entry has, because results are looked up by name.
  std::vector<std::pair<std::string, Bytes>> out = {
      {"register", body(encode_client_msg(ClientMsg::Register{SavedCode{123456, s}, true, false}))},
      {"connect", body(encode_client_msg(ClientMsg::Connect{4294967295u, 999999, s, Bytes(300, 1)}))},
      {"recording", body(encode_client_msg(ClientMsg::RecordingNotice{UINT64_MAX}))},
      {"login", body(encode_client_msg(ClientMsg::Login{"ana", std::string(24, 'p')}))},
      {"client_hello", body(encode_client_hello(ClientHello{9, 9, 0, "pc", "Linux", 1}))},
      {"server_msg", body(encode_server_msg(ServerMsg::ConnectResult{
                         7, SessionGrant{1ull << 40, "h", "o", s, SocketAddr{IpAddr::v4(1, 2, 3, 4), 65535}},
                         ConnectRefusal::Busy}))},
      {"input", body(encode_controller_msg(ControllerMsg::Input{
                    1000000, {IE::MouseMove{0.5f, 0.25f}, IE::MouseDelta{-100000, 70000}, IE::Wheel{-32768, 32767},
                              IE::Key{"KeyA", true}, IE::Text{std::string(30, 'x')}, IE::ReleaseAll{},
                              IE::Touch{3, TouchPhase::Up, 0.1f, 0.9f}, IE::System{SystemAction(42)},
                              IE::MouseButton{MouseButton::Forward, false}}}))},
      {"settings", body(encode_controller_msg(ControllerMsg::Settings{QualitySettings{120, 100000, 65535, false, Codec::AV1, VideoPriority::Clarity}}))},
      {"direct", body(encode_controller_msg(ControllerMsg::Direct{offer}))},
      {"file_data", body(encode_controller_msg(ControllerMsg::FileData{1, Bytes(70000, 3)}))},
      {"hello", body(encode_host_msg(HostMsg::Hello{hello}))},
      {"cursor_image", body(encode_host_msg(HostMsg::CursorImage{CursorRef{255, UINT64_MAX}, CursorShape{32, 32, 1, 2, Bytes(4096, 7)}}))},
      {"dir_list", body(encode_host_msg(HostMsg::DirList{DirListing{"/", std::nullopt, {DirEntry{"a", "/a", false, 1ull << 33, 1700000000000}}, {DirEntry{"Home", "/home", true, 0, 0}}, "denied", true}}))},
      {"file_result", body(encode_host_msg(HostMsg::FileResult{1, FileState::Failed, std::nullopt, "disk full"}))},
      {"notice", body(encode_host_msg(HostMsg::Notice{Notice{Notice::MissingPermissions{true, false}}}))},
      {"handshake_init", encode_handshake_init(HandshakeInit{NoisePattern::XXpsk3, Bytes(33, 2), Bytes(96, 3)})},
      {"handshake_reply", body(encode_handshake_reply(failure_reply(HandshakeFailure::Unsupported)))},
      {"intro", encode_controller_intro(ControllerIntro{1, 1, 3, "tech", "Linux", QualitySettings{}, true})},
      {"verdict", encode_host_verdict(HostVerdict{1, 3, std::nullopt, 1, 1})},
  };
  return out;
}

// Each output is decoded by cbor2, encoded again and compared byte for byte. cbor2 writes shortest
// heads and definite lengths, so a wider head or an indefinite container on our side makes the two
// differ. Map entries come back in the order they were read, so key order isn't judged here.
TEST(Cbor2Differential, OurOutputIsWellFormedShortestCbor) {
  // Python has only double-precision floats, which cbor2 would write as nine bytes (0xFB). to_f32
  // therefore wraps each one, also inside lists and maps, so that 0.5 comes out as the five bytes
  // FA 3F 00 00 00. The decoder stops after one item, and comparing fp.tell() with the length is
  // what catches leftover bytes.
  std::string script = R"PY(
def to_f32(v):
    # Our writer emits floats in single precision; mirror that when re-encoding.
    if isinstance(v, float): return F32(v)
    if isinstance(v, list): return [to_f32(x) for x in v]
    if isinstance(v, dict): return {k: to_f32(x) for k, x in v.items()}
    return v
for line in sys.stdin if False else CASES:
    name, h = line
    data = bytes.fromhex(h)
    fp = io.BytesIO(data)
    try:
        value = cbor2.CBORDecoder(fp).decode()
    except Exception as e:
        print('FAIL', name, 'not well-formed:', e); continue
    if fp.tell() != len(data):
        print('FAIL', name, 'trailing bytes'); continue
    again = enc(to_f32(value))
    if again != data:
        print('FAIL', name, 'not in the shortest form:', again.hex())
        continue
    print('OK', name)
)PY";
  std::string cases = "CASES = [\n";
  auto outputs = our_outputs();
  // Names are pasted into Python source between single quotes without escaping, so they mustn't
  // contain quotes or backslashes.
  for (const auto& [name, bytes] : outputs) cases += "  ('" + name + "', '" + hex_of(bytes) + "'),\n";
  cases += "]\n";
  // The list goes first because the script's loop runs at module level and needs CASES to be
  // defined already.
  std::string out = run_python(cases + script);
  // Asking for a positive line per name catches a script that died early, which prints no FAIL at
  // all. The newline in the search makes the whole name match, not just the start of a longer one.
  for (const auto& [name, bytes] : outputs) EXPECT_NE(out.find("OK " + name + "\n"), std::string::npos) << name;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
}

// Each case: a Python expression whose cbor2 encoding is a body in a form the protocol
// accepts, and the check of what our decoder makes of it.
struct Accepted {
  // Serves as a Python literal, as a whitespace-delimited token in the output and as the lookup
  // key, so it must be unique and free of spaces and quotes.
  std::string name;
  // Evaluated with the prelude's helpers in scope; it must yield bytes, because the script calls
  // hex() on the result.
  std::string python;
  // A fatal assertion in here returns from the callback only, so the remaining cases still run.
  std::function<void(const Bytes&)> check;
};

TEST(Cbor2Differential, WeAcceptWhatCbor2WritesInTheAcceptedForms) {
  using IE = InputEvent;
  std::vector<Accepted> cases = {
      {"server_hello_unknown_keys", "enc({7: {'x': [1, 2]}, 1: 9, 0: 9, 2: 9, 3: 1})",
       [](const Bytes& b) { EXPECT_EQ(*decode_server_hello(b), (ServerHello{9, 9, 9, 1, false})); }},
      {"server_hello_indefinite", "enc(imap((0, 7), (1, 8), (2, None)))",
       [](const Bytes& b) { EXPECT_EQ(*decode_server_hello(b), (ServerHello{7, 8, std::nullopt, 0, false})); }},
      {"host_online_trailing", "enc([4, [123456, 'extra', {'a': [1.5, None]}]])",
       [](const Bytes& b) { EXPECT_EQ(*decode_server_msg(b), ServerMsg(ServerMsg::HostOnline{123456})); }},
      {"registered_indefinite", "enc([1, indef(654321, bytes(range(16)))])",
       [](const Bytes& b) {
         auto m = decode_server_msg(b);
         // Has to come before `m->v` is touched: reading the value of a failed result is
         // undefined.
         ASSERT_TRUE(m) << m.error().to_string();
         // std::get throws if another alternative was decoded, so this also checks that index 1
         // selects Registered.
         EXPECT_EQ(std::get<ServerMsg::Registered>(m->v).code, 654321u);
       }},
      {"incoming", "enc([3, [2**64 - 1, indef('tech', [0, bytes([127, 0, 0, 1])]), [1, [bytes(16), 443]], b'\\x01\\x02']])",
       [](const Bytes& b) {
         auto m = decode_server_msg(b);
         ASSERT_TRUE(m) << m.error().to_string();
         const auto& x = std::get<ServerMsg::Incoming>(m->v);
         // 2**64 - 1 is the largest value cbor2 writes as a plain integer; one more would become a
         // tagged bignum.
         EXPECT_EQ(x.session_id, UINT64_MAX);
         EXPECT_EQ(x.peer.name, "tech");
         EXPECT_EQ(x.observed.port, 443);
       }},
      {"account_short", "enc([6, ['ana']])",
       [](const Bytes& b) { EXPECT_EQ(*decode_server_msg(b), ServerMsg(ServerMsg::Account{"ana", std::nullopt, std::nullopt})); }},
      {"input_indefinite_newer_event",
       "enc([1, [5, indef([6, []], [12, [{'new': [1, 2, 3]}, 'x']], [4, ['KeyB', True, 'more']], [0, [F32(0.5), F32(1.0)]])]])",
       [](const Bytes& b) {
         auto m = decode_controller_msg(b);
         ASSERT_TRUE(m) << m.error().to_string();
         // Four events go in and three come out: index 12 is unknown and dropped alone, while its
         // neighbours keep their order. The extra 'more' after the key event's fields is skipped.
         // The floats are sent through F32 because the reader accepts single precision only.
         EXPECT_EQ(*m, ControllerMsg(ControllerMsg::Input{5, {IE::ReleaseAll{}, IE::Key{"KeyB", true}, IE::MouseMove{0.5f, 1.0f}}}));
       }},
      {"settings_indefinite", "enc([3, [indef(30, 8000, 0, True, 1, 1, 'later')]])",
       [](const Bytes& b) {
         auto m = decode_controller_msg(b);
         ASSERT_TRUE(m) << m.error().to_string();
         // The six known items are read by position, and 'later' is skipped before the break byte
         // ends the array.
         EXPECT_EQ(std::get<ControllerMsg::Settings>(m->v).settings,
                   (QualitySettings{30, 8000, 0, true, Codec::H265, VideoPriority::Clarity}));
       }},
      {"direct_with_extras", "enc([9, [[3, indef([0, [bytes([10, 0, 0, 1]), 80, 'x']]), bytes(32), {'k': 1}]]])",
       [](const Bytes& b) {
         auto m = decode_controller_msg(b);
         ASSERT_TRUE(m) << m.error().to_string();
         // Unknown items sit at two depths here, 'x' after the port and a map after the 32 bytes,
         // and neither may disturb the address.
         EXPECT_EQ(std::get<ControllerMsg::Direct>(m->v).offer.addrs.at(0), (SocketAddr{IpAddr::v4(10, 0, 0, 1), 80}));
       }},
      {"hello_ten_items",
       "enc([1, [['h', 'w', '0.2.3', indef([0, 'D', -1920, -1, 1920, 1080, True]), 0, [0, 9], 2, False, [10, 42], {'later': 1}]]])",
       [](const Bytes& b) {
         auto m = decode_host_msg(b);
         ASSERT_TRUE(m) << m.error().to_string();
         const auto& h = std::get<HostMsg::Hello>(m->v).hello;
         EXPECT_EQ(h.displays.at(0).x, -1920);
         EXPECT_EQ(h.displays.at(0).y, -1);
         EXPECT_EQ(h.platform, HostPlatform::Linux);
         // 42 is kept as a number. The tenth item, a map, is skipped after the nine known ones.
         EXPECT_EQ(h.actions.at(1).value, 42u);
       }},
      {"notice_newer", "enc([5, [[9, {'what': 'new'}], 'extra']])",
       [](const Bytes& b) { EXPECT_EQ(*decode_host_msg(b), HostMsg(HostMsg::Notice{})); }},
      {"dir_list", "enc([14, [['/', None, indef(['a', '/a', False, 2**40, 5]), [], 'e', True, 'later']]])",
       [](const Bytes& b) {
         auto m = decode_host_msg(b);
         ASSERT_TRUE(m) << m.error().to_string();
         // 2**40 doesn't fit 32 bits, so a narrowed size field would fail here.
         EXPECT_EQ(std::get<HostMsg::DirList>(m->v).listing.entries.at(0).size, 1ull << 40);
       }},
      {"verdict_any_order", "enc({9: [1, {'x': None}], 4: 1, 3: 1, 1: 3, 0: 1})",
       [](const Bytes& b) { EXPECT_EQ(*decode_host_verdict(b), (HostVerdict{1, 3, std::nullopt, 1, 1})); }},
      {"intro_indefinite", "enc(imap((6, True), (5, [30, 8000, 0, True, 0]), (4, 'Linux'), (3, 't'), (2, 3), (1, 1), (0, 1), (99, b'')))",
       [](const Bytes& b) {
         auto m = decode_controller_intro(b);
         ASSERT_TRUE(m) << m.error().to_string();
         // Audio is key 6, sent first: the entries arrive in descending order, followed by the
         // unknown key 99, so the decoder can't rely on key order.
         EXPECT_TRUE(m->audio);
         EXPECT_EQ(m->name, "t");
       }},
      {"reply_patterns", "enc({0: 0, 4: indef(0, 1, 2), 8: 'newer'})",
       [](const Bytes& b) {
         auto m = decode_handshake_reply(b);
         ASSERT_TRUE(m) << m.error().to_string();
         EXPECT_EQ(m->patterns->size(), 3u);
       }},
  };
  std::string script = "for name, value in CASES:\n    print(name, value.hex())\n";
  std::string list = "CASES = [\n";
  for (const auto& c : cases) list += "  ('" + c.name + "', " + c.python + "),\n";
  list += "]\n";
  // The expressions are all evaluated while the list is built, before anything is printed. One
  // that raises therefore leaves every case without output, and the traceback appears in the first
  // failure.
  std::string out = run_python(list + script);
  std::map<std::string, Bytes> produced;
  std::istringstream lines(out);
  std::string name, h;
  while (lines >> name >> h) produced[name] = testing::hex_bytes(h);
  // Walks the expected cases and not the parsed output, so a case that produced nothing is
  // noticed.
  for (const auto& c : cases) {
    // The checks are shared-looking lambdas whose failures give only a source position; the trace
    // adds the case name.
    SCOPED_TRACE(c.name);
    auto it = produced.find(c.name);
    ASSERT_NE(it, produced.end()) << out;
    c.check(it->second);
  }
}

}  // namespace
}  // namespace tessary::proto
