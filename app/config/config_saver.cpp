// Test helper: saves config.toml (at $TESSARY_CONFIG) in a loop through the normal edit cycle.
//   config_saver crash         counter = counter + 1 with a payload made from it, forever
//   config_saver incr KEY N    KEY = KEY + 1, N times
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/config/config.h"

using namespace tessary;
using namespace tessary::app::config;

namespace {

std::string payload(std::int64_t n) {
  std::string s;
  while (s.size() < 16384) s += fmt::format("{:08d}", n);
  return s;
}

Status bump(const std::string& key) {
  return edit_config([&](TomlDocument& doc) -> Status {
    TomlSection* t = doc.header_table("crash");
    if (!t) t = &doc.append_table("crash", "\n");
    std::int64_t n = doc.values()["crash"][key].integer().value_or(0) + 1;
    TomlDocument::set_key(*t, key, toml_int(n));
    TomlDocument::set_key(*t, "payload_" + key, toml_string(payload(n)));
    return {};
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "crash") {
    for (;;)
      if (auto st = bump("counter"); !st) {
        std::fprintf(stderr, "%s\n", st.error().to_string().c_str());
        return 1;
      }
  }
  if (mode == "incr" && argc == 4) {
    int n = std::atoi(argv[3]);
    for (int i = 0; i < n; ++i)
      if (auto st = bump(argv[2]); !st) {
        std::fprintf(stderr, "%s\n", st.error().to_string().c_str());
        return 1;
      }
    return 0;
  }
  std::fprintf(stderr, "usage: config_saver crash | incr KEY N\n");
  return 2;
}
