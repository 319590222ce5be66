/*
 * Converts ControllerMsg values to framed CBOR and back. A body is a two-item array of a wire
 * index and a payload array. Encoding visits the variant and writes the fields of the alternative
 * it holds; decoding maps the wire index to a case that fills the caller's message in place.
 * read_controller_body adds the handling of newer peers and the lane check on top. The order of
 * the Variant, the index table and the case labels in the decoder must agree.
 */
#include "proto/controller_msg.h"

#include "base/log.h"

namespace tessary::proto {

namespace {

// Wire index of each alternative, in declaration order.
constexpr std::uint8_t kControllerWireIndex[] = {1, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Gives the position in the table, or -1 for an index that isn't in use: 5 gives 3, while 6 gives
// -1. The parameter is a signed 64-bit value, so negative and very large indices are compared as
// they are and can't wrap round to a known one.
int alternative_of(std::int64_t wire) {
  // The bound is the length of the table, so a new alternative means changing both, along with the
  // switch in the decoder.
  for (int i = 0; i < 14; ++i)
    if (kControllerWireIndex[i] == wire) return i;
  return -1;
}

// Keeps the T that m already holds, with its heap storage, and otherwise replaces the content with
// a default T. A kept T still has the values of the previous message, so the caller must set every
// field. The reference ends when m changes to another alternative.
template <class T>
T& reuse(ControllerMsg& m) {
  if (auto* p = std::get_if<T>(&m.v)) return *p;
  m.v = T{};
  return std::get<T>(m.v);
}

}  // namespace

// The variant's own position selects the entry: SelectDisplay is the fourth alternative, so
// position 3 gives wire index 5.
std::uint32_t ControllerMsg::wire_index() const { return kControllerWireIndex[v.index()]; }

// An alternative that isn't named here goes on the control lane, which is where FileCancel,
// ListDir and Download travel although they concern files. The reader compares against this same
// answer, so a change here changes what both sides accept.
LaneKind ControllerMsg::lane() const {
  bool bulk = std::holds_alternative<Clipboard>(v) || std::holds_alternative<FileOpen>(v) ||
              std::holds_alternative<FileData>(v) || std::holds_alternative<FileClose>(v);
  return bulk ? LaneKind::Bulk : LaneKind::Control;
}

Bytes encode_file_data(std::uint32_t id, ByteView data) {
  // Besides the data, a frame needs 4 bytes of length prefix, 3 for the two array heads and the
  // index, up to 5 for the id and up to 9 for the byte string's head. That is 21 at the most, so
  // 32 covers it.
  FrameBuilder f(data.size() + 32);
  Writer w = f.writer();
  w.array(2);
  // The empty message exists only to look up its index, so the number isn't repeated here. The
  // layout written below has to stay equal to what the general encoder produces for FileData.
  w.uint(ControllerMsg(ControllerMsg::FileData{}).wire_index());
  w.array(2);
  w.uint(id);
  w.bytes(data);
  return std::move(f).finish();
}

Bytes encode_controller_msg(const ControllerMsg& m) {
  FrameBuilder f(64);
  Writer w = f.writer();
  // The outer array has two items, and each branch below must write exactly one item as the
  // second. The count given to the inner array() must match the fields that follow it. Audio{true}
  // gives 82 08 81 F5.
  w.array(2);
  w.uint(m.wire_index());
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        using M = ControllerMsg;
        if constexpr (std::is_same_v<T, M::Input>) {
          w.array(2);
          w.uint(x.t);
          encode_input_events(w, x.events);
        } else if constexpr (std::is_same_v<T, M::Settings>) {
          w.array(1);
          encode_quality_settings(w, x.settings);
        } else if constexpr (std::is_same_v<T, M::RequestKeyframe>) {
          w.array(1);
          w.uint(x.after);
        } else if constexpr (std::is_same_v<T, M::SelectDisplay>) {
          w.array(1);
          w.uint(x.index);
        } else if constexpr (std::is_same_v<T, M::Clipboard>) {
          w.array(1);
          w.text(x.text);
        } else if constexpr (std::is_same_v<T, M::Audio> || std::is_same_v<T, M::Mic>) {
          // Both payloads look the same; only the wire index, 8 or 10, tells them apart.
          w.array(1);
          w.boolean(x.enabled);
        } else if constexpr (std::is_same_v<T, M::Direct>) {
          w.array(1);
          encode_direct_offer(w, x.offer);
        } else if constexpr (std::is_same_v<T, M::FileOpen> || std::is_same_v<T, M::FileData> ||
                             std::is_same_v<T, M::FileClose>) {
          // The transfer encoder writes the payload's array head as well, so there is no array()
          // call here.
          encode_transfer(w, x);
        } else if constexpr (std::is_same_v<T, M::FileCancel>) {
          w.array(1);
          w.uint(x.id);
        } else if constexpr (std::is_same_v<T, M::ListDir>) {
          // No path is sent as an empty array. An empty string is a different message: it is sent
          // as one item, 60.
          if (x.path) {
            w.array(1);
            w.text(*x.path);
          } else {
            w.array(0);
          }
        } else {
          // Download is the only alternative left for this branch. A new one without its own
          // branch would land here, and would compile if it had a matching id and path.
          w.array(2);
          w.uint(x.id);
          w.text(x.path);
        }
      },
      m.v);
  return std::move(f).finish();
}

// decode_message_body asks the first lambda whether an index is known and hands the payload to the
// second. The bool result carries no information beyond success. The message is filled in place,
// so after an error it may hold the new alternative with only some fields set.
DecodeStatus decode_controller_msg(ByteView body, ControllerMsg& out) {
  using M = ControllerMsg;
  auto res = decode_message_body<bool>(
      body, [](std::int64_t i) { return alternative_of(i) >= 0; },
      [&](Reader& r, std::uint32_t index) -> DecodeResult<bool> {
        PROTO_TRY(rec, Positional::open(r));
        // The labels are wire indices, not positions in the variant. There is no default, so an
        // index added to the table without a case here would report success and leave the message
        // as it was.
        switch (index) {
          case 1: {
            auto& x = reuse<M::Input>(out);
            PROTO_CHECK(field(rec, "ControllerMsg::Input::t", x.t));
            PROTO_CHECK(field(rec, "ControllerMsg::Input::events", x.events));
            break;
          }
          case 3: PROTO_CHECK(field(rec, "ControllerMsg::Settings::_0", reuse<M::Settings>(out).settings)); break;
          case 4: PROTO_CHECK(field(rec, "ControllerMsg::RequestKeyframe::after", reuse<M::RequestKeyframe>(out).after)); break;
          case 5: PROTO_CHECK(field(rec, "ControllerMsg::SelectDisplay::index", reuse<M::SelectDisplay>(out).index)); break;
          case 7: PROTO_CHECK(field(rec, "ControllerMsg::Clipboard::text", reuse<M::Clipboard>(out).text)); break;
          case 8: PROTO_CHECK(field(rec, "ControllerMsg::Audio::enabled", reuse<M::Audio>(out).enabled)); break;
          case 9: PROTO_CHECK(field(rec, "ControllerMsg::Direct::_0", reuse<M::Direct>(out).offer)); break;
          case 10: PROTO_CHECK(field(rec, "ControllerMsg::Mic::enabled", reuse<M::Mic>(out).enabled)); break;
          case 11: {
            // The names stand in field order and end up in errors such as "missing value:
            // ControllerMsg::FileOpen::size".
            static constexpr std::string_view kNames[] = {"ControllerMsg::FileOpen::id", "ControllerMsg::FileOpen::name",
                                                          "ControllerMsg::FileOpen::size"};
            PROTO_CHECK(decode_transfer(rec, reuse<M::FileOpen>(out), kNames));
            break;
          }
          case 12: {
            static constexpr std::string_view kNames[] = {"ControllerMsg::FileData::id", "ControllerMsg::FileData::data"};
            PROTO_CHECK(decode_transfer(rec, reuse<M::FileData>(out), kNames));
            break;
          }
          case 13: {
            static constexpr std::string_view kNames[] = {"ControllerMsg::FileClose::id"};
            PROTO_CHECK(decode_transfer(rec, reuse<M::FileClose>(out), kNames));
            break;
          }
          case 14: PROTO_CHECK(field(rec, "ControllerMsg::FileCancel::id", reuse<M::FileCancel>(out).id)); break;
          case 15: {
            auto& x = reuse<M::ListDir>(out);
            // A reused ListDir may still hold the path of an earlier message. Clearing it first
            // makes sure that a message without a path doesn't inherit that one.
            x.path.reset();
            PROTO_CHECK(opt_field(rec, x.path));
            break;
          }
          case 16: {
            auto& x = reuse<M::Download>(out);
            PROTO_CHECK(field(rec, "ControllerMsg::Download::id", x.id));
            PROTO_CHECK(field(rec, "ControllerMsg::Download::path", x.path));
            break;
          }
        }
        // Runs after the known fields, so extra items that a peer appended are passed over instead
        // of failing the message.
        PROTO_CHECK(rec.finish());
        return true;
      });
  if (!res) return std::unexpected(std::move(res.error()));
  return {};
}

// Starts from a fresh message on each call, so a failed decode hands nothing half-filled to the
// caller, but no storage is reused between calls.
DecodeResult<ControllerMsg> decode_controller_msg(ByteView body) {
  ControllerMsg m;
  PROTO_CHECK(decode_controller_msg(body, m));
  return m;
}

// The caller may use the message only when the result is true; after false or an error its content
// isn't the message that was sent.
DecodeResult<bool> read_controller_body(ByteView body, LaneKind lane, ControllerMsg& out) {
  auto s = decode_controller_msg(body, out);
  if (!s) {
    // Only an unknown index of the message itself is skipped. An unknown variant nested in a
    // payload has already become a plain error and fails below.
    if (is_newer_variant(body, s.error())) {
      TLOG_DEBUG("tessary_link::transport", "skipping a message from a newer peer",
                 log::field("variant", s.error().variant));
      return false;
    }
    return std::unexpected(std::move(s.error()));
  }
  // The lane follows from the decoded alternative, so it can be checked only now. Skipped messages
  // have returned by this point and are not checked against a lane.
  if (out.lane() != lane) return message_error(0, kWrongLane);
  return true;
}

std::string debug_string(const ControllerMsg& m) {
  using M = ControllerMsg;
  // Doubled braces are how fmt prints a single one. Names and paths are printed in quotes, whereas
  // clipboard text and file data are reduced to a byte count.
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, M::Input>) {
          std::string events;
          // The separator depends on the text collected so far, so none is put before the first
          // event.
          for (const auto& e : x.events) events += (events.empty() ? "" : ", ") + debug_string(e);
          return fmt::format("Input {{ t: {}, events: [{}] }}", x.t, events);
        } else if constexpr (std::is_same_v<T, M::Settings>) {
          return fmt::format("Settings({})", write_quality_json(x.settings));
        } else if constexpr (std::is_same_v<T, M::RequestKeyframe>) {
          return fmt::format("RequestKeyframe {{ after: {} }}", x.after);
        } else if constexpr (std::is_same_v<T, M::SelectDisplay>) {
          return fmt::format("SelectDisplay {{ index: {} }}", x.index);
        } else if constexpr (std::is_same_v<T, M::Clipboard>) {
          return fmt::format("Clipboard {{ text: {} }}", byte_count(x.text.size()));
        } else if constexpr (std::is_same_v<T, M::Audio>) {
          return fmt::format("Audio {{ enabled: {} }}", x.enabled);
        } else if constexpr (std::is_same_v<T, M::Direct>) {
          return fmt::format("Direct({})", debug_string(x.offer));
        } else if constexpr (std::is_same_v<T, M::Mic>) {
          return fmt::format("Mic {{ enabled: {} }}", x.enabled);
        } else if constexpr (std::is_same_v<T, M::FileOpen>) {
          return fmt::format("FileOpen {{ id: {}, name: {}, size: {} }}", x.id, quote_text(x.name), x.size);
        } else if constexpr (std::is_same_v<T, M::FileData>) {
          return fmt::format("FileData {{ id: {}, data: {} }}", x.id, byte_count(x.data.size()));
        } else if constexpr (std::is_same_v<T, M::FileClose>) {
          return fmt::format("FileClose {{ id: {} }}", x.id);
        } else if constexpr (std::is_same_v<T, M::FileCancel>) {
          return fmt::format("FileCancel {{ id: {} }}", x.id);
        } else if constexpr (std::is_same_v<T, M::ListDir>) {
          return fmt::format("ListDir {{ path: {} }}", x.path ? "Some(" + quote_text(*x.path) + ")" : std::string("None"));
        } else {
          return fmt::format("Download {{ id: {}, path: {} }}", x.id, quote_text(x.path));
        }
      },
      m.v);
}

}  // namespace tessary::proto
