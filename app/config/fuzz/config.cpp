// Any bytes as config.toml: loading never crashes and never writes; a document that parses
// renders back byte for byte, and our edits of it stay valid TOML.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/config/config.h"
#include "app/config/devices.h"
#include "app/config/host_store.h"
#include "app/config/relay_settings.h"
#include "app/config/settings.h"
#include "base/log.h"

#include <spdlog/sinks/null_sink.h>

using namespace tessary::app;

namespace {

std::filesystem::path g_dir;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_config: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char templ[] = "/tmp/fuzz-config-XXXXXX";
  g_dir = ::mkdtemp(templ);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  });
  ::setenv("TESSARY_CONFIG", (g_dir / "config.toml").c_str(), 1);
  // A store without a key directory: nothing can make a key file.
  os::set_secret_store(os::make_file_secret_store({}));
  tessary::log::install(tessary::log::Filter::default_filter(), std::make_shared<spdlog::sinks::null_sink_mt>(), {});
  choose_lang(Lang::En);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  auto path = g_dir / "config.toml";
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << input; }

  config::load_config();
  config::load_devices();
  config::read_host_state();
  config::config_trust_lookup("relay.example.com:4433");
  check(slurp(path) == input, "a reader changed the file");
  check(std::distance(std::filesystem::directory_iterator(g_dir), {}) == 1, "a reader made a file");

  auto doc = config::TomlDocument::parse(input);
  if (!doc) return 0;
  check(doc->render() == input, "an untouched document didn't render byte for byte");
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
