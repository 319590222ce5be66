// Settings read once from config.toml, and the carry-over into a recreated document.
#include <gtest/gtest.h>

#include "app/config/config.h"
#include "app/config/settings.h"
#include "app/config/test_support.h"

namespace tessary::app::config {
namespace {

using testing::LogCapture;
using testing::python_toml;
using testing::testdata;

// The base class supplies the config.toml that config_path() finds, so load_config() and
// edit_config() work on what write() put there.
class Settings : public testing::ConfigDir {};

// Each text is loaded on its own. The table separates two kinds of bad value: one of the wrong
// type, such as server = 5 or autostart = 0, falls back silently, while a string with an unknown
// word or an unusable address also logs a warning.
TEST_F(Settings, ValuesDefaultsAndWarnings) {
  struct Case {
    std::string text;
    std::function<void(const Config&)> check;
    std::string log;  // "" = no log line at all
  } cases[] = {
      {"server = \"   \"\n", [](const Config& c) { EXPECT_EQ(c.server, kBuiltinServer); }, ""},
      {"server = \"  relay.lan:4433 \"\n", [](const Config& c) { EXPECT_EQ(c.server, "relay.lan:4433"); }, ""},
      {"server = 5\n", [](const Config& c) { EXPECT_EQ(c.server, kBuiltinServer); }, ""},
      {"server_fp = \"\"\n", [](const Config& c) { EXPECT_EQ(c.server_fp, ""); }, ""},
      {"server_fp = \" ab \"\n", [](const Config& c) { EXPECT_EQ(c.server_fp, " ab "); }, ""},
      {"", [](const Config& c) { EXPECT_EQ(c.server_fp, kBuiltinServerFp); }, ""},
      {"autostart = false\n", [](const Config& c) { EXPECT_FALSE(c.autostart); }, ""},
      {"autostart = 0\n", [](const Config& c) { EXPECT_TRUE(c.autostart); }, ""},
      {"access = \"Open\"\n", [](const Config& c) { EXPECT_EQ(c.access, Access::Pairing); },
       "config.toml: unknown access \"Open\", using \"pairing\""},
      {"access = \" open \"\n", [](const Config& c) { EXPECT_EQ(c.access, Access::Open); }, ""},
      {"access = 1\n", [](const Config& c) { EXPECT_EQ(c.access, Access::Pairing); }, ""},
      {"access = \"a\\\"b\"\n", [](const Config& c) { EXPECT_EQ(c.access, Access::Pairing); },
       "config.toml: unknown access \"a\\\"b\", using \"pairing\""},
      {"consent = \" unattended \"\n", [](const Config& c) { EXPECT_EQ(c.consent, Consent::Unattended); }, ""},
      // White space as Unicode knows it, written as escapes and as the characters themselves.
      {"server = \"\\u00A0relay.lan:4433\\u3000\"\n", [](const Config& c) { EXPECT_EQ(c.server, "relay.lan:4433"); }, ""},
      {"server = \"\u2028\u00a0\u205f\"\n", [](const Config& c) { EXPECT_EQ(c.server, kBuiltinServer); }, ""},
      {"consent = \" unattended\\u00A0\"\n", [](const Config& c) { EXPECT_EQ(c.consent, Consent::Unattended); }, ""},
      {"access = \"\\u2003open\\u0085\"\n", [](const Config& c) { EXPECT_EQ(c.access, Access::Open); }, ""},
      // A zero-width space isn't white space.
      {"access = \"open\u200b\"\n", [](const Config& c) { EXPECT_EQ(c.access, Access::Pairing); },
       "config.toml: unknown access \"open\u200b\", using \"pairing\""},
      {"consent = \"never\"\n", [](const Config& c) { EXPECT_EQ(c.consent, Consent::Ask); },
       "config.toml: unknown consent \"never\", using \"ask\""},
      {"[code]\ncode = 1\n", [](const Config& c) { EXPECT_FALSE(c.code); }, ""},
      {"[code]\ncode = \"1\"\nsecret = \"s\"\n", [](const Config& c) { EXPECT_FALSE(c.code); }, ""},
      {"code = { code = 5, secret = \"\" }\n",
       [](const Config& c) {
         // An inline table is read just like a [code] section. A failed ASSERT leaves only this
         // lambda, which is enough to keep the lines below from dereferencing an empty optional.
         ASSERT_TRUE(c.code);
         EXPECT_EQ(c.code->code, 5);
         EXPECT_EQ(c.code->secret, "");
       },
       ""},
      {"access = \"open\"\nserver = \"x:1\"\n[code\n",
       [](const Config& c) {
         // The first two lines are valid by themselves, but the unclosed header after them voids
         // the whole file: settings are never taken from a document that parses only in part.
         EXPECT_EQ(c.access, Access::Pairing);
         EXPECT_EQ(c.server, kBuiltinServer);
       },
       "; using the defaults"},
      {"a = \"\xff\"\n", [](const Config& c) { EXPECT_EQ(c.server, kBuiltinServer); },
       "stream did not contain valid UTF-8; using the defaults"},
      // The direct path's probe targets: each of its own family and with a port, else the public one.
      {"[direct_probes]\nv4 = \" 127.0.0.1:9 \"\nv6 = \"[::1]:9\"\n",
       [](const Config& c) {
         // The spaces around the IPv4 text are trimmed before parsing, so the result equals the
         // bare address.
         EXPECT_EQ(c.probe_v4, proto::SocketAddr::parse("127.0.0.1:9"));
         EXPECT_EQ(c.probe_v6, proto::SocketAddr::parse("[::1]:9"));
       },
       ""},
      {"", [](const Config& c) { EXPECT_FALSE(c.probe_v4 || c.probe_v6); }, ""},
      {"[direct_probes]\nv4 = \"[::1]:9\"\nv6 = 6\n", [](const Config& c) { EXPECT_FALSE(c.probe_v4 || c.probe_v6); },
       "config.toml: unusable direct_probes.v4 \"[::1]:9\", using the public one"},
      {"[direct_probes]\nv6 = \"127.0.0.1:9\"\n", [](const Config& c) { EXPECT_FALSE(c.probe_v6); },
       "config.toml: unusable direct_probes.v6 \"127.0.0.1:9\", using the public one"},
      {"[direct_probes]\nv4 = \"127.0.0.1\"\n", [](const Config& c) { EXPECT_FALSE(c.probe_v4); },
       "config.toml: unusable direct_probes.v4 \"127.0.0.1\", using the public one"},
  };
  for (const auto& c : cases) {
    write(c.text);
    LogCapture logs;
    // load_config() and not config(), which would keep the first case's values for all the later
    // ones.
    Config cfg = load_config();
    c.check(cfg);
    // An expected line is matched as a part of the log, because some messages also hold the file's
    // path, which changes with the directory. An empty one demands complete silence.
    if (c.log.empty())
      EXPECT_EQ(logs.text(), "") << c.text;
    else
      EXPECT_NE(logs.text().find(c.log), std::string::npos) << c.text << "\n" << logs.text();
  }
}

TEST_F(Settings, MissingFileGivesDefaultsWithoutAWord) {
  // A missing file isn't an unreadable one: read_settings() gets no text and no error, and returns
  // the defaults before any log call.
  LogCapture logs;
  Config c = load_config();
  EXPECT_EQ(c.server, kBuiltinServer);
  EXPECT_TRUE(c.autostart);
  EXPECT_FALSE(c.code);
  EXPECT_EQ(logs.text(), "");
  EXPECT_FALSE(std::filesystem::exists(file()));  // loading never writes
}

TEST_F(Settings, RecreatedDocumentCarriesStateButNotSettings) {
  // The language is process-wide and decides the text of a new document, so it is set before the
  // document is built and put back to English at the end.
  choose_lang(Lang::Pt);
  auto doc = default_config_document(testdata("carry_in.toml"));
  ASSERT_TRUE(doc);
  // Compared as rendered text, so comments, order and blank lines count as well as the values.
  EXPECT_EQ(doc->render(), testdata("carry_out.toml"));
  // Without a valid previous content the document is the bare default.
  auto bare = default_config_document(std::string("broken = [\n"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->render(), testdata("default_pt.toml"));
  choose_lang(Lang::En);
}

TEST_F(Settings, MissingFileIsRecreatedFromTheLastValidContent) {
  choose_lang(Lang::En);
  write(testdata("carry_in.toml"));
  // Must run while the file still exists: it keeps the file's text in memory, and the recreation
  // below has no other source.
  ASSERT_TRUE(write_default_config());  // remembers the valid file
  std::filesystem::remove(file());
  // The edit changes nothing, yet it creates the file: with none on disk, the document is first
  // rebuilt from the remembered text and then written.
  ASSERT_TRUE(edit_config([](TomlDocument&) { return Status{}; }));
  // Read back with Python's parser, so a mistake shared by this program's own reader and writer
  // would still show.
  auto py = python_toml(file());
  ASSERT_TRUE(py);
  EXPECT_EQ((*py)["autostart"], false);
  EXPECT_EQ((*py)["code"]["code"], 123456);
  // A key the program doesn't know is carried along with its table.
  EXPECT_EQ((*py)["code"]["extra"], "kept");
  // server and access must not come back, although autostart does.
  EXPECT_FALSE(py->contains("server"));
  EXPECT_FALSE(py->contains("access"));
  EXPECT_EQ((*py)["host"]["pairing_locked"], true);
  EXPECT_EQ((*py)["paired"].size(), 1u);
  EXPECT_EQ((*py)["device"].size(), 2u);
  EXPECT_EQ((*py)["controller"]["keys"].size(), 1u);
  EXPECT_EQ((*py)["server_trust"]["server"], "relay.lan:4433");
}

// Three places for the key. An existing one has its value replaced whatever its type, and keeps
// its comment. A missing one goes after the top-level keys with the explanatory comment. A table
// of the same name gives way to the key, since TOML doesn't allow both.
TEST_F(Settings, AutostartKey) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"# mine\nautostart = \"yes\" # keep\n", "# mine\nautostart = false # keep\n"},
      {"x = 1\n", "x = 1\n\n" "# Start with Windows: the host service runs after boot (the computer can be controlled "
                  "before anyone signs in),\n# and the tray icon shows up after signing in. Can also be changed in the "
                  "tray menu\nautostart = false\n"},
      {"[autostart]\nx = 1\n", "\n# Start with Windows: the host service runs after boot (the computer can be controlled "
                               "before anyone signs in),\n# and the tray icon shows up after signing in. Can also be "
                               "changed in the tray menu\nautostart = false\n"},
  };
  for (const auto& c : cases) {
    auto d = TomlDocument::parse(c.in);
    ASSERT_TRUE(d);
    set_autostart_key(*d, false);
    EXPECT_EQ(d->render(), c.out);
  }
  // A file of tables only: the head comments stay on top, the table keeps its comment.
  auto d = TomlDocument::parse("# head 1\n# head 2\n\n# about code\n[code]\n");
  ASSERT_TRUE(d);
  set_autostart_key(*d, true);
  // The key has to stand before the first header, or it would belong to [code]. The blank line
  // decides which comments move: those above it stay at the top, and the one directly over [code]
  // stays with its table.
  EXPECT_EQ(d->render(), "# head 1\n# head 2\n\n" + std::string(kAutostartComment) + "autostart = true\n\n# about code\n[code]\n");
}

TEST_F(Settings, NoPathMeansDefaultsAndWritesThatDoNothing) {
  // Without TESSARY_CONFIG, HOME or XDG_CONFIG_HOME there is nowhere to keep the file.
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("TESSARY_CONFIG");
  ::unsetenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Copied before the variable is unset, because the pointer from getenv may no longer be valid
  // afterwards. Later xdg is only tested for null, to know whether there was anything to restore.
  std::string xdg_saved = xdg ? xdg : "";
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_FALSE(config_path());
  // The callback would fail the edit, so success proves that it was never run.
  EXPECT_TRUE(edit_config([](TomlDocument&) -> Status { return fail("never called"); }));
  EXPECT_TRUE(write_default_config());
  EXPECT_EQ(load_config().server, kBuiltinServer);
  if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
  if (xdg) ::setenv("XDG_CONFIG_HOME", xdg_saved.c_str(), 1);
}

// Goes through the three states a start can meet: no file, which is created and logged; a valid
// file, which is remembered; and an invalid file, which stays as it is. The call succeeds in all
// three.
TEST_F(Settings, DefaultFileAtStart) {
  choose_lang(Lang::Pt);
  {
    // The block ends this capture before the one further down begins.
    LogCapture logs;
    ASSERT_TRUE(write_default_config());
    EXPECT_EQ(read(), testdata("default_pt.toml"));
    EXPECT_NE(logs.text().find("created " + file().string()), std::string::npos) << logs.text();
  }
  // A valid file is remembered and left as it is; an invalid one is left alone without a word.
  write("autostart = false # mine\n");
  ASSERT_TRUE(write_default_config());
  EXPECT_EQ(read(), "autostart = false # mine\n");
  {
    auto& g = last_good_config();
    // The remembered text is shared by the whole process and is read under its mutex. The block
    // releases the lock before write_default_config() runs again.
    std::lock_guard lock(g.mu);
    EXPECT_EQ(g.text, "autostart = false # mine\n");
  }
  write("autostart = \n");
  LogCapture logs;
  ASSERT_TRUE(write_default_config());
  EXPECT_EQ(read(), "autostart = \n");
  EXPECT_EQ(logs.text(), "");
  choose_lang(Lang::En);
}

TEST_F(Settings, AtomicWriteReplacesALeftoverTemporaryFile) {
  // Longer than the new content on purpose: 9 bytes against 6. Writing over it without truncating
  // would leave " fi" at the end of the new file.
  testing::write_file(dir_ / "config.toml.tmp", "half a fi");
  // Wide permissions on the leftover would reach config.toml if the same file were reused and
  // renamed, which the permission check below would catch.
  std::filesystem::permissions(dir_ / "config.toml.tmp", std::filesystem::perms::all);
  ASSERT_TRUE(write_config_atomic(file(), "a = 1\n"));
  EXPECT_EQ(read(), "a = 1\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config.toml.tmp"));
  EXPECT_EQ(std::filesystem::status(file()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The parent directory is made when missing.
  ASSERT_TRUE(write_config_atomic(dir_ / "sub" / "dir" / "config.toml", "b = 2\n"));
  // Neither sub nor dir exists beforehand, so the whole chain of directories has to be created.
  EXPECT_EQ(testing::read_file(dir_ / "sub" / "dir" / "config.toml"), "b = 2\n");
}

}  // namespace
}  // namespace tessary::app::config
