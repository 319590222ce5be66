// Arbitrary media records into a recorder writing to memory; every part it makes must read
// back with each box inside its parent and the sizes adding up.
#include <cstdio>
#include <cstdlib>

#include "link/controller/record.h"
#include "link/controller/record_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessary::link;
  auto store = std::make_shared<MemoryRecordStore>();
  {
    Recorder r("rec", "fuzz", store);
    // Records follow each other, each after its u16 little-endian length.
    while (size >= 2) {
      std::size_t n = data[0] | (data[1] << 8);
      data += 2;
      size -= 2;
      n = n < size ? n : size;
      if (!r.write_record({data, n})) break;
      data += n;
      size -= n;
    }
  }
  for (const auto& [path, bytes] : store->files()) {
    auto w = testing::walk_part(bytes);
    if (!w.error.empty()) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), w.error.c_str());
      std::abort();
    }
  }
  return 0;
}
