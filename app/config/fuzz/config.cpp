// Any bytes as config.toml: loading never crashes and never writes; a document that parses
// renders back byte for byte, keeps within the structure bounds as the editor reads it, and our
// edits of it stay valid TOML.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/devices.h"
#include "app/config/host_store.h"
#include "app/config/relay_settings.h"
#include "app/config/settings.h"
#include "app/config/toml_depth.h"
#include "base/log.h"

#include <spdlog/sinks/null_sink.h>

using namespace tessary::app;

namespace {

std::filesystem::path g_dir;
std::string g_path;
int g_dir_fd = -1;

// New inputs stay this small: a document's cost grows with its statements (a 100 KB one took half
// a second), and small ones cover the grammar far faster. Seeds still run whole, so the large ones
// keep their size; the structure bounds are checked at any size below (a key of one part too many
// is a hundred bytes), so no input needs to be large to find a way round them.
constexpr std::size_t kMutantBytes = 4096;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_config: %s\n", what);
    std::abort();
  }
}

// Plain system calls: streams and directory iterators cost more per input than loading does.
void write_input(std::string_view bytes) {
  const int fd = ::open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "can't write the input");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    check(n > 0, "can't write the input");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

bool file_is(std::string_view bytes) {
  const int fd = ::open(g_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[16384];
  std::size_t at = 0;
  bool same = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      same = same && n == 0 && at == bytes.size();
      break;
    }
    const auto got = static_cast<std::size_t>(n);
    same = same && at + got <= bytes.size() && bytes.substr(at, got) == std::string_view(buf, got);
    at += got;
  }
  ::close(fd);
  return same;
}

// Names in the directory besides `.` and `..`.
std::size_t entries() {
  ::lseek(g_dir_fd, 0, SEEK_SET);
  alignas(8) char buf[1024];
  std::size_t count = 0;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, g_dir_fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      std::uint16_t reclen;
      std::memcpy(&reclen, buf + off + 16, sizeof reclen);  // d_reclen of a linux_dirent64
      const char* name = buf + off + 19;
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) ++count;
      off += reclen;
    }
  }
  return count;
}

bool within_bounds(const std::vector<std::string>& key) { return key.size() <= config::kMaxKeyParts; }

}  // namespace

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned /*seed*/) {
  const std::size_t cap = std::min(max_size, kMutantBytes);
  return LLVMFuzzerMutate(data, std::min(size, cap), cap);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char templ[] = "/tmp/fuzz-config-XXXXXX";
  g_dir = ::mkdtemp(templ);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  });
  g_path = (g_dir / "config.toml").string();
  g_dir_fd = ::open(g_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::setenv("TESSARY_CONFIG", g_path.c_str(), 1);
  // A store without a key directory: nothing can make a key file.
  os::set_secret_store(os::make_file_secret_store({}));
  tessary::log::install(tessary::log::Filter::default_filter(), std::make_shared<spdlog::sinks::null_sink_mt>(), {});
  choose_lang(Lang::En);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  write_input(input);

  config::load_config();
  config::load_devices();
  config::read_host_state();
  config::config_trust_lookup("relay.example.com:4433");
  check(file_is(input), "a reader changed the file");
  check(entries() == 1, "a reader made a file");

  auto doc = config::TomlDocument::parse(input);
  if (!doc) return 0;
  check(doc->render() == input, "an untouched document didn't render byte for byte");
  // The parser recurses per part of a key: the depth check must see every key the editor sees.
  check(std::all_of(doc->root().begin(), doc->root().end(), [](const auto& e) { return within_bounds(e.key); }) &&
            std::all_of(doc->sections().begin(), doc->sections().end(),
                        [](const auto& s) {
                          return within_bounds(s.path) && std::all_of(s.entries.begin(), s.entries.end(),
                                                                       [](const auto& e) { return within_bounds(e.key); });
                        }),
        "a key beyond the bounds got past the depth check");
  config::set_autostart_key(*doc, false);
  tessary::link::Fingerprint fp{};
  config::remember_server_fingerprint(*doc, "relay.example.com:4433", fp);
  if (doc->top_kind("host") == config::TopKind::Missing || doc->top_kind("host") == config::TopKind::HeaderTable) {
    auto t = config::host_table(*doc);
    check(t.has_value(), "host_table failed on a header table");
    config::TomlDocument::set_key(**t, "pairing_locked", "true");
  }
  doc->remove_top("device");
  config::TomlSection s;
  s.array = true;
  s.path = {"device"};
  s.header_raw = "[[device]]\n";
  doc->append_sections({s});
  auto out = doc->render();
  auto again = config::parse_toml(out);
  check(again.has_value(), "an edit made the document invalid");
  check((*again)["autostart"].boolean() == false, "autostart wasn't set");
  auto prev = config::default_config_document(input);
  check(prev.has_value() && config::parse_toml(prev->render()).has_value(), "a recreated document is invalid");
  return 0;
}
