/*
 * Decodes raw bytes as a server hello and renders the error when that fails.
 */
#include "proto/fuzz/fuzz_util.h"
#include "proto/relay.h"

using namespace tessary::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto h = decode_server_hello(ByteView(data, size));
  if (!h) (void)h.error().to_string();
  return 0;
}
