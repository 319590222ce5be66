/*
 * Turns the messages a host sends into length-prefixed frames, and turns received bodies back into
 * messages. Sending goes through encode_frame, which picks the queue class, slot and row and wraps
 * the bytes from encode_host_msg. Receiving goes through read_host_body, which calls
 * decode_host_msg and sorts the outcome into a message, a skip or an error. Both directions rest
 * on kHostWireIndex for the numbering and on HostMsg::lane for the lane, so these must change
 * together with the variant's alternatives. The debug formatter stands apart from both paths.
 */
#include "proto/host_msg.h"

#include "base/log.h"

namespace tessary::proto {

namespace {

// Wire index of each alternative, in declaration order.
constexpr std::uint8_t kHostWireIndex[] = {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};

// The parameter is signed and wide so that an odd index from the wire is compared as it is: -1
// matches nothing, and 257 isn't narrowed to 1.
bool known_index(std::int64_t wire) {
  for (auto w : kHostWireIndex)
    if (w == wire) return true;
  return false;
}

}  // namespace

std::string_view mic_state_name(MicState s) {
  // The order must follow the MicState enumerators, because the raw value is the index: 1 gives
  // "noDevice". known() has to be tested before the lookup, since an open enum can hold a number
  // past the end of this table.
  static constexpr std::string_view kNames[] = {"unsupported", "noDevice", "ready", "busy", "failed"};
  return s.known() ? kNames[s.value] : std::string_view{};
}

std::string_view file_state_name(FileState s) {
  // Indexed by the raw FileState value, so 2 gives "cancelled", while 3 or more takes the empty
  // view instead of reading past the array.
  static constexpr std::string_view kNames[] = {"saved", "failed", "cancelled"};
  return s.known() ? kNames[s.value] : std::string_view{};
}

// Translates the alternative's position into its wire number, so the table and the Variant list
// must keep the same order. Displays sits at position 2 and gets 4, because the table leaves out
// 3.
std::uint32_t HostMsg::wire_index() const { return kHostWireIndex[v.index()]; }

// encode_frame chooses the row from this and read_host_body checks the lane with it, so moving an
// alternative changes both ends at once. Whatever isn't listed falls to the control lane; that
// includes FileResult, although the transfer messages themselves are bulk.
LaneKind HostMsg::lane() const {
  bool bulk = std::holds_alternative<Clipboard>(v) || std::holds_alternative<CursorImage>(v) ||
              std::holds_alternative<DirList>(v) || std::holds_alternative<FileOpen>(v) ||
              std::holds_alternative<FileData>(v) || std::holds_alternative<FileClose>(v);
  return bulk ? LaneKind::Bulk : LaneKind::Control;
}

Bytes encode_host_msg(const HostMsg& m) {
  using M = HostMsg;
  FrameBuilder f(88);
  Writer w = f.writer();
  // The envelope is a two-element array of wire index and payload, and the payload is an array
  // too. FileClose with id 5 becomes 82 11 81 05 after the length prefix.
  w.array(2);
  w.uint(m.wire_index());
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, M::Hello>) {
          w.array(1);
          encode_host_hello(w, x.hello);
        } else if constexpr (std::is_same_v<T, M::AwaitingApproval>) {
          // The empty array is still needed, because the envelope has announced two elements.
          w.array(0);
        } else if constexpr (std::is_same_v<T, M::Displays>) {
          w.array(2);
          encode_display_list(w, x.displays);
          w.uint(x.current);
        } else if constexpr (std::is_same_v<T, M::Notice>) {
          // An absent notice is written as an empty payload (80), which the decoder reads back as
          // none.
          w.array(x.notice ? 1 : 0);
          if (x.notice) encode_notice(w, *x.notice);
        } else if constexpr (std::is_same_v<T, M::Encoder>) {
          w.array(1);
          encode_encoder_info(w, x.info);
        } else if constexpr (std::is_same_v<T, M::Cursor>) {
          // The count must agree with what is written below. A missing reference is left out
          // instead of written as null, which works only because it is the last field.
          w.array(x.reference ? 2 : 1);
          w.uint(x.visibility.value);
          if (x.reference) encode_cursor_ref(w, *x.reference);
        } else if constexpr (std::is_same_v<T, M::Clipboard>) {
          w.array(1);
          w.text(x.text);
        } else if constexpr (std::is_same_v<T, M::Bye>) {
          w.array(1);
          w.uint(x.reason.value);
        } else if constexpr (std::is_same_v<T, M::CursorImage>) {
          w.array(2);
          encode_cursor_ref(w, x.reference);
          encode_cursor_shape(w, x.image);
        } else if constexpr (std::is_same_v<T, M::Direct>) {
          w.array(1);
          encode_direct_offer(w, x.offer);
        } else if constexpr (std::is_same_v<T, M::Mic>) {
          w.array(x.detail ? 2 : 1);
          w.uint(x.state.value);
          if (x.detail) w.text(*x.detail);
        } else if constexpr (std::is_same_v<T, M::FileResult>) {
          // Trailing absent fields are dropped, but the fields are found by position, so a detail
          // without a path needs a null in the path's place. Id 1, Failed, no path and detail "x"
          // gives 84 01 01 F6 61 78; without either text the array has two elements.
          w.array(x.detail ? 4 : x.path ? 3 : 2);
          w.uint(x.id);
          w.uint(x.state.value);
          if (x.path || x.detail) w.optional_text(x.path);
          if (x.detail) w.text(*x.detail);
        } else if constexpr (std::is_same_v<T, M::DirList>) {
          w.array(1);
          encode_dir_listing(w, x.listing);
        } else {
          // This branch takes every type not named above, so a new alternative needs its own
          // branch unless encode_transfer can handle it.
          encode_transfer(w, x);  // FileOpen, FileData, FileClose
        }
      },
      m.v);
  // The length prefix depends on the finished body, so this comes after the visit. The prefix
  // doesn't count its own four bytes.
  return std::move(f).finish();
}

// Hello and Displays both use slot 0, so they compete for the same place in the queue, while
// Cursor has slot 1 to itself. Other messages keep the defaults and are appended in order.
EncodedHostFrame encode_frame(const HostMsg& m) {
  EncodedHostFrame f;
  if (std::holds_alternative<HostMsg::Hello>(m.v)) {
    f.cls = SendClass::Replace;
  } else if (std::holds_alternative<HostMsg::Displays>(m.v)) {
    f.cls = SendClass::Latest;
  } else if (std::holds_alternative<HostMsg::Cursor>(m.v)) {
    f.cls = SendClass::Latest;
    f.slot = 1;
  }
  f.row = m.lane() == LaneKind::Bulk ? 1 : 0;
  // The bytes are const behind a shared pointer, so several holders can keep the same frame
  // without one changing it for another.
  f.frame = std::make_shared<const Bytes>(encode_host_msg(m));
  return f;
}

// Takes the body without its length prefix. The index is checked against known_index, and the
// callback then reads the payload field by field in the order encode_host_msg writes it.
DecodeResult<HostMsg> decode_host_msg(ByteView body) {
  using M = HostMsg;
  return decode_message_body<HostMsg>(body, known_index, [](Reader& r, std::uint32_t index) -> DecodeResult<HostMsg> {
    if (index == 2) {  // AwaitingApproval: the payload isn't examined
      // The payload is still skipped as one item, so the reader ends up behind it. Even a map in
      // place of the empty array is accepted.
      PROTO_CHECK(r.skip());
      return HostMsg(M::AwaitingApproval{});
    }
    PROTO_TRY(rec, Positional::open(r));
    // A new HostMsg holds AwaitingApproval and the switch has no default. Every index in
    // kHostWireIndex other than 2 therefore needs a case, or its message would come out as
    // AwaitingApproval.
    HostMsg m;
    switch (index) {
      case 1: {
        M::Hello x;
        // The name is what the error shows when the element is missing, as in "missing value:
        // HostMsg::Bye::_0".
        PROTO_CHECK(field(rec, "HostMsg::Hello::_0", x.hello));
        m.v = std::move(x);
        break;
      }
      case 4: {
        M::Displays x;
        PROTO_CHECK(field(rec, "HostMsg::Displays::displays", x.displays));
        // The target is eight bits wide, so a value of 256 (19 01 00) fails with an overflow error
        // instead of wrapping to 0.
        PROTO_CHECK(field(rec, "HostMsg::Displays::current", x.current));
        m.v = std::move(x);
        break;
      }
      case 5: {
        M::Notice x;
        // No element leaves the notice empty. Otherwise decode_notice reads straight from r,
        // behind rec's back, so rec.done() must follow to record that the element was consumed. A
        // null or an unknown kind also ends as an empty notice, not as an error.
        PROTO_TRY(has, rec.has());
        if (has) {
          PROTO_TRY(n, decode_notice(r));
          x.notice = std::move(n);
          rec.done();
        }
        m.v = std::move(x);
        break;
      }
      case 6: {
        M::Encoder x;
        PROTO_CHECK(field(rec, "HostMsg::Encoder::_0", x.info));
        m.v = std::move(x);
        break;
      }
      case 7: {
        M::Cursor x;
        PROTO_CHECK(field(rec, "HostMsg::Cursor::visibility", x.visibility));
        // Both a missing element and an explicit null leave the reference empty.
        PROTO_CHECK(opt_field(rec, x.reference));
        m.v = x;
        break;
      }
      case 8: {
        M::Clipboard x;
        PROTO_CHECK(field(rec, "HostMsg::Clipboard::text", x.text));
        m.v = std::move(x);
        break;
      }
      case 9: {
        M::Bye x;
        PROTO_CHECK(field(rec, "HostMsg::Bye::_0", x.reason));
        m.v = x;
        break;
      }
      case 10: {
        M::CursorImage x;
        PROTO_CHECK(field(rec, "HostMsg::CursorImage::reference", x.reference));
        PROTO_CHECK(field(rec, "HostMsg::CursorImage::image", x.image));
        m.v = std::move(x);
        break;
      }
      case 11: {
        M::Direct x;
        PROTO_CHECK(field(rec, "HostMsg::Direct::_0", x.offer));
        m.v = std::move(x);
        break;
      }
      case 12: {
        M::Mic x;
        PROTO_CHECK(field(rec, "HostMsg::Mic::state", x.state));
        PROTO_CHECK(opt_field(rec, x.detail));
        m.v = std::move(x);
        break;
      }
      case 13: {
        M::FileResult x;
        PROTO_CHECK(field(rec, "HostMsg::FileResult::id", x.id));
        PROTO_CHECK(field(rec, "HostMsg::FileResult::state", x.state));
        PROTO_CHECK(opt_field(rec, x.path));
        PROTO_CHECK(opt_field(rec, x.detail));
        m.v = std::move(x);
        break;
      }
      case 14: {
        M::DirList x;
        PROTO_CHECK(field(rec, "HostMsg::DirList::_0", x.listing));
        m.v = std::move(x);
        break;
      }
      // The transfer records are shared types, so the caller supplies the names used in errors.
      // They must be in field order.
      case 15: {
        static constexpr std::string_view kNames[] = {"HostMsg::FileOpen::id", "HostMsg::FileOpen::name",
                                                      "HostMsg::FileOpen::size"};
        M::FileOpen x;
        PROTO_CHECK(decode_transfer(rec, x, kNames));
        m.v = std::move(x);
        break;
      }
      case 16: {
        static constexpr std::string_view kNames[] = {"HostMsg::FileData::id", "HostMsg::FileData::data"};
        M::FileData x;
        PROTO_CHECK(decode_transfer(rec, x, kNames));
        m.v = std::move(x);
        break;
      }
      case 17: {
        static constexpr std::string_view kNames[] = {"HostMsg::FileClose::id"};
        M::FileClose x;
        PROTO_CHECK(decode_transfer(rec, x, kNames));
        m.v = x;
        break;
      }
    }
    // Closes the record for every case above. Extra elements at the end are tolerated, so a peer
    // may append fields: 82 07 83 01 F6 00 still decodes as a plain Cursor.
    PROTO_CHECK(rec.finish());
    return m;
  });
}

// Separates three outcomes: a message, an empty optional for one to ignore, and an error. The
// caller must test both layers before using the value.
DecodeResult<std::optional<HostMsg>> read_host_body(ByteView body, LaneKind lane) {
  auto m = decode_host_msg(body);
  if (!m) {
    // Only an unknown message index counts as newer; other decoding failures are passed on. The
    // skip happens before the lane check, since the lane of an unknown variant can't be told.
    if (is_newer_variant(body, m.error())) {
      TLOG_DEBUG("tessary_link::transport", "skipping a message from a newer peer",
                 log::field("variant", m.error().variant));
      return std::optional<HostMsg>{};
    }
    return std::unexpected(std::move(m.error()));
  }
  // The lane follows from the decoded variant, so this check can't come earlier. A malformed body
  // on the wrong lane reports its decoding error instead.
  if (m->lane() != lane) return message_error(0, kWrongLane);
  return std::optional<HostMsg>{std::move(*m)};
}

std::string debug_string(const HostMsg& m) {
  using M = HostMsg;
  auto opt_text = [](const std::optional<std::string>& s) {
    return s ? "Some(" + quote_text(*s) + ")" : std::string("None");
  };
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, M::Hello>) {
          return fmt::format("Hello({})", debug_string(x.hello));
        } else if constexpr (std::is_same_v<T, M::AwaitingApproval>) {
          return "AwaitingApproval";
        } else if constexpr (std::is_same_v<T, M::Displays>) {
          std::string list;
          // The separator goes in front of each entry except the first, so an empty list prints as
          // [].
          for (const auto& d : x.displays) list += (list.empty() ? "" : ", ") + debug_string(d);
          return fmt::format("Displays {{ displays: [{}], current: {} }}", list, x.current);
        } else if constexpr (std::is_same_v<T, M::Notice>) {
          return fmt::format("Notice({})", x.notice ? "Some(" + debug_string(*x.notice) + ")" : std::string("None"));
        } else if constexpr (std::is_same_v<T, M::Encoder>) {
          return fmt::format("Encoder(EncoderInfo {{ codec: {}, name: {}, hardware: {}, width: {}, height: {} }})",
                             debug_string(x.info.codec), quote_text(x.info.name), x.info.hardware, x.info.width,
                             x.info.height);
        } else if constexpr (std::is_same_v<T, M::Cursor>) {
          // The names are listed by raw value, so 0 prints as Hidden; keep them in the order of
          // the enumerators.
          return fmt::format("Cursor {{ visibility: {}, reference: {} }}",
                             open_enum_debug(x.visibility.value, {"Hidden", "Shown", "ShownUncaptured"}),
                             x.reference ? fmt::format("Some(CursorRef {{ slot: {}, generation: {} }})",
                                                       x.reference->slot, x.reference->generation)
                                         : std::string("None"));
        } else if constexpr (std::is_same_v<T, M::Clipboard>) {
          return fmt::format("Clipboard {{ text: {} }}", byte_count(x.text.size()));
        } else if constexpr (std::is_same_v<T, M::Bye>) {
          return fmt::format("Bye({})", open_enum_debug(x.reason.value, {"Kicked", "CodeChanged", "Declined",
                                                                         "Unanswered", "TooManyRequests"}));
        } else if constexpr (std::is_same_v<T, M::CursorImage>) {
          return fmt::format("CursorImage {{ slot: {}, generation: {}, width: {}, height: {}, rgba: {} }}",
                             x.reference.slot, x.reference.generation, x.image.width, x.image.height,
                             byte_count(x.image.rgba.size()));
        } else if constexpr (std::is_same_v<T, M::Direct>) {
          return fmt::format("Direct({})", debug_string(x.offer));
        } else if constexpr (std::is_same_v<T, M::Mic>) {
          return fmt::format("Mic {{ state: {}, detail: {} }}",
                             open_enum_debug(x.state.value, {"Unsupported", "NoDevice", "Ready", "Busy", "Failed"}),
                             opt_text(x.detail));
        } else if constexpr (std::is_same_v<T, M::FileResult>) {
          return fmt::format("FileResult {{ id: {}, state: {}, path: {}, detail: {} }}", x.id,
                             open_enum_debug(x.state.value, {"Saved", "Failed", "Cancelled"}), opt_text(x.path),
                             opt_text(x.detail));
        } else if constexpr (std::is_same_v<T, M::DirList>) {
          // Prints only the number of entries and places, which keeps a long directory from
          // filling the output.
          return fmt::format("DirList {{ path: {}, entries: {}, places: {}, truncated: {} }}", quote_text(x.listing.path),
                             x.listing.entries.size(), x.listing.places.size(), x.listing.truncated);
        } else if constexpr (std::is_same_v<T, M::FileOpen>) {
          return fmt::format("FileOpen {{ id: {}, name: {}, size: {} }}", x.id, quote_text(x.name), x.size);
        } else if constexpr (std::is_same_v<T, M::FileData>) {
          return fmt::format("FileData {{ id: {}, data: {} }}", x.id, byte_count(x.data.size()));
        } else {
          return fmt::format("FileClose {{ id: {} }}", x.id);
        }
      },
      m.v);
}

}  // namespace tessary::proto
