#pragma once
// The controller-message reader of a host session: reads the control and bulk lanes and the
// session's datagrams, checks the handshake confirmation, judges input lateness, filters what
// the body can't use and hands the rest on; answers pings; keeps `last heard` fresh.

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/rt/handles.h"
#include "link/direct/host.h"
#include "link/host/streams.h"
#include "link/secure/frame.h"
#include "link/session/lane_table.h"
#include "link/session/merge.h"
#include "link/session/paths.h"

namespace tessary::link::host {

struct ReaderInputs {
  std::uint64_t session_id = 0;
  std::unique_ptr<LaneMerger> control;  // lane mergers of the controller's control and bulk lanes
  std::unique_ptr<LaneMerger> bulk;
  rt::Receiver<ControlDatagramIn> control_datagrams;
  rt::Receiver<std::vector<std::uint8_t>> audio_datagrams;
  std::optional<FrameOpener> control_opener;  // control datagrams
  std::optional<FrameOpener> audio_opener;    // the controller's microphone
  ReaderEnds ends;
  std::shared_ptr<ControlDatagramSender> pong;  // answers pings on the session's path
  // To the session's direct-path task, offered without waiting: the controller's answers (4)
  // and the echoes of its probes (8). Closed ends when the host has no direct paths.
  rt::Sender<proto::DirectOffer> direct_answers;
  rt::Sender<EchoIn> echoes;
};

// Whether `body` is a handshake confirmation: a CBOR map whose keys are integers.
Status check_confirmation(proto::ByteView body);

asio::awaitable<Status> run_host_streams(ReaderInputs in);

}  // namespace tessary::link::host
