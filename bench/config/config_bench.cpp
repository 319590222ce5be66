/*
 * Times work on a config document at three depths: parsing and rendering its text, changing one
 * key of a parsed document and rendering it, and a whole edit_config call with a file in a
 * temporary directory. The three share the text built by full_document, so their times can be
 * compared. That text and the directory are prepared before the timed loops.
 */
#include <stdlib.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "app/config/config.h"
#include "app/config/devices.h"

using namespace tessary;
using namespace tessary::app::config;

namespace {

// The default document with 50 saved devices: about the largest file users have.
std::string full_document() {
  auto doc = default_config_document(std::nullopt);
  std::vector<TomlSection> blocks;
  for (int i = 0; i < 50; ++i) {
    TomlSection s;
    s.array = true;
    s.path = {"device"};
    s.header_raw = "[[device]]\n";
    // Only the first pair spells out its type; the braces after it are converted to the same one.
    for (auto [k, v] : {std::pair<const char*, std::string>{"code", toml_string(std::string(120, 'A'))},
                        {"name", toml_string("desk " + std::to_string(i))},
                        {"last_used", *toml_datetime_ms(1741356309000 + i)},
                        {"quality", quality_toml({})}}) {
      TomlEntry e;
      e.key = {k};
      e.key_raw = k;
      e.value_raw = v;
      s.entries.push_back(e);
    }
    blocks.push_back(s);
  }
  doc->append_sections(blocks);
  return doc->render();
}

void BM_ParseRender(benchmark::State& state) {
  std::string text = full_document();
  for (auto _ : state) {
    auto d = TomlDocument::parse(text);
    benchmark::DoNotOptimize(d->render());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseRender);

void BM_EditOneKey(benchmark::State& state) {
  // Parsed once, so the loop times only the edit and the render.
  auto d = TomlDocument::parse(full_document());
  std::int64_t n = 0;
  for (auto _ : state) {
    // The counter gives each iteration a new value, so the key's text really changes.
    TomlDocument::set_key(*d->header_table("code"), "code", toml_int(++n));
    benchmark::DoNotOptimize(d->render());
  }
}
BENCHMARK(BM_EditOneKey);

// Read, parse, edit, render, check, write, flush, rename, flush the directory.
void BM_EditConfigCycle(benchmark::State& state) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char templ[] = "/tmp/bench-config-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(templ);
  ::setenv("TESSARY_CONFIG", (dir / "config.toml").c_str(), 1);
  (void)write_config_atomic(dir / "config.toml", full_document());
  std::int64_t n = 0;
  for (auto _ : state) {
    auto st = edit_config([&](TomlDocument& d) {
      TomlDocument::set_key(*d.header_table("code"), "code", toml_int(++n));
      return Status{};
    });
    // SkipWithError also ends the loop over state, so a failed edit isn't timed again and again.
    if (!st) state.SkipWithError(st.error().to_string().c_str());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EditConfigCycle)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
