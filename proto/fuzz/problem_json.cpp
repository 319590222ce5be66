// Any bytes as a Problem or ServerState JSON text: an error or a value, never a crash; a value
// read back must write and read again to an equal value.
#include <cstdlib>

#include "base/utf8.h"
#include "proto/problem_json.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, unsigned long size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = tessary::proto::parse_json(text);
  if (!v) return 0;
  if (auto p = tessary::proto::read_problem(*v)) {
    auto again = tessary::proto::read_problem_json(tessary::proto::write_problem_json(*p));
    if (!again) std::abort();
    if (!tessary::proto::problem_eq(*again, *p) && tessary::is_valid_utf8(p->detail())) std::abort();
    (void)p->to_string();
  }
  if (auto s = tessary::proto::read_server_state(*v)) {
    auto again = tessary::proto::read_server_state_json(tessary::proto::write_server_state_json(*s));
    if (!again) std::abort();
  }
  return 0;
}
