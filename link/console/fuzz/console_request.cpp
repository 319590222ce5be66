// Any text as a console message: it decodes, or fails with a positioned text and at most the
// one reply that an id read by the fallback allows.
#include <cstdint>
#include <string_view>

#include "link/console/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessary::link;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = decode_console_request(text);
  if (r) {
    // Decoding is a function of the text alone.
    auto again = decode_console_request(text);
    if (!again || !(*again == *r)) __builtin_trap();
    return 0;
  }
  if (r.error().text.find(" at line ") == std::string::npos) __builtin_trap();
  // A reply only ever goes to an id the text actually holds.
  if (r.error().reply && text.find("id") == std::string_view::npos && text.find('[') == std::string_view::npos)
    __builtin_trap();
  return 0;
}
