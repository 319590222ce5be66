// The JSON text of messages to the console, and the reading of messages from it.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "link/console/decode.h"
#include "link/console/json_writer.h"

namespace tessary::link {
namespace {

using proto::Problem;
using proto::ProblemKind;

// Python's json module as an independent reader: every text must parse.
bool python_parses_all(const std::vector<std::string>& texts) {
  // The fixed name means each run overwrites the file of the run before. One text goes on each
  // line, which works only while the writer escapes line breaks: a raw one inside a string would
  // split a message into two lines that don't parse.
  std::string path = ::testing::TempDir() + "console_json_lines.txt";
  FILE* f = std::fopen(path.c_str(), "w");
  for (const auto& t : texts) std::fprintf(f, "%s\n", t.c_str());
  std::fclose(f);
  // The program needs a real line break after the import, because Python takes no for statement
  // after a semicolon. The shell's single quotes carry that break through, so the Python code
  // inside uses double quotes only.
  std::string cmd = "python3 -c 'import json,sys\nfor l in open(sys.argv[1], encoding=\"utf-8\"): json.loads(l)' " + path;
  // A line that doesn't parse, or a byte that is not UTF-8, raises an exception and Python exits
  // with a nonzero status, which comes back as false. A system without python3 gives false as
  // well.
  return std::system(cmd.c_str()) == 0;
}

// Compares whole texts, so the order of members is fixed too. One AccountState is expected in two
// orders: error, name, required inside a reply, but required, name, error in an account message.
TEST(ConsoleWriter, MessagesAndEventsAsTheInterfaceReadsThem) {
  proto::HostHello hello;
  hello.hostname = "pc";
  hello.os = "Linux";
  hello.version = "0.2.3";
  hello.displays = {{0, "DISPLAY1", -1920, 0, 1920, 1080, true}};
  // The second codec has a number without a name, so it must come out as the bare 7 beside "h264".
  // The action 40 below checks the same for system actions.
  hello.codecs = {proto::Codec::H264, proto::Codec(7)};
  hello.platform = proto::HostPlatform::Linux;
  hello.actions = {proto::SystemAction::SecureAttention, proto::SystemAction(40)};
  proto::DirListing listing;
  // This is the three characters of a drive root with one backslash, which must be doubled in the
  // JSON text.
  listing.path = "C:\\";
  // The table holds the edge values as well: NaN and infinity must become null, 2500 must be
  // written as 2500.0, the largest 64-bit frame count must keep all its digits, and the stray byte
  // ff must become the replacement character, bytes ef bf bd.
  const std::pair<ConsoleMsg, std::string> cases[] = {
      {ConsoleMsg::Reply{1, ReplyValue{}}, R"({"type":"reply","id":1,"ok":null})"},
      {ConsoleMsg::Reply{2, Problem::of(ProblemKind::NoSession)}, R"({"type":"reply","id":2,"err":{"kind":"noSession"}})"},
      {ConsoleMsg::Reply{3, ReplyValue{LoginOk{"t", std::nullopt}}}, R"({"type":"reply","id":3,"ok":{"name":null,"token":"t"}})"},
      {ConsoleMsg::Reply{4, ReplyValue{AccountState{true, "ana", Problem::of(ProblemKind::BadCredentials)}}},
       R"({"type":"reply","id":4,"ok":{"error":{"kind":"badCredentials"},"name":"ana","required":true}})"},
      {ConsoleMsg::Reply{5, ReplyValue{AppInfoValue{R"({"a":1})"}}}, R"({"type":"reply","id":5,"ok":{"a":1}})"},
      {ConsoleMsg::Reply{6, ReplyValue{ConnectOk{9, "123 456", "pc", "Linux", {1, 2}, "ab", "1-2"}}},
       R"({"type":"reply","id":6,"ok":{"code":"123 456","hostKey":"ab","hostName":"pc","hostOs":"Linux",)"
       R"("resume":[1,2,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"safety":"1-2","sid":9}})"},
      {ConsoleMsg::Server{proto::ServerState::connecting()}, R"({"type":"server","state":{"state":"connecting"}})"},
      {ConsoleMsg::Server{proto::ServerState::disconnected(Problem::server_lost("x"))},
       R"({"type":"server","state":{"state":"disconnected","reason":{"kind":"serverLost","detail":"x"}}})"},
      {ConsoleMsg::HostOnline{123456789}, R"({"type":"hostOnline","code":123456789})"},
      {ConsoleMsg::Account{AccountState{}}, R"({"type":"account","account":{"required":false,"name":null,"error":null}})"},
      {ConsoleMsg::Event{7, SessionEvent::AwaitingApproval{}}, R"({"type":"event","ch":7,"event":{"type":"awaitingApproval"}})"},
      {ConsoleMsg::Event{1, SessionEvent::Stats{2500, NAN, std::nullopt, 1920, 1080, 18446744073709551615u, true}},
       R"({"type":"event","ch":1,"event":{"type":"stats","fps":2500.0,"kbps":null,"rttMs":null,"width":1920,)"
       R"("height":1080,"frames":18446744073709551615,"direct":true}})"},
      {ConsoleMsg::Event{1, SessionEvent::Stats{0.1f, INFINITY, 12.5f, 0, 0, 0, false}},
       R"({"type":"event","ch":1,"event":{"type":"stats","fps":0.1,"kbps":null,"rttMs":12.5,"width":0,"height":0,"frames":0,"direct":false}})"},
      {ConsoleMsg::Event{2, SessionEvent::Hello{hello, true}},
       R"({"type":"event","ch":2,"event":{"type":"hello","hostname":"pc","os":"Linux","version":"0.2.3","displays":)"
       R"([{"index":0,"name":"DISPLAY1","x":-1920,"y":0,"width":1920,"height":1080,"primary":true}],"current":0,)"
       R"("codecs":["h264",7],"platform":"linux","touch":false,"actions":["secureAttention",40],"files":true}})"},
      {ConsoleMsg::Event{3, SessionEvent::Notice{proto::Notice::MissingPermissions{true, false}}},
       R"({"type":"event","ch":3,"event":{"type":"notice","notice":{"kind":"missingPermissions","screen":true,"input":false}}})"},
      {ConsoleMsg::Event{3, SessionEvent::Mic{proto::MicState(9), std::nullopt}},
       R"({"type":"event","ch":3,"event":{"type":"mic","state":9,"detail":null}})"},
      {ConsoleMsg::Event{3, SessionEvent::Closed{Problem::incompatible(9, 8), true}},
       R"({"type":"event","ch":3,"event":{"type":"closed","reason":{"kind":"incompatible","server":9,"client":8},"retry":true}})"},
      {ConsoleMsg::Event{3, SessionEvent::FileResult{4, proto::FileState::Saved, "/tmp/a", std::nullopt}},
       R"({"type":"event","ch":3,"event":{"type":"fileResult","id":4,"state":"saved","path":"/tmp/a","detail":null}})"},
      {ConsoleMsg::Event{3, SessionEvent::DirList{listing}},
       R"({"type":"event","ch":3,"event":{"type":"dirList","listing":{"path":"C:\\","parent":null,"entries":[],"places":[],"error":null,"truncated":false}}})"},
      {ConsoleMsg::Event{3, SessionEvent::Recording{false, {"a.mp4", "b\"\n\x01.mp4"}, std::nullopt}},
       R"({"type":"event","ch":3,"event":{"type":"recording","active":false,"files":["a.mp4","b\"\n\u0001.mp4"],"error":null}})"},
      {ConsoleMsg::Event{3, SessionEvent::Clipboard{"bad \xff utf-8"}},
       "{\"type\":\"event\",\"ch\":3,\"event\":{\"type\":\"clipboard\",\"text\":\"bad \xef\xbf\xbd utf-8\"}}"},
  };
  // The texts are gathered so that a single Python process can check them all after the loop.
  std::vector<std::string> written;
  for (const auto& [msg, json] : cases) {
    written.push_back(console_msg_json(msg));
    EXPECT_EQ(written.back(), json);
  }
  // Python's reader also accepts the bare words NaN and Infinity, so it is the text comparison
  // above, not this check, that holds the writer to null for them.
  EXPECT_TRUE(python_parses_all(written));
}

TEST(ConsoleWriter, FloatsReadBackAsTheSameSinglePrecisionValue) {
  // The list takes in the limits of the type: 16777216 is 2 to the 24th, above which not every
  // whole number fits, 3.4028235e38 is the largest float, 1.17549435e-38 the smallest normal one,
  // and 1.0e-45 rounds to the smallest subnormal.
  const float values[] = {0.0f, -0.0f, 1.0f, 2500.0f, 0.1f, 1.0f / 3, 16777216.0f, 3.4028235e38f, 1.0e-45f, 1.17549435e-38f, 123456.789f};
  for (float f : values) {
    std::string out;
    write_console_event(SessionEvent::Stats{f, 0, std::nullopt, 0, 0, 0, false}, out);
    // The key with its quotes and colon is 6 characters long, so this is where the number starts.
    // It ends at the next comma, since fps is not the last member.
    auto at = out.find("\"fps\":") + 6;
    std::string text = out.substr(at, out.find(',', at) - at);
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), f) << text;
    // A whole value must still look like a float: 1 has to be written as 1.0 or with an exponent,
    // not as a plain integer.
    EXPECT_NE(text.find_first_of(".e"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tessary::link
