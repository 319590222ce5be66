/*
 * Gives config tests a private config.toml, a repeatable secret store, a capture of the log and
 * Python's own reading of TOML to compare with. The fixtures change state of the whole process,
 * such as TESSARY_CONFIG, the last good config and the installed secret store, so tests using them
 * can't overlap in one process. StoreDir sets up its base first and tears it down last.
 */
#include "app/config/test_support.h"

#include <stdlib.h>

#include <algorithm>
#include <iostream>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "app/config/config.h"
#include "app/config/lang.h"
#include "base/log.h"

#include <spdlog/sinks/ostream_sink.h>

namespace tessary::app::config::testing {
namespace fs = std::filesystem;

fs::path make_temp_dir() {
  std::string templ = (fs::temp_directory_path() / "tessary-config-XXXXXX").string();
  // mkdtemp fills in the X's inside templ's own buffer and returns a pointer to it, so the path is
  // copied out before templ goes away.
  char* d = ::mkdtemp(templ.data());
  if (!d) throw std::runtime_error("mkdtemp failed");
  return fs::path(d);
}

std::string read_file(const fs::path& p) {
  // A file that can't be opened yields an empty string, just as an empty file does.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

namespace {

class FakeSecretStore final : public os::SecretStore {
 public:
  explicit FakeSecretStore(std::string account) : account_(std::move(account)) {}
  // For account "me", label "x" and the byte 0x01 the blob is "me|x|[", because 0x01 ^ 0x5a is
  // 0x5b, the code of "[".
  Result<os::SecretBytes> protect(std::span<const std::uint8_t> data, std::string_view label) override {
    os::SecretBytes out(account_.begin(), account_.end());
    out.push_back('|');
    out.insert(out.end(), label.begin(), label.end());
    out.push_back('|');
    for (auto b : data) out.push_back(b ^ 0x5a);
    return out;
  }
  Result<os::SecretBytes> unprotect(std::span<const std::uint8_t> blob, std::string_view label) override {
    // The label is part of the prefix, so a blob made under another label is refused too. The size
    // test must come first: std::equal reads prefix.size() bytes of the blob.
    std::string prefix = account_ + "|" + std::string(label) + "|";
    if (blob.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), blob.begin()))
      return fail(Error("the value doesn't open with this account's key")
                      .context("unprotect (was config.toml copied from another computer?)"));
    os::SecretBytes out;
    for (std::size_t i = prefix.size(); i < blob.size(); ++i) out.push_back(blob[i] ^ 0x5a);
    return out;
  }

 private:
  std::string account_;
};

}  // namespace

std::shared_ptr<os::SecretStore> fake_secret_store(std::string account) {
  return std::make_shared<FakeSecretStore>(std::move(account));
}

LogCapture::LogCapture() : out_(std::make_shared<std::ostringstream>()), mu_(std::make_shared<std::mutex>()) {
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*out_, true);
  log::install(*log::Filter::parse("trace"), sink, log::Options{false, false});
}

// The capturing sink holds only a reference to *out_. It is replaced in the destructor's body
// because the members are destroyed after it, and a later log line would write to a dead stream.
LogCapture::~LogCapture() {
  log::install(log::Filter::default_filter(), std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr),
               log::Options{false, false});
}

std::string LogCapture::text() const {
  log::flush();
  return out_->str();
}

std::string testdata(const std::string& name) { return read_file(fs::path(TESSARY_CONFIG_TESTDATA) / name); }

void ConfigDir::SetUp() {
  dir_ = make_temp_dir();
  ::setenv("TESSARY_CONFIG", file().c_str(), 1);
  auto& g = last_good_config();
  std::lock_guard lock(g.mu);
  g.text.reset();
}

void ConfigDir::TearDown() {
  ::unsetenv("TESSARY_CONFIG");
  std::error_code ec;
  // A test may have taken rights away from the directory; without them remove_all couldn't empty
  // it. The error code keeps cleanup from throwing.
  fs::permissions(dir_, fs::perms::owner_all, ec);
  fs::remove_all(dir_, ec);
}

void StoreDir::SetUp() {
  ConfigDir::SetUp();
  os::set_secret_store(fake_secret_store("me"));
  choose_lang(Lang::En);
}

void StoreDir::TearDown() {
  os::set_secret_store(nullptr);
  ConfigDir::TearDown();
}

std::string ConfigDir::read() const { return read_file(file()); }
void ConfigDir::write(const std::string& text) const { write_file(file(), text); }

std::optional<nlohmann::json> python_toml(const fs::path& p) {
  std::string cmd =
      "python3 -c 'import tomllib,json,sys; print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\")), default=str))' '" +
      p.string() + "' 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  int rc = ::pclose(f);
  // An exception in Python ends it with a nonzero status, so a refused text, an unreadable file
  // and a missing python3 look the same here.
  if (rc != 0) return std::nullopt;
  return nlohmann::json::parse(out);
}

std::optional<nlohmann::json> python_toml_text(const std::string& text) {
  return python_toml_texts({text})[0];
}

std::vector<std::optional<nlohmann::json>> python_toml_texts(const std::vector<std::string>& texts) {
  // One interpreter and one file for the lot: starting Python costs far more than reading a text,
  // and a file per text costs more than parsing it. Each text is its length, a line end, its bytes.
  fs::path d = make_temp_dir();
  std::string all;
  // The texts "a = 1" and "" become "5\na = 1" and "0\n". The script finds the line end at 1,
  // moves to 1 + 1 + 5 = 7 and reads the next length there. Sizes count bytes, which is why it
  // reads in binary.
  for (const auto& t : texts) all += std::to_string(t.size()) + "\n" + t;
  write_file(d / "texts", all);
  std::string cmd = "python3 -I -c '\n"
                    "import tomllib, json, sys\n"
                    "data = open(sys.argv[1], \"rb\").read()\n"
                    "out = []\n"
                    "at = 0\n"
                    "while at < len(data):\n"
                    "    nl = data.index(b\"\\n\", at)\n"
                    "    at = nl + 1 + int(data[at:nl])\n"
                    "    try:\n"
                    "        out.append(tomllib.loads(data[nl + 1:at].decode()))\n"
                    "    except Exception:\n"
                    "        out.append(None)\n"
                    "print(json.dumps(out, default=str))\n"
                    "' '" + (d / "texts").string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (f) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n == 0) break;
    out.append(buf, n);
  }
  if (f) ::pclose(f);
  fs::remove_all(d);
  // The result has one entry per text even when Python fails: no output parses to a discarded
  // value, which is no array, and the entries stay nullopt. A refused text arrives as null, which
  // no valid document can be, as its top level is a table.
  std::vector<std::optional<nlohmann::json>> r(texts.size());
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (!j.is_array() || j.size() != texts.size()) return r;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (!j[i].is_null()) r[i] = j[i];
  return r;
}

}  // namespace tessary::app::config::testing
