#pragma once
// A test's stand-in for /run/tessary: a root-owned 0755 directory of its own under /tmp, as the
// service makes it, removed with what it holds when the test ends.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tessary::testing {

struct RunDir {
  RunDir() {
    char tmpl[] = "/tmp/tessary-run-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::chmod(path.c_str(), 0755);
  }
  ~RunDir() { std::filesystem::remove_all(path); }
  RunDir(const RunDir&) = delete;
  RunDir& operator=(const RunDir&) = delete;
  std::string path;
};

}  // namespace tessary::testing
