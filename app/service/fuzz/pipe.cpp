// Both readers of the pipe's lines, and the splitter: however the bytes are cut into reads,
// the same lines come out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/service/pipe_protocol.h"

using namespace tessary::app::service;

namespace {

// Appends `step` bytes at a time and drains every ready line after each piece, then takes what is
// left through finish(). A fault ends it early with the lines read so far. `step` must be above 0,
// or the loop never moves on.
std::vector<std::string> split(std::string_view data, std::size_t step, bool* fault) {
  LineSplitter s;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < data.size(); at += step) {
    s.append(data.substr(at, step));
    for (;;) {
      auto n = s.next();
      if (!n) {
        *fault = true;
        return lines;
      }
      if (!*n) break;
      lines.push_back(std::move(**n));
    }
  }
  for (;;) {
    auto n = s.finish();
    if (!n) {
      *fault = true;
      return lines;
    }
    if (!*n) break;
    lines.push_back(std::move(**n));
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = read_to_agent(text)) {
    // The writer ends its text with a line feed that the splitter would strip, so the last byte is
    // cut off before reading back.
    auto again = read_to_agent(std::string_view(write_to_agent(*r)).substr(0, write_to_agent(*r).size() - 1));
    if (!again || !(*again == *r)) __builtin_trap();
  }
  if (auto s = read_agent_status(text)) {
    std::string line = write_agent_status(*s);
    auto again = read_agent_status(std::string_view(line).substr(0, line.size() - 1));
    if (!again || write_agent_status(*again) != line) __builtin_trap();
  }
  bool fault_whole = false, fault_cut = false;
  // The + 1 keeps the step above 0 for empty input. The other step runs from 1 to 7: 10 bytes are
  // cut into pieces of 4, 4 and 2.
  auto whole = split(text, text.size() + 1, &fault_whole);
  auto cut = split(text, 1 + size % 7, &fault_cut);
  if (fault_whole != fault_cut || whole != cut) __builtin_trap();
  return 0;
}
