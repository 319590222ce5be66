#pragma once
// Tests' scratch folders: a fresh folder under the temporary directory, removed with its
// contents at the end of the scope.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tessary::link::testing {

struct TestDir {
  std::filesystem::path path;
  TestDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessary-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace tessary::link::testing
