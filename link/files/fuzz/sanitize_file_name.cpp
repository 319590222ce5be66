// Any name from the peer gives one usable file name: not empty, valid UTF-8, no separator, no
// control character, not "." or "..", and at most 255 characters plus the '_' that marks a
// device name.
#include <cstdlib>
#include <string>

#include "base/utf8.h"
#include "link/files/received.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string out = tessary::link::sanitize_file_name({reinterpret_cast<const char*>(data), size});
  if (out.empty() || out == "." || out == ".." || !tessary::is_valid_utf8(out)) std::abort();
  std::u32string cs = tessary::utf8_to_u32(out);
  if (cs.size() > 256 || (cs.size() == 256 && cs[0] != U'_')) std::abort();
  for (char32_t c : cs)
    if (c == U'/' || c == U'\\' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) std::abort();
  if (cs.back() == U' ' || cs.back() == U'.' || tessary::is_unicode_white_space(cs.front())) std::abort();
  return 0;
}
