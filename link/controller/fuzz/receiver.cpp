// Anything a host can send, once opened, into the session's receiver: host messages of either
// lane, video records with their gap and path flags, and control datagrams. The receiver must
// give an outcome (go on, or end with a Problem), never crash or read past what it was given.
#include "link/console/recording_tx.h"
#include "link/controller/receiver.h"
#include "link/controller/test_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessary;
  using namespace tessary::link;
  auto console = std::make_shared<testing::RecordingConsole>();
  auto s = testing::bare_session(ConsoleSink(console, 1));
  ReceiverParts parts;
  parts.session = s;
  parts.stats = std::make_shared<SessionStats>();
  parts.negotiated.features = 3;
  Secret32 key{};
  parts.datagram_opener.emplace(key, ReplayMode::Windowed);
  HostStreamReceiver r(std::move(parts));
  // Items follow each other: a kind byte, a u16 little-endian length, the bytes.
  while (size >= 3) {
    std::uint8_t kind = data[0];
    std::size_t n = data[1] | (data[2] << 8);
    data += 3;
    size -= 3;
    n = n < size ? n : size;
    proto::ByteView item(data, n);
    data += n;
    size -= n;
    std::optional<proto::Problem> end;
    switch (kind % 4) {
      case 0:
      case 1: {
        auto m = proto::read_host_body(item, kind % 4 == 0 ? proto::LaneKind::Control : proto::LaneKind::Bulk);
        if (m && *m) end = r.on_host_msg(std::move(**m));
        if (auto close = r.take_file_close()) (void)s->downloads->on_file_close(s->sink, *close);
        break;
      }
      case 2:
        end = r.on_video(DeliveredFrame{proto::Bytes(item.begin(), item.end()), 1, (kind & 4) != 0, (kind & 8) != 0});
        break;
      default:
        r.on_control_datagram((kind & 4) != 0, item);
    }
    if (end) break;
  }
  return 0;
}
