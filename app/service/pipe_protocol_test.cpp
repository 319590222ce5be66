// The pipe's lines in both directions: what each reader takes, refuses and how the writers
// put it, and the splitter under any cut of the stream.
#include "app/service/pipe_protocol.h"

#include <gtest/gtest.h>

namespace tessary::app::service {
namespace {

using R = ToAgent;

// Each case goes through read_to_agent. A refused line ends there, while an accepted one must
// equal the expected value and then survive write_to_agent and a second read.
TEST(PipeRequests, ReadersTakeTheWireFormsAndRefuseTheRest) {
  config::Device only_code;
  only_code.code = "123456";
  // Expected from the array form ["654321",null,"box","",null,null,5], where place stands for key:
  // the third item is the name and the seventh is last_used. The eighth, quality, is left off the
  // end and stays unset.
  config::Device positional;
  positional.code = "654321";
  positional.name = "box";
  positional.last_used = 5;
  // The matching line also spells out maxShort 0 and adaptive true, which aren't set here, so the
  // comparison holds only while those are the struct's defaults.
  proto::QualitySettings q;
  q.fps = 30;
  q.bitrate_kbps = 2000;
  // On the wire the codec is a number: 7 has to come through unchanged, while the string "vp9" is
  // refused.
  q.codec = static_cast<proto::Codec>(7);
  config::Device with_quality = only_code;
  with_quality.quality = q;
  // The cases sit in pairs around a limit. Session id 18446744073709551615 must arrive exact,
  // which a double couldn't hold, and -1 and 1.5 are refused. The array form of an answer needs
  // both its fields and no third. A resume value of 15 or 17 numbers is refused, and so is one of
  // 16 that ends in 256, which doesn't fit a byte.
  struct Case {
    const char* line;
    std::optional<ToAgent> want;  // none: invalid
  } cases[] = {
      {R"({"type":"kickAll","x":[1,2]})", R{R::KickAll{}}},
      {R"({"a":1,"type":"newCode"})", R{R::NewCode{}}},
      {R"({"type":"setAutostart","autostart":false})", std::nullopt},
      {R"({"type":"setAutostart","on":true,"autostart":false})", R{R::SetAutostart{true}}},
      {R"(["answer",42,true])", R{R::Answer{42, true}}},
      {R"({"type":"answer","session_id":42,"allow":true})", R{R::Answer{42, true}}},
      {R"({"type":"answer","session_id":18446744073709551615,"allow":false})", R{R::Answer{UINT64_MAX, false}}},
      {R"({"type":"answer","session_id":-1,"allow":true})", std::nullopt},
      {R"({"type":"answer","session_id":1.5,"allow":true})", std::nullopt},
      {R"({"type":"answer","session_id":1,"session_id":2,"allow":true})", std::nullopt},
      {R"(["answer",42])", std::nullopt},
      {R"(["answer",42,true,1])", std::nullopt},
      {R"(["kickAll"])", R{R::KickAll{}}},
      {R"(["kickAll",1])", std::nullopt},
      {R"({"type":"KickAll"})", std::nullopt},
      {R"({"type":"kickAll","type":"kickAll"})", std::nullopt},
      {R"({"kind":"kickAll"})", std::nullopt},
      {"{\"type\":\"newPairingCode\"}   \r", R{R::NewPairingCode{}}},
      {R"({"type":"forgetPaired"} x)", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"42", std::nullopt},
      {R"({"type":"saveDevices","devices":[]})", R{R::SaveDevices{}}},
      {R"({"type":"saveDevices","devices":[{"code":"123456"}]})", R{R::SaveDevices{{only_code}}}},
      {R"({"type":"saveDevices","devices":[["654321",null,"box","",null,null,5]]})", R{R::SaveDevices{{positional}}}},
      {R"({"type":"saveDevices","devices":[{"code":"123456"},{"name":"x"}]})", std::nullopt},
      {R"({"type":"saveDevices","devices":[[]]})", std::nullopt},
      {R"({"type":"saveDevices","devices":{}})", std::nullopt},
      {R"({"type":"saveDevices","devices":[{"code":"123456","resume":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]}]})", std::nullopt},
      {R"({"type":"saveDevices","devices":[{"code":"123456","resume":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]}]})", std::nullopt},
      {R"({"type":"saveDevices","devices":[{"code":"123456","resume":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,256]}]})", std::nullopt},
      {R"({"type":"saveDevices","devices":[{"code":"123456","quality":{"fps":30,"bitrateKbps":2000,"maxShort":0,"adaptive":true,"codec":7}}]})",
       R{R::SaveDevices{{with_quality}}}},
      {R"({"type":"saveDevices","devices":[{"code":"123456","quality":{"fps":30,"bitrateKbps":2000,"maxShort":0,"adaptive":true,"codec":"vp9"}}]})",
       std::nullopt},
      {R"({"type":"saveControllerKey","key":"k"})", R{R::SaveControllerKey{"k"}}},
      {R"({"type":"saveControllerKey","key":7})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = read_to_agent(c.line);
    // An ASSERT, because the code below reads either the value or the error and only one of them
    // exists. The message asks for error() only when there is one.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << (r ? "" : json_error_text(r.error()));
    // The text searched for has a capital K and a closing quote, so the {"type":"KickAll"} case is
    // the one that puts this check to work.
    if (!r) {
      // Fault texts never carry the line's own bytes.
      EXPECT_EQ(json_error_text(r.error()).find("KickAll\""), std::string::npos);
      continue;
    }
    // The variant's index is compared along with the fields, so two empty requests such as KickAll
    // and NewCode still count as different.
    EXPECT_EQ(*r, *c.want);
    // What the writer makes of it reads back the same.
    std::string line = write_to_agent(*r);
    // Checked before the last byte is cut off below, since read_to_agent wants the line without
    // its line feed.
    ASSERT_EQ(line.back(), '\n');
    auto again = read_to_agent(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *r);
  }
}

TEST(PipeRequests, WriterPutsTypeFirstAndEveryField) {
  // The whole text is compared, so key order and the absence of spaces are fixed here too, not
  // just the values.
  EXPECT_EQ(write_to_agent(R{R::SetAutostart{true}}), "{\"type\":\"setAutostart\",\"on\":true}\n");
  EXPECT_EQ(write_to_agent(R{R::Answer{42, false}}), "{\"type\":\"answer\",\"session_id\":42,\"allow\":false}\n");
  config::Device d;
  d.code = "123456";
  // A device with only a code still writes all eight keys: unset optionals become null, empty
  // strings "" and last_used 0.
  EXPECT_EQ(write_to_agent(R{R::SaveDevices{{d}}}),
            "{\"type\":\"saveDevices\",\"devices\":[{\"code\":\"123456\",\"alias\":null,\"name\":\"\",\"os\":\"\","
            "\"resume\":null,\"hostKey\":null,\"lastUsed\":0,\"quality\":null}]}\n");
  EXPECT_EQ(to_agent_name(R{R::SaveControllerKey{"secret"}}), "saveControllerKey");
}

TEST(PipeStatus, ReaderDefaultsAndRefusals) {
  const std::string server = R"("server":{"state":"connected"})";
  const std::string peer = R"({"session_id":3,"peer":{"name":"Ana","ip":"2001:db8::1"}})";
  // Unknown members and the array forms are taken, but a missing autostart is not. Code 4294967296
  // is one more than 32 unsigned bits hold, "disconnected" needs a reason of a known kind, and
  // "1.2.3" is no address.
  struct Case {
    std::string line;
    bool valid;
  } cases[] = {
      {"{\"host\":{" + server + ",\"code\":null,\"controllers\":[]},\"autostart\":true}", true},
      {"{\"host\":{" + server + ",\"code\":5,\"controllers\":[" + peer + "],\"x\":1},\"autostart\":false,\"y\":2}", true},
      {"{\"host\":[{\"state\":\"connecting\"},7,[]],\"autostart\":false}", true},
      {"[{" + server + ",\"code\":null,\"controllers\":[]},true]", true},
      {"{\"host\":{" + server + ",\"code\":null,\"controllers\":[]}}", false},
      {"{\"host\":{" + server + ",\"code\":4294967296,\"controllers\":[]},\"autostart\":true}", false},
      {"{\"host\":{\"server\":{\"state\":\"resting\"},\"code\":null,\"controllers\":[]},\"autostart\":true}", false},
      {"{\"host\":{\"server\":{\"state\":\"disconnected\"},\"code\":null,\"controllers\":[]},\"autostart\":true}", false},
      {"{\"host\":{\"server\":{\"state\":\"disconnected\",\"reason\":{\"kind\":\"mystery\"}},\"code\":null,\"controllers\":[]},"
       "\"autostart\":true}",
       false},
      {"{\"host\":{" + server + ",\"code\":null,\"controllers\":[{\"session_id\":3,\"peer\":{\"name\":\"A\",\"ip\":\"1.2.3\"}}]},"
       "\"autostart\":true}",
       false},
      {"{\"host\":{" + server + "," + server + ",\"code\":null,\"controllers\":[]},\"autostart\":true}", false},
      {"{\"host\":{" + server + ",\"code\":null,\"controllers\":[]},\"autostart\":true} {}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto s = read_agent_status(c.line);
    ASSERT_EQ(s.has_value(), c.valid) << (s ? "" : json_error_text(s.error()));
  }
  // The second case leaves out the pairing members, the requests and the controller's safety, so
  // this shows what the reader puts in their place.
  auto s = read_agent_status(cases[1].line);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->host.pairing_locked);
  EXPECT_EQ(s->host.paired, 0u);
  EXPECT_TRUE(s->host.requests.empty());
  EXPECT_FALSE(s->host.pairing);
  ASSERT_EQ(s->host.controllers.size(), 1u);
  EXPECT_EQ(s->host.controllers[0].peer.ip.to_string(), "2001:db8::1");
  EXPECT_EQ(s->host.controllers[0].safety, "");
}

TEST(PipeStatus, WriterPutsEveryKeyInOrderAndReadsBack) {
  AgentStatus st;
  st.autostart = true;
  // The arguments are the server's version and then the client's: 9 and 8 must come out under
  // those keys in that order.
  st.host.server = proto::ServerState::disconnected(proto::Problem::incompatible(9, 8));
  st.host.code = 123456789;
  st.host.controllers.push_back({7, proto::Peer{"Ana \"the\" tech", *proto::IpAddr::parse("10.0.0.2")}, "123-456"});
  // An empty safety is written as null, unlike the "123-456" above, and null has to read back as
  // empty for the last check to hold.
  st.host.requests.push_back({8, proto::Peer{"Bob", *proto::IpAddr::parse("::1")}, ""});
  // Pairing is a string on the wire, so its leading zeros survive; as a number, 000042 would come
  // back as 42.
  st.host.pairing = "000042";
  st.host.paired = 3;
  std::string line = write_agent_status(st);
  EXPECT_EQ(line,
            "{\"host\":{\"server\":{\"state\":\"disconnected\",\"reason\":{\"kind\":\"incompatible\",\"server\":9,\"client\":8}},"
            "\"code\":123456789,\"controllers\":[{\"session_id\":7,\"peer\":{\"name\":\"Ana \\\"the\\\" tech\",\"ip\":\"10.0.0.2\"},"
            "\"safety\":\"123-456\"}],\"pairing\":\"000042\",\"pairing_locked\":false,\"paired\":3,"
            "\"requests\":[{\"session_id\":8,\"peer\":{\"name\":\"Bob\",\"ip\":\"::1\"},\"safety\":null}]},\"autostart\":true}\n");
  auto back = read_agent_status(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back);
  // AgentStatus has no operator==, so the two written lines are compared instead.
  EXPECT_EQ(write_agent_status(*back), line);
}

TEST(PipeLines, NestingStopsAt127Levels) {
  // The outer object is the first level and the arrays add depth - 1, so nested(127) is one object
  // around 126 arrays. They sit under an unknown member, which shows that skipped values count
  // towards the limit as well.
  auto nested = [](int depth) {
    return "{\"type\":\"kickAll\",\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(read_to_agent(nested(127)));
  auto deep = read_to_agent(nested(128));
  ASSERT_FALSE(deep);
  // The fault must carry a position, not just say that the line was refused.
  EXPECT_NE(deep.error().column, 0u);
}

TEST(PipeLines, AnyCutOfTheStreamGivesTheSameLines) {
  const std::string stream = "{\"type\":\"kickAll\"}\n{\"type\":\"newCode\"}\r\n\r\nlast";
  // The lone CR LF gives an empty line, which is a result of its own and not the same as having no
  // line yet.
  const std::vector<std::string> want = {"{\"type\":\"kickAll\"}", "{\"type\":\"newCode\"}", "", "last"};
  // Step 1 feeds single bytes, so a CR and its line feed arrive in separate appends; the largest
  // step feeds the whole stream at once.
  for (std::size_t step = 1; step <= stream.size(); ++step) {
    LineSplitter s;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      s.append(std::string_view(stream).substr(at, step));
      // Two layers: the loop ends on a fault, the break on an empty optional, which means that
      // more bytes are needed. One append can complete several lines, hence the loop.
      while (auto n = s.next()) {
        if (!*n) break;
        got.push_back(**n);
      }
    }
    auto last = s.finish();
    ASSERT_TRUE(last && *last);
    got.push_back(**last);
    // The first finish() must use up the leftover bytes. take_lines calls it until it gives none,
    // so a repeated last line would keep that loop from ending.
    auto end = s.finish();
    ASSERT_TRUE(end && !*end);
    EXPECT_EQ(got, want) << step;
  }
}

TEST(PipeLines, StreamFaults) {
  {
    LineSplitter s;
    // The byte 0xff occurs nowhere in valid UTF-8, so the line is a fault even though it is
    // complete.
    s.append("{\"a\":\"\xff\"}\n");
    EXPECT_EQ(s.next(), LineSplitter::Next(std::unexpected(LineSplitter::Fault::NotUtf8)));
  }
  {
    // Exactly the cap, with a CR before the line feed, is still a line; one more byte isn't.
    LineSplitter s;
    s.append(std::string(kMaxPipeLine, ' ') + "\r");
    // The buffer is now one byte over the cap, yet this is not a fault: the CR may turn out to
    // belong to the line ending, as it does once the line feed comes.
    EXPECT_EQ(s.next(), LineSplitter::Next(std::optional<std::string>()));
    s.append("\n");
    auto n = s.next();
    ASSERT_TRUE(n && *n);
    EXPECT_EQ((*n)->size(), kMaxPipeLine);
    // The line before was taken out, so the count starts afresh. At two bytes over, even a final
    // CR couldn't bring the line within the cap, so the fault comes without waiting for a line
    // feed.
    s.append(std::string(kMaxPipeLine + 2, ' '));
    EXPECT_EQ(s.next(), LineSplitter::Next(std::unexpected(LineSplitter::Fault::TooLong)));
  }
}

}  // namespace
}  // namespace tessary::app::service
