/*
 * Feeds what a host sends into the local console. receive_host_stream waits on two message lanes,
 * a video lane and two datagram channels, and passes each item to a HostStreamReceiver, which
 * turns it into console events, media records or updated statistics. A Problem returned by one of
 * its methods ends the loop and becomes the coroutine's result. The receiver keeps state between
 * items: the cursor cache, whether video is waiting for a key frame, the audio state and a pending
 * file close, which the loop must collect right after the message that set it.
 */
#include "link/controller/receiver.h"

#include <chrono>
#include <cstring>

#include "base/log.h"
#include "base/rt/select.h"
#include "link/controller/files.h"

namespace tessary::link {

namespace {

using proto::HostMsg;
using proto::Problem;
using proto::ProblemKind;

constexpr const char* kSession = "tessary_link::controller::session";

// Stores the low byte first: 0x0102 becomes 02 01. The caller guarantees that `at + 1` lies inside
// the buffer.
void put16(proto::Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
// Each byte is widened to 32 unsigned bits before its shift; as a plain int, a top byte of 0x80 or
// more would be shifted into the sign bit.
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

Problem console_closed() { return Problem::failed("the console was closed"); }

// A visibility value not named here, such as one from a newer host, falls through to 0x01, the
// same as a plainly shown cursor.
std::uint8_t visibility_flags(proto::CursorVisibility v) {
  if (v.value == proto::CursorVisibility::Hidden) return 0x00;
  if (v.value == proto::CursorVisibility::ShownUncaptured) return 0x09;
  return 0x01;
}

}  // namespace

// Builds a 24-byte header followed by the pixels, if any: a 32 × 32 picture gives 24 + 4,096 =
// 4,120 bytes. Fields not set stay zero. A picture wins over `reference_slot` when both are given,
// and bits 0x02 and 0x04 tell the console which of the two it got.
proto::Bytes cursor_record(proto::CursorVisibility visibility, const CursorPicture* picture,
                           std::optional<std::uint8_t> reference_slot) {
  std::size_t pixels = picture && picture->rgba ? picture->rgba->size() : 0;
  proto::Bytes r(24 + pixels, 0);
  r[0] = 2;
  r[1] = visibility_flags(visibility);
  r[3] = 24;
  if (picture) {
    r[1] |= 0x02;
    r[2] = picture->slot;
    put16(r, 8, picture->width);
    put16(r, 10, picture->height);
    put16(r, 12, picture->hot_x);
    put16(r, 14, picture->hot_y);
    if (pixels) std::memcpy(r.data() + 24, picture->rgba->data(), pixels);
  } else if (reference_slot) {
    r[1] |= 0x04;
    r[2] = *reference_slot;
  }
  return r;
}

// A zero width or height makes the product 0 and is refused, even though an empty pixel buffer
// would match it.
bool cursor_shape_usable(const proto::CursorShape& shape) {
  std::uint64_t bytes = std::uint64_t{shape.width} * shape.height * 4;
  return bytes != 0 && shape.rgba.size() == bytes;
}

Problem bye_problem(proto::ByeReason reason, std::uint32_t sid) {
  switch (reason.value) {
    case proto::ByeReason::Kicked: return Problem::of(ProblemKind::Kicked);
    case proto::ByeReason::CodeChanged: return Problem::of(ProblemKind::CodeChanged);
    case proto::ByeReason::Declined: return Problem::of(ProblemKind::Declined);
    case proto::ByeReason::Unanswered: return Problem::of(ProblemKind::Unanswered);
    case proto::ByeReason::TooManyRequests: return Problem::of(ProblemKind::RateLimited);
  }
  // Reached only by a reason outside the cases above, since each of them returns. The session
  // still ends, with the general HostEnded, and the number is logged.
  TLOG_INFO(kSession, "the host ended the session for a reason this version doesn't know", log::field("sid", sid),
            log::field("reason", reason.value));
  return Problem::of(ProblemKind::HostEnded);
}

HostStreamReceiver::HostStreamReceiver(ReceiverParts parts) : p_(std::move(parts)) {}

// Takes the stats mutex itself, so it must not be called with that mutex held. The methods that
// update other counters too set last_heard under their own lock instead.
void HostStreamReceiver::heard() {
  std::lock_guard lk(p_.stats->mu);
  p_.stats->last_heard = SessionStats::Clock::now();
}

std::optional<Problem> HostStreamReceiver::send_media(const proto::Bytes& record) {
  if (!p_.session->sink.console_send_media(record)) return console_closed();
  return std::nullopt;
}

// Dispatches on the message type. Only Bye and the two cursor messages can end the session from
// here; results of console_send_event are dropped, so a closed console is noticed at the next
// media record.
std::optional<Problem> HostStreamReceiver::on_host_msg(HostMsg msg) {
  heard();
  auto& s = *p_.session;
  const ConsoleSink& sink = s.sink;
  return std::visit(
      [&](auto&& m) -> std::optional<Problem> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, HostMsg::Hello>) {
          auto h = std::move(m.hello);
          // Codecs and actions this build doesn't know are removed before the console sees the
          // Hello, and an unknown platform is presented as Linux, so a newer host can still be
          // used.
          std::erase_if(h.codecs, [](const proto::Codec& c) { return !c.known(); });
          std::erase_if(h.actions, [](const proto::SystemAction& a) { return !a.known(); });
          if (!h.platform.known()) h.platform = proto::HostPlatform::Linux;
          (void)sink.console_send_event(SessionEvent::Hello{std::move(h), (p_.negotiated.features & 2) != 0});
        } else if constexpr (std::is_same_v<M, HostMsg::AwaitingApproval>) {
          (void)sink.console_send_event(SessionEvent::AwaitingApproval{});
        } else if constexpr (std::is_same_v<M, HostMsg::Displays>) {
          (void)sink.console_send_event(SessionEvent::Displays{std::move(m.displays), m.current});
        } else if constexpr (std::is_same_v<M, HostMsg::Notice>) {
          if (!m.notice)
            TLOG_DEBUG(kSession, "skipping a notice from a newer host", log::field("sid", p_.sid));
          else
            (void)sink.console_send_event(SessionEvent::Notice{std::move(*m.notice)});
        } else if constexpr (std::is_same_v<M, HostMsg::Encoder>) {
          (void)sink.console_send_event(SessionEvent::Encoder{std::move(m.info)});
        } else if constexpr (std::is_same_v<M, HostMsg::Cursor>) {
          return on_cursor(m);
        } else if constexpr (std::is_same_v<M, HostMsg::Clipboard>) {
          // With a clipboard provider the text is written straight to it, and dropped when the
          // sync switch is missing or off. Without one the text goes to the console as an event,
          // whatever the switch says.
          if (p_.clipboard) {
            if (s.clipboard_sync && s.clipboard_sync->load()) p_.clipboard->clipboard_write(std::move(m.text));
          } else {
            (void)sink.console_send_event(SessionEvent::Clipboard{std::move(m.text)});
          }
        } else if constexpr (std::is_same_v<M, HostMsg::Bye>) {
          return bye_problem(m.reason, p_.sid);
        } else if constexpr (std::is_same_v<M, HostMsg::CursorImage>) {
          return on_cursor_image(std::move(m));
        } else if constexpr (std::is_same_v<M, HostMsg::Direct>) {
          if (p_.offer) p_.offer(std::move(m.offer));
        } else if constexpr (std::is_same_v<M, HostMsg::Mic>) {
          // A state from a newer host is reported as Unsupported rather than passed on as a value
          // the console can't interpret.
          auto state = m.state.known() ? m.state : proto::MicState(proto::MicState::Unsupported);
          (void)sink.console_send_event(SessionEvent::Mic{state, std::move(m.detail)});
        } else if constexpr (std::is_same_v<M, HostMsg::FileResult>) {
          s.downloads->on_file_result(sink, m);
        } else if constexpr (std::is_same_v<M, HostMsg::DirList>) {
          (void)sink.console_send_event(SessionEvent::DirList{std::move(m.listing)});
        } else if constexpr (std::is_same_v<M, HostMsg::FileOpen>) {
          s.downloads->on_file_open(sink, m);
        } else if constexpr (std::is_same_v<M, HostMsg::FileData>) {
          s.downloads->on_file_data(sink, m);
        } else {
          // A new HostMsg alternative without a branch above stops the build here instead of being
          // handled as a FileClose.
          static_assert(std::is_same_v<M, HostMsg::FileClose>);
          // Only noted here, because completing it needs a co_await. There is room for one, so it
          // has to be taken before the next message is handled.
          file_close_ = m;
        }
        return std::nullopt;
      },
      std::move(msg.v));
}

std::optional<Problem> HostStreamReceiver::send_cursor_picture(CacheEntry& e, std::uint8_t slot) {
  // `pic` borrows the pixels of the cache entry; cursor_record copies them into the record before
  // this returns. Marking the entry as sent lets later cursor messages refer to the slot alone.
  CursorPicture pic{slot, e.width, e.height, e.hot_x, e.hot_y, &e.rgba};
  e.sent = true;
  return send_media(cursor_record(visibility_, &pic));
}

std::optional<Problem> HostStreamReceiver::on_cursor_image(HostMsg::CursorImage img) {
  const auto slot = img.reference.slot;
  // A slot outside the cache or a shape of the wrong size is ignored without ending the session.
  // The slot check also guards the array access below.
  if (slot >= kCursorSlots || !cursor_shape_usable(img.image)) return std::nullopt;
  auto& e = cache_[slot];
  // With generation 5 stored, an image of generation 5 or 4 is dropped and 6 replaces it.
  if (e.filled && e.generation >= img.reference.generation) return std::nullopt;  // stale
  // The final `false` clears `sent`: the console may still hold the slot's old picture, so the new
  // one has to go out whole before it can be referred to.
  e = CacheEntry{std::move(img.image.rgba), img.image.width, img.image.height, img.image.hot_x, img.image.hot_y,
                 img.reference.generation, true, false};
  // Covers an image that arrives after the Cursor message naming it: the console had only the
  // visibility until now. Other images stay in the cache until a Cursor message asks for them.
  if (current_ && *current_ == img.reference) return send_cursor_picture(e, slot);
  return std::nullopt;
}

// Sends one record per message: a slot reference if the console already has this picture, the
// whole picture on its first use, or the visibility alone if there is no matching image.
std::optional<Problem> HostStreamReceiver::on_cursor(const HostMsg::Cursor& c) {
  visibility_ = c.visibility;
  if (c.reference && c.reference->slot < kCursorSlots) {
    // Remembered even when the image isn't cached yet, so that on_cursor_image can show it on
    // arrival.
    current_ = c.reference;
    auto& e = cache_[c.reference->slot];
    if (e.filled && e.generation == c.reference->generation) {
      if (e.sent) return send_media(cursor_record(visibility_, nullptr, c.reference->slot));
      return send_cursor_picture(e, c.reference->slot);
    }
    return send_media(cursor_record(visibility_, nullptr));
  }
  // Without a usable reference there is no current shape, so an image that comes in later is
  // cached but not shown.
  current_.reset();
  return send_media(cursor_record(visibility_, nullptr));
}

std::optional<Problem> HostStreamReceiver::on_video(DeliveredFrame f) {
  const auto& r = f.body;
  // The size test comes first because it makes r[0] to r[3] readable. Byte 3 holds the header
  // length; requiring it to be at least 24 and within the packet keeps the fixed-offset reads
  // below in bounds.
  if (r.size() < 4 || r[3] < 24 || r[3] > r.size() || r[0] != 1 || r.size() < 24)
    return Problem::failed("bad video packet header");
  const bool key = (r[1] & 1) != 0;
  const std::uint32_t seq = get32(r, 4);
  // For latency traces: when the frame reached the console, on the machine's monotonic clock.
  TLOG_TRACE(kSession, "video frame received", log::field("seq", seq),
             log::field("mono_us", std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count()));
  auto& s = *p_.session;
  // Frames are missing before this one, so the host is asked for a key frame. If the queue refuses
  // the request, for example after an overflow, the session ends with the queue's error.
  if (f.gap) {
    if (auto q = queue_controller_msg(*s.queue, proto::ControllerMsg::RequestKeyframe{seq}); !q) return q.error();
  }
  {
    // Counted before the key frame check, so frames that are received but not shown are part of
    // the statistics as well.
    std::lock_guard lk(p_.stats->mu);
    p_.stats->last_heard = SessionStats::Clock::now();
    ++p_.stats->tick_frames;
    p_.stats->tick_bytes += r.size();
    ++p_.stats->frames;
    p_.stats->width = get16(r, 8);
    p_.stats->height = get16(r, 10);
    p_.stats->direct = f.direct;
  }
  p_.direct_video->store(f.direct);
  // A gap starts the wait and a key frame ends it. After a gap, a non-key frame gives true, the
  // next non-key frame without a gap stays true, and a key frame gives false, even if the gap was
  // right before it.
  waiting_for_key_ = (f.gap || waiting_for_key_) && !key;
  if (waiting_for_key_) {
    // Not shown until the next key frame, but the host learns at once that it arrived.
    if (s.ack_state) s.ack_state->send_video_ack(seq, f.arrival);
    return std::nullopt;
  }
  // Frames held back above have been acknowledged already and don't get here.
  s.acks->forwarded(seq, f.arrival);
  {
    std::unique_lock slot(s.recorder->mu);
    if (s.recorder->recorder && r[2] == 0) {
      if (auto st = s.recorder->recorder->write_record(r); !st) {
        TLOG_WARN(kSession, "recording failed: {}", st.error().to_string(), log::field("sid", p_.sid));
        // The recorder is taken out while the mutex is held, so nobody else can use or close it,
        // and closed after the unlock, so others don't wait for that. The failure costs only the
        // recording: the frame still goes to the console below.
        auto rec = std::move(s.recorder->recorder);
        slot.unlock();
        SessionEvent::Recording ev{false, {}, st.error().to_string()};
        for (const auto& part : close_recorder(std::move(rec))) ev.files.push_back(part.string());
        (void)s.sink.console_send_event(std::move(ev));
      }
    }
  }
  return send_media(r);
}

// Called once for each record unpacked from a datagram, so tick_bytes grows by the size of the
// records, not of the datagrams that carried them.
std::optional<Problem> HostStreamReceiver::on_audio_record(std::span<const std::uint8_t> record) {
  {
    std::lock_guard lk(p_.stats->mu);
    p_.stats->last_heard = SessionStats::Clock::now();
    p_.stats->tick_bytes += record.size();
  }
  if (!p_.session->sink.console_send_media(record)) return console_closed();
  return std::nullopt;
}

void HostStreamReceiver::on_audio_datagram(std::span<const std::uint8_t> bytes,
                                           std::deque<std::vector<std::uint8_t>>& out) {
  if (bytes.size() < 9 || !p_.audio_opener) return;
  // The bytes after the 9-byte prefix are copied because open_session_frame works on the buffer in
  // place and the input is read-only. A datagram that fails to open is dropped and the session
  // goes on.
  std::vector<std::uint8_t> body(bytes.begin() + 9, bytes.end());
  if (auto st = open_session_frame(*p_.audio_opener, body); !st) {
    TLOG_DEBUG("tessary_link::controller::receiver", "dropped an audio datagram: {}", st.error().to_string());
    return;
  }
  if (auto recovered = unpack_audio_datagram(audio_, body, out); recovered > 0)
    TLOG_DEBUG("tessary_link::controller::receiver", "recovered audio packets that didn't arrive on their own",
               log::field("recovered", recovered));
}

void HostStreamReceiver::on_control_datagram(bool direct, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 9 || !p_.datagram_opener) return;
  std::vector<std::uint8_t> body(bytes.begin() + 9, bytes.end());
  if (!open_session_frame(*p_.datagram_opener, body)) return;
  auto d = proto::decode_host_datagram(body);
  if (!d) return;
  if (auto* pong = std::get_if<proto::HostDatagram::Pong>(&d->v)) {
    std::uint64_t now = link_clock_us();
    // The times are unsigned microseconds, so an echoed time at or past `now` counts as 0 instead
    // of wrapping to a huge value. Otherwise 1,025,000 - 1,000,000 gives 25 ms.
    float sample = now > pong->t ? static_cast<float>(now - pong->t) / 1000.0f : 0.0f;
    std::lock_guard lk(p_.stats->mu);
    p_.stats->last_heard = SessionStats::Clock::now();
    // The first sample is taken as it is; later ones are smoothed: 40 ms stored and a sample of 20
    // give 0.7 × 40 + 0.3 × 20 = 34 ms.
    p_.stats->rtt_ms = p_.stats->rtt_ms ? 0.7f * *p_.stats->rtt_ms + 0.3f * sample : sample;
  } else if (auto* probe = std::get_if<proto::HostDatagram::Probe>(&d->v)) {
    // The Echo carries the probe's own `t` back unchanged.
    if (p_.answer_probe) p_.answer_probe(proto::ControllerDatagram{proto::ControllerDatagram::Echo{probe->t}}, direct);
  }
}

}  // namespace tessary::link

namespace tessary::link {

namespace {

// The lane's next host message when one is there now: a message, nothing at the lane's end,
// or its error; none while the lane has nothing. Messages of a newer host are skipped.
std::optional<Result<std::optional<proto::HostMsg>>> poll_host_msg(LaneMerger& lane) {
  for (;;) {
    auto f = poll_lanes(lane);
    if (!f) return std::nullopt;
    if (!*f) return std::unexpected(std::move(f->error()));
    // The end of the lane is a result holding no message, which the caller must tell apart from
    // the nullopt above that means nothing is there yet.
    if (!**f) return std::optional<proto::HostMsg>{};
    auto msg = proto::read_host_body((**f)->body, lane.kind());
    if (!msg) return std::unexpected(Error(msg.error().to_string()));
    // A decoded body without a message is a kind this build doesn't know. The loop goes on to the
    // next frame, since returning it would look like the end of the lane.
    if (*msg) return std::move(*msg);
  }
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the session task, which owns the receiver
boost::asio::awaitable<proto::Problem> receive_host_stream(HostStreamSources src, HostStreamReceiver& r) {
  using Msg = Result<std::optional<proto::HostMsg>>;
  using Frame = Result<std::optional<DeliveredFrame>>;
  constexpr int kInOrder = 0;  // one group: its sources are looked at in the order they are added
  rt::Select sel;
  // Pairs the poll that looks for a message with the join that registers a wake-up when there is
  // none. The lane is captured by pointer and has to outlive `sel`.
  auto lane_msgs = [&sel](LaneMerger* lane) {
    return sel.add_ready<Msg>([lane] { return poll_host_msg(*lane); },
                              [lane](const rt::detail::WakeRef& w) { join_lanes(*lane, w); }, kInOrder);
  };
  // The order of these five registrations is the priority between the sources, so moving a line
  // changes which one is served first.
  const auto control = lane_msgs(src.control);
  const auto datagrams = sel.add_receiver(*src.control_datagrams, kInOrder);
  const auto bulk = lane_msgs(src.bulk);
  const auto audio = sel.add_receiver(*src.audio, kInOrder);
  const auto video = sel.add_ready<Frame>([m = src.video] { return poll_lanes(*m); },
                                          [m = src.video](const rt::detail::WakeRef& w) { join_lanes(*m, w); }, kInOrder);

  std::deque<std::vector<std::uint8_t>> records;  // an audio datagram's records still to pass on
  for (;;) {
    // Emptied before the wait below; otherwise records already unpacked would sit here until
    // another item arrived. Each is popped after its call, so the span passed in stays valid.
    for (; !records.empty(); records.pop_front()) {
      if (auto end = r.on_audio_record(records.front())) co_return *end;
    }
    const std::size_t i = co_await sel.next();
    if (i == control || i == bulk) {
      auto m = sel.take<Msg>(i);
      if (!m) co_return Problem::failed(m.error().to_string());
      if (!*m) {
        if (i == control) co_return Problem::failed("control stream ended");
        // An ended bulk lane has to be switched off: left active it could be picked again and
        // again, ahead of audio and video.
        sel.set_active(bulk, false);
        continue;
      }
      if (auto end = r.on_host_msg(std::move(**m))) co_return *end;
      // A finished download is flushed and moved off the strand before the next item.
      if (auto close = r.take_file_close()) {
        const auto& s = *r.parts().session;
        // Awaited before the loop takes anything else, so no later file message is handled while
        // this download is being completed. `s` stays valid across the wait because the receiver
        // shares ownership of the session.
        co_await handle_file_close(*s.downloads, s.sink, *close);
      }
    } else if (i == datagrams) {
      // An empty value means the channel has closed. That ends only this source, and the session
      // goes on without it.
      auto d = sel.take<std::optional<ControlDatagramIn>>(i);
      if (!d) {
        sel.set_active(datagrams, false);
        continue;
      }
      r.on_control_datagram(d->direct, d->bytes);
    } else if (i == audio) {
      auto d = sel.take<std::optional<std::vector<std::uint8_t>>>(i);
      if (!d) {
        sel.set_active(audio, false);
        continue;
      }
      // Only fills `records`; the loop at the top of the next pass hands them to the console.
      r.on_audio_datagram(*d, records);
    } else if (i == video) {
      auto f = sel.take<Frame>(i);
      // An error on the video lane ends the session, while its normal end just takes the lane out
      // of the selection.
      if (!f) co_return Problem::failed(f.error().to_string());
      if (!*f) {
        sel.set_active(video, false);
        continue;
      }
      if (auto end = r.on_video(std::move(**f))) co_return *end;
    }
  }
}

}  // namespace tessary::link
