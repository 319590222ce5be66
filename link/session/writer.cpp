#include "link/session/writer.h"

#include "base/rt/timeout.h"

namespace tessary::link {

namespace asio = boost::asio;

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the referent
asio::awaitable<Status> write_session(quic::SendStream& stream, std::shared_ptr<const std::vector<std::uint8_t>> frame,
                                      std::chrono::milliseconds stall) {
  auto done = co_await rt::with_timeout(stall, stream.write_shared(std::move(frame)));
  if (!done) co_return fail("session writer stalled");
  if (!*done) co_return fail(done->error().to_error());
  co_return Status{};
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the referent
asio::awaitable<Result<std::optional<proto::HostMsg>>> receive_host_frame(LaneMerger& lane) {
  for (;;) {
    auto f = co_await merge_paths(lane);
    if (!f) co_return std::unexpected(std::move(f.error()));
    if (!*f) co_return std::optional<proto::HostMsg>{};
    auto msg = proto::read_host_body((*f)->body, lane.kind());
    if (!msg) co_return std::unexpected(Error(msg.error().to_string()));
    if (*msg) co_return std::move(*msg);
    // A message from a newer host: skipped, on to the next frame.
  }
}

}  // namespace tessary::link
