/*
 * Decodes raw bytes as a server message, runs the helpers that fit the value or the error, then
 * checks the round trip.
 */
#include "proto/fuzz/fuzz_util.h"
#include "proto/relay.h"

using namespace tessary::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView body(data, size);
  auto m = decode_server_msg(body);
  if (m) {
    (void)debug_string(*m);
    // The error is turned into a problem only when a ConnectResult carries no grant.
    if (auto* r = std::get_if<ServerMsg::ConnectResult>(&m->v); r && !r->grant) (void)connect_refusal_problem(r->error);
  } else {
    (void)is_newer_variant(body, m.error());
    (void)m.error().to_string();
  }
  fuzz::check_round_trip(
      body, [](ByteView b) { return decode_server_msg(b); }, [](const ServerMsg& x) { return fuzz::unframed(encode_server_msg(x)); });
  return 0;
}
