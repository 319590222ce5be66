#include "app/config/toml_doc.h"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/config/test_support.h"

namespace tessary::app::config {
namespace {

using testing::python_toml_text;

// Texts that must come back byte for byte when nothing is edited, and survive an unrelated edit.
const char* kRoundTrip[] = {
    "",
    "# only a comment",
    "a = 1",
    "a = 1\r\nb = \"x\"\r\n",
    "\xEF\xBB\xBF" "a = 1\n",
    "  a   =   1   # trailing\n\n\n# end\n",
    "s = \"\"\"\n[not a header]\nx = 1 # not a comment\n\"\"\"\nt = '''\n''quoted'' '''\n",
    "q = \"\"\"ends with quotes\"\"\"\"\"\n",
    "arr = [\n  1, # one\n  [2, \"]\"],\n  { a = \"}\" },\n]\n",
    "d = 1979-05-27 07:32:00Z\nlt = 07:32:00\nld = 1979-05-27\n",
    "\"quoted key\" = 1\n'lit.key' = 2\na . b . \"c\" = 3\n",
    "[a]\nx = 1\n[a.b]\ny = 2\n\n# about c\n[[c]]\nz = 3\n[[c]]\n[ \"d e\" ] # header comment\n",
    "[t]\nk = { x = [1, 2], y = { z = \"\\\"\" } }\n",
    "x = \"no newline at the end\"",
    "[t]",
};

TEST(TomlDocument, UntouchedTextRendersByteForByte) {
  std::vector<std::string> edited;
  for (const char* text : kRoundTrip) {
    auto d = TomlDocument::parse(text);
    ASSERT_TRUE(d) << text << ": " << d.error().to_string();
    EXPECT_EQ(d->render(), text);
    // An edit elsewhere keeps the text before it and stays valid for an independent reader.
    d->append_table("added", "\n# added\n");
    TomlDocument::set_key(*d->header_table("added"), "k", toml_string("v"));
    std::string out = d->render();
    // Python refuses a byte-order mark; that one is the user's own.
    if (out.rfind("\xEF\xBB\xBF", 0) != 0) edited.push_back(out);
    // Every original line is still there, in order.
    std::string orig = text;
    std::size_t at = 0, from = 0;
    while (from < orig.size()) {
      std::size_t nl = orig.find('\n', from);
      std::string line = orig.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
      at = out.find(line, at);
      ASSERT_NE(at, std::string::npos) << "lost line '" << line << "' of\n" << text << "\nin\n" << out;
      at += line.size();
      from = nl == std::string::npos ? orig.size() : nl + 1;
    }
  }
  auto py = testing::python_toml_texts(edited);
  for (std::size_t i = 0; i < edited.size(); ++i) {
    ASSERT_TRUE(py[i]) << edited[i];
    EXPECT_EQ((*py[i])["added"]["k"], "v") << edited[i];
  }
}

TEST(TomlDocument, InvalidTextIsRefusedWithPosition) {
  auto d = TomlDocument::parse("a = 1\nb = [\n");
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().to_string().find("line"), std::string::npos);
  EXPECT_FALSE(TomlDocument::parse("a = 1\na = 2\n"));
}

// Keys of very many parts and values nested very deeply overflow the TOML library's stack (a
// 100 KB file of one 40,000-part key did): refused before it sees them, with the position and
// the kind; dots and brackets inside strings and comments count for nothing.
TEST(TomlDocument, KeysAndNestingsBeyondTheBoundsAreRefusedBeforeParsing) {
  auto dotted = [](std::size_t parts) {
    std::string k = "a";
    for (std::size_t i = 1; i < parts; ++i) k += ".a";
    return k;
  };
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {"x = 1\n" + dotted(40000) + " = 1\n", "TOML parse error at line 2, column 128: key with too many parts"},
      {"[" + dotted(65) + "]\n", "TOML parse error at line 1, column 129: key with too many parts"},
      {"t = { " + dotted(65) + " = 1 }\n", "TOML parse error at line 1, column 134: key with too many parts"},
      {"v = " + std::string(65, '[') + std::string(65, ']') + "\n", "TOML parse error at line 1, column 69: values nested too deeply"},
      {dotted(64) + " = 1\n", ""},
      {"v = " + std::string(60, '[') + std::string(60, ']') + "\n", ""},
      {"s = \"" + dotted(500) + std::string(500, '[') + "\" # " + std::string(500, '{') + "\n", ""},
      {"s = '''\n" + dotted(500) + "'''\n[a.b]\nk = 1.5\n", ""},
      {"[[list]]\nx.y = 1\n[[list]]\nx.y = 2\n", ""},
  };
  for (const auto& c : cases) {
    auto t = parse_toml(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(t) << c.text.substr(0, 60) << ": " << t.error().to_string();
    } else {
      ASSERT_FALSE(t) << c.text.substr(0, 60);
      EXPECT_EQ(t.error().to_string(), c.error);
    }
  }
  EXPECT_FALSE(TomlDocument::parse("x = 1\n" + dotted(40000) + " = 1\n"));
}

// A multi-line string may end in one or two quotes of its own before the closing three. The depth
// check once closed it at the first three and read the quote after them as a new string, which
// hid the lines below from it: a 40,000-part key there crashed every reader. Each line below is
// followed by such a key, which must be refused at its own line; followed by ordinary lines
// instead, it must load and edit, with the value Python reads.
TEST(TomlDocument, StringsHideNothingFromTheDepthCheck) {
  struct Case {
    std::string line;
    nlohmann::json x;
  };
  const Case cases[] = {
      {R"(x = """a"""")", "a\""},
      {R"(x = """a""""")", "a\"\""},
      {"x = '''a''''", "a'"},
      {"x = '''a'''''", "a''"},
      {R"(x = """""""")", "\"\""},
      {"x = ''''''''", "''"},
      {R"(x = """a\"""")", "a\""},
      {R"(x = """a\\""")", "a\\"},
      {R"(x = "a\"b\\" # ''')", "a\"b\\"},
      {R"(x = 'a\' # """)", "a\\"},
      {"x = '''\n'a' ''b'' '''", "'a' ''b'' "},
      {"x = \"\"\"\\\n  a\"\"\" # \"\"", "a"},
      {R"(x = ["""]"""", '''['''''] # ])", {"]\"", "[''"}},
  };
  std::string deep = "a";
  for (int i = 0; i < 40000; ++i) deep += ".a";
  auto ours = [](const TomlValue& v) {
    if (!v.is_array()) return nlohmann::json(v.string().value_or("(not a string)"));
    nlohmann::json a = nlohmann::json::array();
    for (std::size_t i = 0; i < v.size(); ++i) a.push_back(v[i].string().value_or("(not a string)"));
    return a;
  };
  std::vector<std::string> edited;
  for (const auto& c : cases) {
    const auto line = std::count(c.line.begin(), c.line.end(), '\n') + 2;
    auto refused = TomlDocument::parse(c.line + "\n" + deep + " = 1\n");
    ASSERT_FALSE(refused) << c.line;
    EXPECT_EQ(refused.error().to_string(),
              fmt::format("TOML parse error at line {}, column 128: key with too many parts", line))
        << c.line;

    const std::string text = c.line + "\na.b.c = 1\n[t]\nk = 1\n";
    auto d = TomlDocument::parse(text);
    ASSERT_TRUE(d) << c.line << ": " << d.error().to_string();
    EXPECT_EQ(d->render(), text);
    EXPECT_EQ(ours(d->values()["x"]), c.x) << c.line;
    TomlDocument::set_key(*d->header_table("t"), "k", toml_int(2));
    EXPECT_EQ(ours(d->values()["x"]), c.x) << c.line;
    EXPECT_EQ(d->values()["t"]["k"].integer(), 2) << c.line;
    edited.push_back(d->render());
  }
  // Six quotes are one too many: refused, and what follows is still checked first.
  auto six = parse_toml("x = \"\"\"a\"\"\"\"\"\"\n" + deep + " = 1\n");
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().to_string(), "TOML parse error at line 2, column 128: key with too many parts");
  auto py = testing::python_toml_texts(edited);
  for (std::size_t i = 0; i < edited.size(); ++i) {
    ASSERT_TRUE(py[i]) << edited[i];
    EXPECT_EQ((*py[i])["x"], cases[i].x) << edited[i];
    EXPECT_EQ((*py[i])["a"]["b"]["c"], 1) << edited[i];
    EXPECT_EQ((*py[i])["t"]["k"], 2) << edited[i];
  }
}

TEST(TomlDocument, SetKeyKeepsCommentsAndPlace) {
  auto d = TomlDocument::parse("# head\n[code]\n# the code\ncode = 1 # keep me\nother = true\n\n# tail\n");
  ASSERT_TRUE(d);
  auto* code = d->header_table("code");
  TomlDocument::set_key(*code, "code", "123456");
  TomlDocument::set_key(*code, "secret", toml_string("s"));
  EXPECT_EQ(d->render(),
            "# head\n[code]\n# the code\ncode = 123456 # keep me\nother = true\nsecret = \"s\"\n\n# tail\n");
  TomlDocument::remove_key(*code, "code");
  EXPECT_EQ(d->render(), "# head\n[code]\nother = true\nsecret = \"s\"\n\n# tail\n");
  EXPECT_EQ(d->values()["code"]["secret"].string(), "s");
}

TEST(TomlDocument, TopKinds) {
  auto d = TomlDocument::parse(
      "v = 1\ni = { a = 1 }\ndot.x = 1\n[h]\n[s.sub]\n[[arr]]\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->top_kind("v"), TopKind::Value);
  EXPECT_EQ(d->top_kind("i"), TopKind::InlineTable);
  EXPECT_EQ(d->top_kind("dot"), TopKind::Other);
  EXPECT_EQ(d->top_kind("h"), TopKind::HeaderTable);
  EXPECT_EQ(d->top_kind("s"), TopKind::HeaderTable);  // implicit, through its sub-table
  EXPECT_EQ(d->top_kind("arr"), TopKind::ArrayOfTables);
  EXPECT_EQ(d->top_kind("none"), TopKind::Missing);
}

struct RootInsertCase {
  const char* in;
  const char* out;
};

TEST(TomlDocument, InsertRootKeyPlacement) {
  const RootInsertCase cases[] = {
      // after the last top-level key
      {"a = 1\n[t]\n", "a = 1\n\n# c\nk = true\n[t]\n"},
      // only tables: the head comments stay on top, the first table keeps its own comment
      {"# h1\n# h2\n\n# about code\n[code]\n", "# h1\n# h2\n\n# c\nk = true\n\n# about code\n[code]\n"},
      // only tables, no blank line in the head: all of it stays on top
      {"# h1\n[code]\n", "# h1\n\n# c\nk = true\n\n[code]\n"},
      // comments only
      {"# h1", "# h1\n\n# c\nk = true\n"},
      {"", "\n# c\nk = true\n"},
  };
  for (const auto& c : cases) {
    auto d = TomlDocument::parse(c.in);
    ASSERT_TRUE(d);
    d->insert_root_key("k", "true", "\n# c\n");
    EXPECT_EQ(d->render(), c.out) << c.in;
    EXPECT_EQ(d->values()["k"].boolean(), true) << c.in;
  }
}

TEST(TomlDocument, RemoveTopTakesEveryFormAndKeepsHeadComments) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"device", "# file head\n\n# device comment\n[[device]]\ncode = \"1\"\n[device.x]\n\n# keep\n[other]\n"
       "[[device]]\ncode = \"2\"\n# tail\n",
       "# file head\n\n# keep\n[other]\n# tail\n"},
      // The first table of a file without top-level keys: its own comment goes with it.
      {"device", "\n# My devices: computers the console has connected to\n# code is encrypted\n[[device]]\ncode = \"1\"\n"
       "\n# keep\n[other]\n",
       "\n# keep\n[other]\n"},
      {"paired", "# Paired controllers (their public keys)\n[[paired]]\nkey = \"k\"\n[other]\n", "[other]\n"},
      {"paired", "# head\n\n# Paired controllers\n[[paired]]\nkey = \"k\"\n", "# head\n"},
      // Every other form of the name.
      {"device", "device = [{ code = \"1\" }]\ndevice2 = 1\n", "device2 = 1\n"},
      {"device", "a = 1\ndevice.x = 1\n[device.y]\n", "a = 1\n"},
  };
  for (const auto& c : cases) {
    auto d = TomlDocument::parse(c.in);
    ASSERT_TRUE(d) << c.in;
    d->remove_top(c.name);
    EXPECT_EQ(d->render(), c.out) << c.in;
  }
}

TEST(TomlDocument, DateConversions) {
  struct Case {
    const char* toml;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"v = 1970-01-01T00:00:00Z", 0},
      {"v = 2025-03-07T14:05:09Z", 1741356309000},
      {"v = 2025-03-07T16:05:09.999+02:00", 1741356309000},
      {"v = 2025-03-07T14:05:09", 1741356309000},
      {"v = 2025-03-07", 1741305600000},
      {"v = 14:05:09", std::nullopt},
      {"v = 1969-12-31T23:59:59Z", -1000},
      {"v = \"2025-03-07\"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = parse_toml(c.toml);
    ASSERT_TRUE(t);
    EXPECT_EQ((*t)["v"].ms_since_epoch(), c.ms) << c.toml;
  }
  EXPECT_EQ(toml_datetime_ms(1741356309999), "2025-03-07T14:05:09Z");
  EXPECT_EQ(toml_datetime_ms(-1000), "1969-12-31T23:59:59Z");
  EXPECT_EQ(toml_datetime_ms(253402300799000), "9999-12-31T23:59:59Z");
  EXPECT_EQ(toml_datetime_ms(253402300800000), std::nullopt);  // a five-digit year isn't TOML
}

TEST(TomlDocument, ValueTextsReadBackInPython) {
  std::string s = "tab\t quote\" back\\ nl\n cr\r bell\x07 del\x7f é";
  std::string text = "s = " + toml_string(s) + "\n" + toml_key("a b") + " = 1\n";
  auto py = python_toml_text(text);
  ASSERT_TRUE(py);
  EXPECT_EQ((*py)["s"], s);
  EXPECT_EQ((*py)["a b"], 1);
  auto t = parse_toml("x = [1, 'a', 1.5, 1979-05-27T07:32:00Z, {k = true}, inf]");
  ASSERT_TRUE(t);
  auto again = parse_toml("x = " + (*t)["x"].text());
  ASSERT_TRUE(again) << (*t)["x"].text();
  EXPECT_EQ((*again)["x"].text(), (*t)["x"].text());
}

}  // namespace
}  // namespace tessary::app::config
