// The writers and readers of config.toml's tables, on real files.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "app/config/code_store.h"
#include "app/config/config.h"
#include "app/config/console_store.h"
#include "app/config/devices.h"
#include "app/config/host_store.h"
#include "app/config/protect.h"
#include "app/config/relay_settings.h"
#include "app/config/settings.h"
#include "app/config/test_support.h"

namespace tessary::app::config {
namespace {

using testing::LogCapture;
using testing::python_toml;
using testing::testdata;

// Used to build expected fingerprints: repeat("ab", 32) gives the 64 hex digits of a fingerprint
// whose 32 bytes are all 0xab. A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The tests share two helpers: one makes fingerprints that are easy to recognise in hex, the other
// makes secrets as a chosen account would have stored them. The tests count on "me" being the
// account whose secrets open and on "other" being one whose secrets don't.
class Stores : public testing::StoreDir {
 protected:
  // Every byte gets the same value, so fp(1) must show up in the file as "01" 32 times.
  static link::Fingerprint fp(std::uint8_t b) {
    link::Fingerprint f;
    f.fill(b);
    return f;
  }
  // The secret store is global, so it is swapped for the account's own one just while protecting
  // and then put back. Without the restore, the reader under test would run as that account and
  // the "other" cases would open.
  static std::string protect_as(const std::string& account, std::string_view secret, SecretRole role) {
    auto prev = os::secret_store();
    os::set_secret_store(testing::fake_secret_store(account));
    auto t = protect_secret(secret, role);
    os::set_secret_store(prev);
    return *t;
  }
};

// Runs the writers one after another over a single hand-edited file, so each must cope with what
// the ones before it left. The result is checked three ways: as exact bytes, through an
// independent TOML parser, and through the program's own readers.
TEST_F(Stores, EveryWriterKeepsTheUsersLayoutByteForByte) {
  write(testdata("user_edit_in.toml"));
  ControlCode cc{123456, {}};
  // The secret becomes the bytes 0 to 15, all different, so a swapped or cut byte would show when
  // it is read back below.
  for (int i = 0; i < 16; ++i) cc.secret[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(store_control_code(cc));
  ASSERT_TRUE(edit_config([](TomlDocument& d) {
    set_autostart_key(d, true);
    return Status{};
  }));
  config_trust_remember("relay.lan:4433", fp(0xab));
  ASSERT_TRUE(store_pairing_code("654321", false));
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  ASSERT_TRUE(store_host_identity(key));
  // The first time has 123 ms on purpose: the file keeps whole seconds, so 1741356309123 comes
  // back as 1741356309000. The second time is 0, which stands for unknown and must leave out the
  // since key altogether.
  ASSERT_TRUE(store_paired_controllers({{std::string(64, 'c'), "Ana's laptop", 1741356309123}, {std::string(64, 'd'), "no time", 0}}));
  // The trailing newline must be trimmed before the entry is stored; the parsed keys array below
  // shows the entry without it.
  ASSERT_TRUE(store_console_identity("Y29uc29sZQ==\n"));
  Device d;
  d.code = "123456";
  d.name = "desk";
  // A whole second, unlike the pairing time above, so the device read back can be compared as
  // equal in every field.
  d.last_used = 1741356309000;
  d.quality = proto::QualitySettings{};
  // Priority is set to something other than latency because latency isn't written to the file;
  // clarity has to appear there and survive the round trip.
  d.quality->priority = proto::VideoPriority::Clarity;
  auto prepared = prepare_devices({d});
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(write_devices(*prepared));

  // The protected secrets are part of the compared bytes, so this holds only while the secret
  // store in force gives the same text for the same secret on every run.
  EXPECT_EQ(read(), testdata("user_edit_out.toml"));
  auto py = python_toml(file());
  ASSERT_TRUE(py);
  EXPECT_EQ((*py)["autostart"], true);
  EXPECT_EQ((*py)["code"]["code"], 123456);
  // No writer here sets this key. It belongs to the user and must outlive the rewriting of the
  // code table around it.
  EXPECT_EQ((*py)["code"]["note"], "mine");
  EXPECT_EQ((*py)["server_trust"]["fp"], repeat("ab", 32));
  EXPECT_EQ((*py)["host"]["pairing_locked"], false);
  EXPECT_EQ((*py)["paired"].size(), 2u);
  EXPECT_EQ((*py)["paired"][0]["since"], "2025-03-07 14:05:09+00:00");
  EXPECT_FALSE((*py)["paired"][1].contains("since"));
  EXPECT_EQ((*py)["controller"]["keys"], nlohmann::json::array({"Y29uc29sZQ=="}));
  EXPECT_EQ((*py)["device"][0]["quality"]["priority"], "clarity");
  EXPECT_EQ((*py)["unknown_setting"], nlohmann::json::array({1, 2, 3}));

  // What the readers make of it.
  auto host = read_host_state();
  EXPECT_EQ(host.key, key);
  EXPECT_EQ(host.pairing, "654321");
  ASSERT_EQ(host.paired.size(), 2u);
  EXPECT_EQ(host.paired[0].since, 1741356309000);
  EXPECT_EQ(load_devices(), std::vector<Device>{d});
  EXPECT_EQ(usable_saved_code(load_config().code)->secret, cc.secret);
  EXPECT_EQ(config_trust_lookup("relay.lan:4433"), fp(0xab));
}

TEST_F(Stores, MissingFileAndOneValueGivesTheDefaultDocumentPlusThatValue) {
  ASSERT_TRUE(store_pairing_code("123456", false));
  std::string text = read();
  // Only the start can be compared, since the protected pairing code follows the opening quote. A
  // new table is set off from the default document by a blank line and brings its own comment.
  std::string expected_head = testdata("default_en.toml") + "\n" + std::string(kHostComment) + "[host]\npairing = \"";
  EXPECT_EQ(text.substr(0, expected_head.size()), expected_head);
  EXPECT_NE(text.find("\"\npairing_locked = false\n"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What remains must be read and write for the
  // owner alone, as the file holds secrets.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config.toml.tmp"));
}

TEST_F(Stores, InvalidFileIsRefusedByEveryWriterAndLeftAlone) {
  // The second line lacks its closing bracket, so the document as a whole doesn't parse, although
  // the first line would be fine on its own.
  const std::string broken = "autostart = true\n[code\ncode = 1\n";
  write(broken);
  // A braced list is evaluated from left to right, so the writers all run over the same file
  // before the first result is looked at. The last read then shows that none of them changed it.
  std::vector<Status> results = {
      store_control_code(std::nullopt), store_pairing_code("123456", false), store_paired_controllers({}),
      store_console_identity("abc"), write_devices({}), store_host_identity({})};
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. The parser's own detail follows the prefix and isn't pinned down.
    EXPECT_EQ(r.error().to_string().rfind(file().string() + " isn't valid TOML, leaving it alone: ", 0), 0u)
        << r.error().to_string();
  }
  EXPECT_EQ(read(), broken);
  // Creating the default config succeeds when a file exists already, even an invalid one, and
  // leaves its content as it is.
  EXPECT_TRUE(write_default_config());
  EXPECT_EQ(read(), broken);
}

// Writers need a table with its own header. An inline table is refused with the same message as a
// number or a string, and the text stays untouched. Readers are more lenient and take the inline
// form, as the last check shows.
TEST_F(Stores, TablesOfTheWrongKindAreRefused) {
  struct Case {
    const char* text;
    std::function<Status()> write;
    const char* error;
  } cases[] = {
      {"code = { code = 1, secret = \"x\" }\n", [] { return store_control_code(ControlCode{}); },
       "`code` in config.toml must be a table"},
      {"host = { key = \"x\" }\n", [] { return store_pairing_code("123456", false); },
       "`host` in config.toml must be a table"},
      {"host = 1\n", [] { return store_host_identity({}); }, "`host` in config.toml must be a table"},
      {"controller = \"x\"\n", [] { return store_console_identity("abc"); },
       "`controller` in config.toml must be a table"},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto r = c.write();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(read(), c.text);
  }
  // Read all the same.
  write("host = { pairing_locked = true }\n");
  EXPECT_TRUE(read_host_state().pairing_locked);
}

// The expected text is the default document plus the one extra key, so clearing has to take out
// exactly what storing the code put in, and nothing the user added beside it.
TEST_F(Stores, ControlCodeClearKeepsOtherKeysAndComment) {
  ASSERT_TRUE(store_control_code(ControlCode{42, {}}));
  ASSERT_TRUE(edit_config([](TomlDocument& d) {
    TomlDocument::set_key(*d.header_table("code"), "mine", "1");
    return Status{};
  }));
  ASSERT_TRUE(store_control_code(std::nullopt));
  EXPECT_EQ(read(), testdata("default_en.toml") + "mine = 1\n");
}

TEST_F(Stores, SavedCodeReadingRules) {
  // A usable secret is 16 bytes once opened. The variants differ from it in one respect each: one
  // byte short, or protected by another account.
  std::string secret16 = protect_as("me", std::string(16, 'k'), SecretRole::ControlCodeSecret);
  std::string secret15 = protect_as("me", std::string(15, 'k'), SecretRole::ControlCodeSecret);
  std::string other = protect_as("other", std::string(16, 'k'), SecretRole::ControlCodeSecret);
  // Blanks around the stored text are trimmed before decoding. The code 4294967296 is 2^32, one
  // more than 32 unsigned bits can hold. The last case has both a negative code and a short
  // secret, and its message shows which check runs first.
  struct Case {
    std::int64_t code;
    std::string secret;
    bool usable;
    const char* log;
  } cases[] = {
      {123456, secret16, true, nullptr},
      {123456, "  " + secret16 + "\n", true, nullptr},
      {123456, secret15, false, "can't use the saved control code (the secret has the wrong length), getting a new one"},
      {123456, other, false, "can't use the saved control code (unprotect (was config.toml copied from another computer?)"},
      {123456, "not base64!", false, "can't use the saved control code (invalid base64), getting a new one"},
      {4294967296, secret16, false, "invalid saved control code 4294967296, getting a new one"},
      {-1, secret15, false, "the secret has the wrong length"},  // the secret is judged first
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so a message logged for one can't satisfy the check of the
    // next.
    LogCapture logs;
    auto r = usable_saved_code(SavedCode{c.code, c.secret});
    EXPECT_EQ(r.has_value(), c.usable) << c.code << " " << c.secret;
    // A case without a message demands silence: a code that can be used must log nothing at all.
    if (c.log)
      EXPECT_NE(logs.text().find(c.log), std::string::npos) << logs.text();
    else
      EXPECT_EQ(logs.text(), "");
  }
}

// Entries are judged one by one, so a bad one drops out without taking the rest along. A key must
// have 64 hex digits after trimming: the one with 62 and the one ending in g are skipped. A time
// that can't be read only costs the entry its time.
TEST_F(Stores, HostTableAndPairedControllers) {
  write("[[paired]]\nkey = \"  " + std::string(64, 'A') + " \"\nname = \"" + std::string(100, 'n') +
        "\"\nsince = 2025-03-07\n"
        "[[paired]]\nkey = \"" + std::string(62, 'a') + "\"\n"
        "[[paired]]\nkey = \"" + std::string(63, 'a') + "g\"\n"
        "[[paired]]\nkey = \"" + std::string(64, 'b') + "\"\nsince = \"yesterday\"\n"
        "[other]\nx = 1\n");
  auto st = read_host_state();
  ASSERT_EQ(st.paired.size(), 2u);
  // Shows the clean-up in one entry: the key is trimmed and put in lower case, the name of 100
  // characters is cut to 64, and a date without a time counts as midnight UTC.
  EXPECT_EQ(st.paired[0], (PairedController{std::string(64, 'a'), std::string(64, 'n'), 1741305600000}));
  EXPECT_EQ(st.paired[1], (PairedController{std::string(64, 'b'), "", 0}));

  // Written back: the block moves to the end; at most 64 entries.
  std::vector<PairedController> many;
  // All 70 entries have the same key, and 64 are still written. The writer caps the list but
  // doesn't merge duplicates.
  for (int i = 0; i < 70; ++i) many.push_back({std::string(64, 'e'), "n" + std::to_string(i), 0});
  ASSERT_TRUE(store_paired_controllers(many));
  auto py = python_toml(file());
  ASSERT_TRUE(py);
  EXPECT_EQ((*py)["paired"].size(), 64u);
  EXPECT_LT(read().find("[other]"), read().find("[[paired]]"));
  EXPECT_NE(read().find("\n" + std::string(kPairedComment) + "[[paired]]\n"), std::string::npos);
  // Forgetting everybody removes the blocks and their comment.
  ASSERT_TRUE(store_paired_controllers({}));
  // The comparison is exact, so a comment or blank line left behind by the removed blocks would
  // fail it too.
  EXPECT_EQ(read(), "[other]\nx = 1\n");
}

// `paired = [...]` and `device = [...]` written inline aren't the lists: they read as none, and
// every writer over such a file leaves a document that an independent reader accepts.
TEST_F(Stores, InlineArraysAreNoListsAndEveryWriterStaysValid) {
  const std::string k64(64, 'a');
  // The second text adds what makes editing harder: a key before the arrays, a trailing comma
  // inside one of them, and a table header after them.
  const std::string files[] = {
      "paired = [{ key = \"" + k64 + "\", name = \"x\" }]\ndevice = [{ code = \"123456\" }]\n",
      "autostart = true\npaired = [{ key = \"" + k64 + "\" }]\ndevice = [{ code = \"123456\" }, ]\n[host]\nx = 1\n",
  };
  using Writer = std::function<Status()>;
  const std::pair<const char*, Writer> writers[] = {
      {"pairing code", [] { return store_pairing_code("123456", true); }},
      {"host identity", [] { return store_host_identity(std::array<std::uint8_t, 32>{}); }},
      {"paired controllers", [&] { return store_paired_controllers({{std::string(64, 'b'), "b", 0}}); }},
      {"no paired controllers", [] { return store_paired_controllers({}); }},
      {"autostart", [] { return edit_config([](TomlDocument& d) { set_autostart_key(d, false); return Status{}; }); }},
      {"control code", [] { return store_control_code(ControlCode{123456, {}}); }},
      {"server trust", [] { config_trust_remember("relay.lan:4433", fp(1)); return Status{}; }},
      {"console identity", [] { return store_console_identity("Y29uc29sZQ=="); }},
      {"devices", [] {
         Device d;
         d.code = "654321";
         auto p = prepare_devices({d});
         // Both branches must have the same type, so the error from preparing is moved into a
         // Status. A failure to prepare is then reported by the loop like a failure to write.
         return p ? write_devices(*p) : Status(fail(std::move(p.error())));
       }},
      {"no devices", [] { return write_devices({}); }},
      {"recreation", [] {
         std::filesystem::remove(*config_path());
         return store_pairing_code("123456", false);
       }},
  };
  std::vector<std::string> outs, labels;
  for (const auto& text : files) {
    write(text);
    auto st = read_host_state();
    EXPECT_TRUE(st.paired.empty()) << text;
    EXPECT_TRUE(load_devices().empty()) << text;
    for (const auto& [what, writer] : writers) {
      // Written again for every writer, so each starts from the inline arrays and not from the
      // output of the one before.
      write(text);
      {
        // This state is shared across calls, so it is set to the same text under its lock.
        // Otherwise it could still hold a document from an earlier round when the recreation
        // writer deletes the file before storing.
        auto& g = last_good_config();
        std::lock_guard lock(g.mu);
        g.text = text;
      }
      ASSERT_TRUE(writer()) << what << " over\n" << text;
      outs.push_back(read());
      labels.push_back(std::string(what) + " over\n" + text + "gave\n" + read());
    }
  }
  // Two texts times eleven writers give 22 documents, parsed in one call. Results come back in the
  // order of outs, which the labels follow, so index i names the writer and input to blame.
  auto py = testing::python_toml_texts(outs);
  for (std::size_t i = 0; i < outs.size(); ++i) EXPECT_TRUE(py[i]) << labels[i];
}

TEST_F(Stores, HostSecretsThatDontOpenAreMissing) {
  std::string mine = protect_as("me", "12-34 56", SecretRole::PairingCode);
  // It has the 32 bytes of a host key but was protected as a pairing code. Role and account both
  // have to match, so it can't be opened as the key even though the account is right.
  std::string wrong_role = protect_as("me", std::string(32, 'k'), SecretRole::PairingCode);
  write("[host]\nkey = \"" + wrong_role + "\"\npairing = \"" + mine + "\"\npairing_locked = 1\n");
  LogCapture logs;
  auto st = read_host_state();
  EXPECT_FALSE(st.key);
  EXPECT_EQ(st.pairing, "123456");
  // The file has the integer 1 here, which isn't a TOML boolean and so doesn't count as true.
  EXPECT_FALSE(st.pairing_locked);
  EXPECT_NE(logs.text().find("config.toml: can't read [host] key (unprotect (was config.toml copied from another "
                             "computer?)"),
            std::string::npos)
      << logs.text();

  // A stored pairing code counts only when it is six digits once blanks and hyphens are gone.
  const std::pair<std::string, std::optional<std::string>> codes[] = {
      {"123456", "123456"},
      {"\u00a0123\u2003456\n", "123456"},
      {"abcdef", std::nullopt},
      {"12345", std::nullopt},
      {"1234567", std::nullopt},
      {"\uff11\uff12\uff13\uff14\uff15\uff16", std::nullopt},  // full-width digits
      {"\xC0\xB1\xC0\xB2" "3456", std::nullopt},                  // over-long forms
  };
  // Each code is protected first, so these cases test the check made after opening. Unicode blanks
  // such as the no-break space and the em space are dropped like ordinary ones, but only ASCII
  // digits count as digits.
  for (const auto& [code, want] : codes) {
    write("[host]\npairing = \"" + protect_as("me", code, SecretRole::PairingCode) + "\"\n");
    EXPECT_EQ(read_host_state().pairing, want) << code;
  }
}

TEST_F(Stores, ConsoleIdentityEntries) {
  ASSERT_TRUE(store_console_identity("a\n"));
  // The entry is trimmed before it is compared with those already there, so this is a duplicate of
  // the one above and the array keeps a single "a".
  ASSERT_TRUE(store_console_identity("a"));
  EXPECT_EQ((*python_toml(file()))["controller"]["keys"], nlohmann::json::array({"a"}));
  // Three ways to be refused: too long, empty once trimmed, and a line break in the middle, which
  // trimming can't remove.
  EXPECT_EQ(store_console_identity(std::string(1025, 'x')).error().to_string(), "invalid controller key");
  EXPECT_EQ(store_console_identity(" \n").error().to_string(), "invalid controller key");
  EXPECT_EQ(store_console_identity("a\nb").error().to_string(), "invalid controller key");
  // With the "a" from above this makes 34 entries. The array holds 32 and drops the oldest first,
  // so "a" and k0 go, leaving k1 to k32.
  for (int i = 0; i < 33; ++i) ASSERT_TRUE(store_console_identity("k" + std::to_string(i)));
  auto keys = (*python_toml(file()))["controller"]["keys"];
  ASSERT_EQ(keys.size(), 32u);
  EXPECT_EQ(keys[0], "k1");
  EXPECT_EQ(keys[31], "k32");

  // A hand-written number stays; a string `keys` becomes an array.
  write("[controller]\nkeys = [1, \"x\"]\n");
  ASSERT_TRUE(store_console_identity("y"));
  EXPECT_EQ((*python_toml(file()))["controller"]["keys"], nlohmann::json::array({1, "x", "y"}));
  write("[controller]\nkeys = \"x\"\n");
  ASSERT_TRUE(store_console_identity("y"));
  // The old string isn't carried over into the new array, unlike the elements of an array, which
  // stay even when they aren't strings.
  EXPECT_EQ((*python_toml(file()))["controller"]["keys"], nlohmann::json::array({"y"}));
}

TEST_F(Stores, ConsoleIdentityPicksThisAccountsEntryAndSkipsWrongLengths) {
  std::string other = protect_as("other", std::string(32, 'o'), SecretRole::ConsoleIdentity);
  std::string short_one = protect_as("me", std::string(31, 's'), SecretRole::ConsoleIdentity);
  std::string mine = protect_as("me", std::string(32, 'm'), SecretRole::ConsoleIdentity);
  // The usable entry comes last, so the reader has to pass over one from another account, a
  // number, and one that opens but has only 31 bytes.
  write("[controller]\nkeys = [\"" + other + "\", 5, \"" + short_one + "\", \"" + mine + "\"]\n");
  auto id = load_console_identity();
  std::array<std::uint8_t, 32> expected;
  expected.fill('m');
  EXPECT_EQ(id.key, expected);
  EXPECT_FALSE(id.new_entry);  // nothing new to save: no new identity at every start

  write("[controller]\nkeys = [\"" + other + "\"]\n");
  // When no entry opens, a new identity is made but not saved. The caller has to store new_entry
  // itself, or the next load would make yet another key.
  auto fresh = load_console_identity();
  ASSERT_TRUE(fresh.new_entry);
  ASSERT_TRUE(store_console_identity(*fresh.new_entry));
  EXPECT_EQ(load_console_identity().key, fresh.key);
  EXPECT_EQ((*python_toml(file()))["controller"]["keys"].size(), 2u);  // the other account's stays
}

TEST_F(Stores, DevicesSaveAndLoad) {
  auto dev = [](std::string code, std::int64_t last_used, std::string name = "") {
    Device d;
    d.code = std::move(code);
    d.last_used = last_used;
    d.name = std::move(name);
    return d;
  };
  // Duplicates keep the most recent; bad codes go; 60 become the 50 most recent.
  std::vector<Device> list = {dev("111111", 5, "a"), dev("111111", 9, "b"), dev("111111", 7, "c"), dev("012345", 1),
                              dev("12 345", 1), dev(" 123456", 1)};
  for (int i = 0; i < 60; ++i) list.push_back(dev(std::to_string(200000 + i), 1000 + i));
  auto prepared = prepare_devices(list);
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(write_devices(*prepared));
  auto loaded = load_devices();
  ASSERT_EQ(loaded.size(), 50u);
  EXPECT_EQ(loaded[0].code, "200059");
  EXPECT_EQ(loaded[49].code, "200010");
  // Its latest use is 9, while the oldest device kept has 1010, so after merging it still falls
  // outside the 50.
  EXPECT_TRUE(std::none_of(loaded.begin(), loaded.end(), [](const Device& d) { return d.code == "111111"; }));
  EXPECT_EQ(read().find("111111"), std::string::npos);  // codes are never in the clear
  // The most recent of the three is in the middle, so neither taking the first nor taking the last
  // would give the right name.
  ASSERT_TRUE(write_devices(*prepare_devices({dev("111111", 5, "a"), dev("111111", 9, "b"), dev("111111", 7, "c")})));
  ASSERT_EQ(load_devices().size(), 1u);
  EXPECT_EQ(load_devices()[0].name, "b");
}

TEST_F(Stores, DeviceFieldsInTheFile) {
  std::string other = protect_as("other", "654321", SecretRole::DeviceCode);
  std::string k64 = std::string(64, 'A');
  // Five entries for the reader's rules on fields. The code has to be a string, and blanks around
  // it are fine. In most other fields a bad value costs only that field, while a code that is
  // missing for this account costs the whole entry.
  write(
      "[[device]]\ncode = \" 222222 \"\nname = \"  " + std::string(250, 'n') + "  \"\nalias = \"  \"\n"
      "resume = \"AAECAwQFBgcICQoLDA0ODw==\"\nhost_key = \" " + k64 + " \"\nlast_used = 2025-03-07T16:05:09.5+02:00\n"
      "quality = { fps = 30, bitrate_kbps = 8000, max_short = 0, adaptive = true, codec = \"AV1\", priority = \"Clarity\" }\n"
      "[[device]]\ncode = 333333\n"
      "[[device]]\ncode = \"" + other + "\"\nname = \"theirs\"\n"
      "[[device]]\ncode = \"444444\"\nresume = \"AAECAwQFBgcICQoLDA0O\"\nhost_key = \"" + std::string(63, 'a') +
      "\"\nlast_used = 1234\n[device.quality]\nfps = 0\nbitrate_kbps = 1\nmax_short = 1\nadaptive = true\ncodec = \"h264\"\n"
      "[[device]]\ncode = \"555555\"\nlast_used = 2025-03-07\n[device.quality]\nfps = 10\nbitrate_kbps = 1\nmax_short = 1\nadaptive = false\ncodec = \"h265\"\n");
  auto loaded = load_devices();
  // The integer code and the other account's entry don't load. The rest come most recent first,
  // not in file order: 555555 stands last in the file but is second here.
  ASSERT_EQ(loaded.size(), 3u);
  const Device& a = loaded[0];
  EXPECT_EQ(a.code, "222222");
  // Trimming comes before the cut to 200 characters, otherwise the leading blanks would use up
  // part of the name.
  EXPECT_EQ(a.name, std::string(200, 'n'));
  EXPECT_FALSE(a.alias);
  ASSERT_TRUE(a.resume);
  EXPECT_EQ((*a.resume)[15], 15);
  EXPECT_EQ(a.host_key, std::string(64, 'a'));
  // 16:05:09.5 at two hours ahead is 14:05:09.5 UTC, and the half second is dropped.
  EXPECT_EQ(a.last_used, 1741356309000);
  ASSERT_TRUE(a.quality);
  EXPECT_EQ(a.quality->codec, proto::Codec::AV1);
  // The file says "Clarity" with a capital and that isn't recognised, so the default applies. The
  // codec is matched without regard to case, as "AV1" above shows.
  EXPECT_EQ(a.quality->priority, proto::VideoPriority::Latency);
  EXPECT_EQ(loaded[1].code, "555555");
  EXPECT_EQ(loaded[1].last_used, 1741305600000);
  ASSERT_TRUE(loaded[1].quality);
  EXPECT_EQ(loaded[1].quality->codec, proto::Codec::H265);
  const Device& d = loaded[2];
  EXPECT_EQ(d.code, "444444");
  EXPECT_EQ(d.last_used, 1234);
  // Its base64 text holds 15 bytes, one short of the 16 a resume value needs. The 63-digit host
  // key fails in the same way, yet the device itself is kept.
  EXPECT_FALSE(d.resume);
  EXPECT_FALSE(d.host_key);
  EXPECT_FALSE(d.quality);  // fps 0: all or nothing

  // Saving this account's list keeps the other account's entry as it was; the integer code is lost.
  auto prepared = prepare_devices(loaded);
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(write_devices(*prepared));
  auto py = python_toml(file());
  ASSERT_TRUE(py);
  ASSERT_EQ((*py)["device"].size(), 4u);
  // The other account's code can't be opened here, so its protected text must be carried over
  // unchanged, after this account's three devices.
  EXPECT_EQ((*py)["device"][3]["code"], other);
  EXPECT_EQ((*py)["device"][3]["name"], "theirs");
  EXPECT_EQ((*py)["device"][0]["last_used"], "2025-03-07 14:05:09+00:00");
  // There is no priority key because latency is the default and is left out.
  EXPECT_EQ((*py)["device"][0]["quality"],
            nlohmann::json::parse(R"({"fps":30,"bitrate_kbps":8000,"max_short":0,"adaptive":true,"codec":"av1"})"));

  // An empty list leaves only the other account's entry, now carrying the comment.
  ASSERT_TRUE(write_devices(*prepare_devices({})));
  std::string text = read();
  // First and last match at the same place means there is exactly one block, given that the
  // comment check below finds the array at all.
  EXPECT_EQ(text.find("[[device]]"), text.rfind("[[device]]"));
  EXPECT_NE(text.find("# My devices: computers the console has connected to"), std::string::npos);
  // Nothing of this account left: the array and its comment go.
  write("[[device]]\ncode = \"222222\"\n");
  ASSERT_TRUE(write_devices(*prepare_devices({})));
  EXPECT_EQ(read(), "");
}

// Goes straight to write_devices without prepare_devices, so the code lands in the file as given:
// protecting it is the job of the preparing step. Values out of range are replaced or left out:
// codec 7 becomes h264, and priority 9, the blank alias and the short host key don't appear.
TEST_F(Stores, DeviceWrittenWithOnlyCodeAndName) {
  Device d;
  d.code = "123456";
  d.quality = proto::QualitySettings{};
  d.quality->codec = proto::Codec{7};
  d.quality->priority = proto::VideoPriority{9};
  d.alias = " ";
  d.host_key = "short";
  ASSERT_TRUE(write_devices({d}));
  std::string text = read();
  EXPECT_NE(text.find("[[device]]\ncode = \"123456\"\nname = \"\"\n"
                      "quality = { fps = 30, bitrate_kbps = 8000, max_short = 0, adaptive = true, codec = \"h264\" }\n"),
            std::string::npos)
      << text;
}

// The JSON form has its own rules, looser than the file's: codec 7 and the host key "k" pass
// through unchanged, and the unknown key x is ignored. Missing fields take defaults, and writing
// puts out every field in a fixed order, with null for those that are unset.
TEST_F(Stores, DevicesJson) {
  auto v = proto::parse_json(
      R"([{"code":"123456","resume":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255],"lastUsed":5,"quality":null,"x":1},)"
      R"({"code":"222222","alias":null,"hostKey":"k","quality":{"fps":1,"bitrateKbps":2,"maxShort":3,"adaptive":false,"codec":7}}])");
  ASSERT_TRUE(v);
  auto list = read_devices_json(*v);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].resume->at(15), 255);
  EXPECT_EQ(write_devices_json(*list),
            R"([{"code":"123456","alias":null,"name":"","os":"","resume":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255],)"
            R"("hostKey":null,"lastUsed":5,"quality":null},{"code":"222222","alias":null,"name":"","os":"","resume":null,)"
            R"("hostKey":"k","lastUsed":0,"quality":{"fps":1,"bitrateKbps":2,"maxShort":3,"adaptive":false,"codec":7,"priority":"latency"}}])");
  // In turn: no code, the same key twice, a resume of two bytes, a code that is a number, and an
  // object where a list is expected. All of them get through parse_json, so it is
  // read_devices_json that has to refuse them.
  for (const char* bad : {R"([{"name":"x"}])", R"([{"code":"1","code":"2"}])", R"([{"code":"1","resume":[1,2]}])",
                          R"([{"code":1}])", R"({"code":"1"})"}) {
    auto b = proto::parse_json(bad);
    ASSERT_TRUE(b);
    EXPECT_FALSE(read_devices_json(*b)) << bad;
  }
}

TEST_F(Stores, FirstUseTrust) {
  Config cfg = load_config();
  cfg.server = "relay.one:4433";
  // An empty fingerprint is what selects trust on first use; the relay settings then carry a store
  // that looks up and remembers certificates in config.toml.
  cfg.server_fp = "";
  auto rs = make_relay_settings(cfg, "pc", "Linux");
  ASSERT_EQ(rs.trust.kind, link::CertTrust::Kind::FirstUse);
  EXPECT_FALSE(rs.trust.store->lookup("relay.one:4433"));
  rs.trust.store->remember("relay.one:4433", fp(1));
  auto py = python_toml(file());
  ASSERT_TRUE(py);
  EXPECT_EQ((*py)["server_trust"]["server"], "relay.one:4433");
  EXPECT_EQ((*py)["server_trust"]["fp"], repeat("01", 32));
  EXPECT_NE(read().find("\n" + std::string(kServerTrustComment) + "[server_trust]\n"), std::string::npos);
  // Another relay is a first contact; its pair replaces the old one in the same table.
  EXPECT_FALSE(config_trust_lookup("relay.two:4433"));
  config_trust_remember("relay.two:4433", fp(2));
  EXPECT_EQ(config_trust_lookup("relay.two:4433"), fp(2));
  // The table holds a single server, so after the switch the first relay counts as unknown again.
  EXPECT_FALSE(config_trust_lookup("relay.one:4433"));
  // Blanks around the stored server still match; an invalid fp counts as none.
  write("[server_trust]\nserver = \" relay.two:4433 \"\nfp = \"" + std::string(64, 'F') + "\"\n");
  // The stored digits are in upper case and still give the bytes 0xff.
  EXPECT_EQ(config_trust_lookup("relay.two:4433"), fp(0xff));
  write("[server_trust]\nserver = \"relay.two:4433\"\nfp = \"xyz\"\n");
  EXPECT_FALSE(config_trust_lookup("relay.two:4433"));
  // The store remembers in memory even when the file can't take it.
  write("broken = [\n");
  auto store = make_config_trust_store();
  LogCapture logs;
  store->remember("relay.three:4433", fp(3));
  // The lookup can't come from the file, which doesn't parse, so the store must have kept the
  // fingerprint itself. The failed save is only logged.
  EXPECT_EQ(store->lookup("relay.three:4433"), fp(3));
  EXPECT_NE(logs.text().find("can't save the server certificate fingerprint ("), std::string::npos);
  EXPECT_EQ(read(), "broken = [\n");
}

// Blanks and colons are dropped before the setting is judged, so " : " is the same as empty and
// means first use. A fingerprint of the wrong length refuses the connection instead of falling
// back to first use.
TEST_F(Stores, RelayTrustFromServerFp) {
  struct Case {
    std::string fp;
    link::CertTrust::Kind kind;
    const char* log;
  } cases[] = {
      {std::string(kBuiltinServerFp), link::CertTrust::Kind::Fixed, nullptr},
      {"F5:9A:2E:7C:78:91:3A:F6:60:CA:9A:23:BA:F5:45:23:23:80:66:C7:55:B8:72:9C:31:C0:D3:73:3A:97:40:AC",
       link::CertTrust::Kind::Fixed, nullptr},
      {"", link::CertTrust::Kind::FirstUse, nullptr},
      {" : ", link::CertTrust::Kind::FirstUse, nullptr},
      {std::string(63, 'a'), link::CertTrust::Kind::Refused,
       "config.toml: invalid server_fp (the server certificate fingerprint must be 64 hex digits, got 63), refusing to "
       "connect"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.server_fp = c.fp;
    LogCapture logs;
    auto rs = make_relay_settings(cfg, "pc", "Linux");
    EXPECT_EQ(rs.trust.kind, c.kind) << c.fp;
    // The spelling with colons and capitals must end up as the same bytes as the built-in one.
    if (c.kind == link::CertTrust::Kind::Fixed) { EXPECT_EQ(link::fingerprint_hex(rs.trust.fixed), kBuiltinServerFp); }
    if (c.log) { EXPECT_NE(logs.text().find(c.log), std::string::npos) << logs.text(); }
  }
}

}  // namespace
}  // namespace tessary::app::config

namespace tessary::app::config {
namespace {

// Two lower-case digits per byte with the leading zero kept, so 0x0a becomes "0a" and the text can
// be searched for as one run.
std::string hex(std::span<const std::uint8_t> b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

// With the real key file: no secret shows in config.toml or in any log line, whichever writer
// or reader handled it (failures included).
TEST_F(Stores, NoSecretInTheClear) {
  auto keys = testing::make_temp_dir();
  // Each account gets a key file of its own in the temporary directory, so switching the store
  // below is like opening the same config.toml as somebody else.
  os::set_secret_store(os::make_file_secret_store(keys / "me"));
  LogCapture logs;
  std::array<std::uint8_t, 32> host_key;
  // The bytes run from 0xa0 to 0xbf. Being distinct, they form a sequence that won't turn up in
  // the file or the log by chance.
  for (int i = 0; i < 32; ++i) host_key[i] = static_cast<std::uint8_t>(0xa0 + i);
  ControlCode cc{424242, {}};
  for (int i = 0; i < 16; ++i) cc.secret[i] = static_cast<std::uint8_t>(0x30 + i * 7);
  ASSERT_TRUE(store_host_identity(host_key));
  ASSERT_TRUE(store_pairing_code("482913", true));
  ASSERT_TRUE(store_control_code(cc));
  auto console = load_console_identity();
  ASSERT_TRUE(console.new_entry);
  ASSERT_TRUE(store_console_identity(*console.new_entry));
  Device d;
  d.code = "739251";
  d.last_used = 1;
  ASSERT_TRUE(write_devices(*prepare_devices({d})));
  // Read everything back, then again as another account, so the failure paths log too.
  EXPECT_EQ(read_host_state().key, host_key);
  EXPECT_EQ(usable_saved_code(load_config().code)->secret, cc.secret);
  EXPECT_EQ(load_devices().size(), 1u);
  EXPECT_EQ(load_console_identity().key, console.key);
  os::set_secret_store(os::make_file_secret_store(keys / "other"));
  EXPECT_FALSE(read_host_state().key);
  EXPECT_FALSE(usable_saved_code(load_config().code));
  EXPECT_TRUE(load_devices().empty());
  // The other account can't open the stored identity and gets a newly made one, which must differ.
  EXPECT_NE(load_console_identity().key, console.key);

  std::string text = read();
  std::string log = logs.text();
  // Without this check the search of the log below could pass merely because nothing had been
  // logged.
  EXPECT_NE(log.find("can't read [host] key"), std::string::npos);  // the failures did log
  auto b = [](std::span<const std::uint8_t> s) { return std::string(s.begin(), s.end()); };
  // Each binary secret is looked for as hex, as base64 and as raw bytes, since a leak could take
  // any of these forms. The number of the control code isn't listed, because config.toml keeps it
  // as a plain integer and protects only its secret.
  for (const std::string& secret :
       {std::string("482913"), std::string("739251"), hex(host_key), base64_encode(host_key), b(host_key),
        hex(cc.secret), base64_encode(cc.secret), b(cc.secret), hex(console.key), base64_encode(console.key),
        b(console.key)}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  std::filesystem::remove_all(keys);
}

}  // namespace
}  // namespace tessary::app::config
