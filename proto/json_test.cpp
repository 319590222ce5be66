// The JSON reader's failures: where they are, what they say, and what they never repeat.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "proto/json.h"

namespace tessary::proto {
namespace {

TEST(JsonReader, FailuresCarryTheirKindAndPosition) {
  struct Case {
    std::string text;
    std::string message_start;
    std::uint32_t line, column;
  } cases[] = {
      {"", "syntax error while parsing value - unexpected end of input", 1, 1},
      {"{\"a\":1", "syntax error while parsing object - unexpected end of input", 1, 7},
      {"{\"a\":tru}", "syntax error while parsing value - invalid literal", 1, 9},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "syntax error while parsing object separator", 3, 7},
      {"[1,]", "syntax error while parsing value - unexpected ']'", 1, 4},
      {"{} x", "trailing characters", 1, 4},
      {"[1]\n\n]", "trailing characters", 3, 1},
      {"\"\x01\"", "syntax error while parsing value - invalid string", 1, 2},
      {"\"\xff\"", "syntax error while parsing value - invalid string: ill-formed UTF-8 byte", 1, 2},
      {"-", "syntax error while parsing value - invalid number", 1, 2},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, JsonErrorKind::Syntax);
    EXPECT_EQ(r.error().message.rfind(c.message_start, 0), 0u) << c.text << " -> " << r.error().message;
    EXPECT_EQ(r.error().line, c.line) << c.text;
    EXPECT_EQ(r.error().column, c.column) << c.text;
    EXPECT_EQ(json_error_text(r.error()),
              fmt::format("{} at line {} column {}", r.error().message, c.line, c.column));
  }
}

TEST(JsonReader, NestingLimit) {
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse_json(nested(128), kConsoleJsonDepth));
  auto deep = parse_json(nested(129), kConsoleJsonDepth);
  ASSERT_FALSE(deep);
  EXPECT_EQ(json_error_text(deep.error()), "recursion limit exceeded at line 1 column 129");
  // Brackets inside strings don't count toward the depth or its position.
  auto in_string = parse_json("{\"[[[\": " + nested(128) + "}", kConsoleJsonDepth);
  ASSERT_FALSE(in_string);
  EXPECT_EQ(in_string.error().column, 8u + 128u);  // the object is the first level
  EXPECT_TRUE(parse_json(nested(256)));
  EXPECT_FALSE(parse_json(nested(257)));
}

// A malformed login must not carry its password into the debug log or the failed reply: the
// library's own message would quote the last token it read.
TEST(JsonReader, ErrorTextsHoldNoInputBytes) {
  const std::string pw = "\xc3\xa9XQZ\xc3\xa9";  // bytes no fixed message contains
  const std::string login = R"({"cmd":"login","user":"u","password":")";
  const std::string texts[] = {
      login + pw,                            // ends inside the string
      login + pw + "\x01\"}",                // control character in the string
      login + pw + "\\q\"}",                 // bad escape
      login + pw + "\\ud800\"}",             // lone surrogate
      login + "\"}" + pw,                    // trailing bytes
      R"({"cmd":"login","password":)" + pw,  // not a value at all
      R"({"cmd":"login","password":)" + std::string("tXQZ") + "}",
      R"({"cmd":"login","password":1)" + pw + "}",
  };
  for (const auto& t : texts) {
    auto r = parse_json(t, kConsoleJsonDepth);
    ASSERT_FALSE(r) << t;
    std::string text = json_error_text(r.error());
    EXPECT_EQ(text.find("XQZ"), std::string::npos) << text;
    for (char c : text) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << text;
  }
}

}  // namespace
}  // namespace tessary::proto
