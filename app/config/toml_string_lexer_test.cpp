#include "app/config/toml_string_lexer.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/config/test_support.h"
#include "app/config/toml_doc.h"

namespace tessary::app::config {
namespace {

// Each text starts with the string under test; `end` is where the lexer leaves it, `body` the raw
// text between its quotes (up to the cut for an unclosed one).
TEST(TomlStringLexer, EndsWhereTheGrammarEndsIt) {
  struct Case {
    std::string text;
    std::size_t end;
    bool closed;
    std::string body;
  };
  const Case cases[] = {
      // one-line basic
      {R"("abc" = 1)", 5, true, "abc"},
      {R"("")", 2, true, ""},
      {R"("a\"b" x)", 6, true, R"(a\"b)"},
      {R"("a\\" x")", 5, true, R"(a\\)"},
      {R"("a\\\"" x)", 7, true, R"(a\\\")"},
      {R"("# ' . [ {" x)", 11, true, "# ' . [ {"},
      {R"("abc)", 4, false, "abc"},
      {"\"abc\n\"x\"", 4, false, "abc"},
      {"\"ab\\\n\"", 4, false, "ab\\"},     // a backslash can't take the line end
      {"\"ab\\", 4, false, "ab\\"},          // nor the end of the text
      {"\"ab\\\"", 5, false, "ab\\\""},
      // one-line literal: no escapes
      {R"('a\' x')", 4, true, R"(a\)"},
      {R"('a"b' x)", 5, true, R"(a"b)"},
      {"'ab\n'", 3, false, "ab"},
      {"'", 1, false, ""},
      // multi-line basic: the first run of three or more quotes closes it, taking up to five
      {R"("""a""" x)", 7, true, "a"},
      {R"("""a"""")", 8, true, R"(a")"},
      {R"("""a""""")", 9, true, R"(a"")"},
      {R"("""a"""""")", 9, true, R"(a"")"},   // the sixth quote is not the string's
      {R"("""""")", 6, true, ""},
      {R"(""""""")", 7, true, R"(")"},
      {R"("""""""")", 8, true, R"("")"},
      {R"("""a""b"""")", 11, true, R"(a""b")"},
      {R"("""a\"""" x)", 9, true, R"(a\")"},    // an escaped quote before the close
      {R"("""a\\""" x)", 9, true, R"(a\\)"},
      {R"("""a\"""")", 9, true, R"(a\")"},
      {R"("""\""""")", 9, true, R"(\"")"},
      {"\"\"\"a\\\n  b\"\"\" x", 12, true, "a\\\n  b"},  // a line-ending backslash
      {"\"\"\"\n'''\n\"\"\"", 11, true, "\n'''\n"},
      {R"("""a\""")", 8, false, R"(a\""")"},     // two quotes after an escaped one don't close
      {"\"\"\"a\n\"b\"\nc", 10, false, "a\n\"b\"\nc"},
      {"\"\"\"a\\", 5, false, "a\\"},                // a backslash at the end of the text
      {R"(""")", 3, false, ""},
      // multi-line literal: backslashes are text
      {R"('''a\''' x)", 8, true, R"(a\)"},
      {R"(''''a'''')", 9, true, R"('a')"},
      {R"('''''''')", 8, true, R"('')"},
      {R"('''a'''''')", 9, true, R"(a'')"},
      {"'''a\n'b'\n\"\"\"", 12, false, "a\n'b'\n\"\"\""},
  };
  for (const auto& c : cases) {
    const auto s = lex_toml_string(c.text, 0);
    EXPECT_EQ(s.end, c.end) << c.text;
    EXPECT_EQ(s.closed, c.closed) << c.text;
    EXPECT_EQ(c.text.substr(s.body, s.body_end - s.body), c.body) << c.text;
    EXPECT_EQ(s.basic, c.text[0] == '"') << c.text;
  }
  // A string further into the text: positions count from the text's start.
  const auto s = lex_toml_string("k = 'v' # x", 4);
  EXPECT_EQ(s.end, 7u);
  EXPECT_EQ(s.body, 5u);
}

TEST(TomlStringLexer, UnescapesBasicBodies) {
  struct Case {
    std::string body;
    std::string value;
  };
  const Case cases[] = {
      {R"(a\"b\\c)", "a\"b\\c"},
      {R"(\b\t\n\f\r)", "\b\t\n\f\r"},
      {R"(\u00e9\u20AC\U0001F600)", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {R"(\u0041B)", "AB"},
      // Text the parser refuses still yields text, read within the body.
      {R"(\u4)", "\x04"},
      {R"(a\)", "a\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape_toml_basic(c.body), c.value) << c.body;
}

std::string trimmed_value(const TomlStringToken& s, std::string_view t) {
  std::string_view body = t.substr(s.body, s.body_end - s.body);
  // A line end right after a multi-line string's opening quotes is not part of its value.
  if (s.multi_line && body.starts_with('\n')) body.remove_prefix(1);
  return s.basic ? unescape_toml_basic(body) : std::string(body);
}

// Differential check against two independent readers: every string of a few characters of
// quotes, a backslash, a letter and a line end after each of the four openers (longer, without the
// letter, for the multi-line forms, whose quotes take six), as the value of `x`. Wherever Python's
// tomllib or toml++ accept `x = <string>`, the lexer must have read all of it up to its trailing
// line ends as one closed string, and (backslashes in multi-line strings aside) found its value.
// Without a backslash, where the escape rules can't refuse it, a string that the lexer reads so
// must be accepted by both.
TEST(TomlStringLexer, AgreesWithTwoTomlReaders) {
  struct Form {
    std::string opener;
    std::string alphabet;
    int length;
  };
  const Form forms[] = {
      {"\"", "\"'\\a\n", 5}, {"'", "\"'\\a\n", 5}, {"\"\"\"", "\"'\\\n", 7}, {"'''", "\"'\\\n", 7}};
  std::vector<std::string> strings;
  for (const auto& f : forms) {
    std::vector<std::string> level{f.opener};
    for (int len = 0; len <= f.length; ++len) {
      strings.insert(strings.end(), level.begin(), level.end());
      std::vector<std::string> next;
      for (const auto& s : level)
        for (char c : f.alphabet) next.push_back(s + c);
      level = std::move(next);
    }
  }
  std::vector<std::string> docs;
  for (const auto& s : strings) docs.push_back("x = " + s + "\n");
  const auto py = testing::python_toml_texts(docs);
  std::map<std::pair<bool, bool>, int> accepted;  // by basic and multi-line
  for (std::size_t i = 0; i < strings.size(); ++i) {
    const std::string& s = strings[i];
    const auto tok = lex_toml_string(s, 0);
    // Line ends may follow the string in `x = <string>\n`; nothing else may.
    const bool lexed_whole = tok.closed && s.find_first_not_of('\n', tok.end) == std::string::npos;
    const auto cpp = parse_toml(docs[i]);  // toml++ behind the structure check
    for (const auto& [reader, ok] : {std::pair{"tomllib", py[i].has_value()}, std::pair{"toml++", cpp.has_value()}}) {
      if (ok) {
        EXPECT_TRUE(lexed_whole) << reader << " reads one string in " << s;
      } else if (s.find('\\') == std::string::npos) {
        EXPECT_FALSE(lexed_whole) << reader << " refuses " << s;
      }
    }
    if (!py[i] || !lexed_whole) continue;
    ++accepted[{tok.basic, tok.multi_line}];
    if (!tok.multi_line || s.find('\\') == std::string::npos) {
      EXPECT_EQ((*py[i])["x"], trimmed_value(tok, s)) << s;
    }
    if (cpp) {
      EXPECT_EQ((*cpp)["x"].string(), (*py[i])["x"].get<std::string>()) << s;
    }
  }
  // The alphabets reach each form's valid strings, not just refusals.
  for (const auto& f : forms)
    EXPECT_GT((accepted[{f.opener[0] == '"', f.opener.size() == 3}]), 100) << f.opener;
}

}  // namespace
}  // namespace tessary::app::config
