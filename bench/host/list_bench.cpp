// A listing of 5000 files against the bare enumeration it stands on (readdir and one stat per
// entry, names into a vector), on the same folder in the same run. The listing adds the
// places, the text conversions, the sort keys and the sort.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "link/host/files/listing.h"

namespace tessary::link {
namespace {
namespace fs = std::filesystem;

struct Folder {
  fs::path path;
  explicit Folder(int n) {
    std::string tmpl = (fs::temp_directory_path() / "tessary-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
    // Mixed case and a few folders, as a Downloads folder has.
    for (int i = 0; i < n; ++i) {
      std::string name = (i % 3 == 0 ? "Report " : i % 3 == 1 ? "photo_" : "\u00c9t\u00e9 ") + std::to_string(i * 7919 % n);
      if (i % 50 == 0) {
        fs::create_directory(path / name);
      } else {
        std::ofstream(path / (name + ".txt")) << name;
      }
    }
  }
  ~Folder() { fs::remove_all(path); }
};

std::size_t bare_listing(const std::string& path) {
  std::vector<std::pair<std::string, struct stat>> out;
  DIR* d = ::opendir(path.c_str());
  while (dirent* e = ::readdir(d)) {
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0) out.emplace_back(e->d_name, st);
  }
  ::closedir(d);
  return out.size();
}

void BM_ListDirectory5000(benchmark::State& state) {
  Folder f(5000);
  std::string path = f.path.string();
  double listing = 0, bare = 0;
  for (auto _ : state) {
    auto a = std::chrono::steady_clock::now();
    auto l = list_directory({}, {"/"}, path);
    auto b = std::chrono::steady_clock::now();
    std::size_t n = bare_listing(path);
    auto c = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(l);
    if (l.entries.size() != 5000 || n != 5002) state.SkipWithError("wrong count");
    listing += std::chrono::duration<double, std::milli>(b - a).count();
    bare += std::chrono::duration<double, std::milli>(c - b).count();
  }
  double it = static_cast<double>(state.iterations());
  state.counters["listing_ms"] = listing / it;
  state.counters["bare_ms"] = bare / it;
  state.counters["share"] = bare / listing;  // goal: at least 0.5
}
BENCHMARK(BM_ListDirectory5000)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tessary::link
BENCHMARK_MAIN();
