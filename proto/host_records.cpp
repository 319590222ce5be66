/*
 * Writes and reads the records carried inside host messages: notices, encoder and cursor data,
 * directory listings, displays and the hello. Each encoder announces an array and writes the
 * fields by position, and the matching decode_into reads them in the same order, so the two must
 * be edited as a pair. The public decode functions for plain records are thin wrappers that go
 * through decode_value. Notices take a path of their own, because a kind that isn't known has to
 * be skipped without failing the message around it.
 */
#include "proto/host_records.h"

namespace tessary::proto {

namespace {

// Makes sure n holds a T and returns a reference to it, keeping the present one if the type
// already matches. The reference is good only until n.v changes to another alternative.
template <class T>
T& reuse(Notice& n) {
  if (auto* p = std::get_if<T>(&n.v)) return *p;
  n.v = T{};
  return std::get<T>(n.v);
}

// decode_x(r) for a record that has a decode_into overload.
template <class T>
DecodeResult<T> decode_value(Reader& r) {
  // Starts from a value-initialised record. If decode_into stops halfway, the partly filled v is
  // dropped and the caller sees only the error.
  T v{};
  PROTO_CHECK(decode_into(r, v));
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Notice

void encode_notice(Writer& w, const Notice& n) {
  // The kind number is the alternative's position in the variant, with no table in between as
  // HostMsg has. Reordering the alternatives therefore changes the wire format, and decode_notice
  // has the same numbers written out. CaptureFailed with "e" becomes 82 02 81 61 65.
  w.array(2);
  w.uint(n.v.index());
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Notice::CaptureFailed> || std::is_same_v<T, Notice::AudioFailed>) {
          w.array(1);
          w.text(x.detail);
        } else if constexpr (std::is_same_v<T, Notice::MissingPermissions>) {
          w.array(2);
          w.boolean(x.screen);
          w.boolean(x.input);
        } else {
          // Kinds without data still write an empty array, so that the pair announced above is
          // complete.
          w.array(0);
        }
      },
      n.v);
}

// Gives an empty optional for null, undefined or an unknown kind, and an error only when a known
// kind is malformed. In the empty cases the item has been consumed, so the caller can go on with
// the next one.
DecodeResult<std::optional<Notice>> decode_notice(Reader& r) {
  if (r.next_is_null_or_undefined()) {
    PROTO_CHECK(r.skip());
    return std::optional<Notice>{};
  }
  Notice n;
  // The callback's unknown-variant error is what marks the item as skippable; kept is then false
  // and nothing of n is used. Other errors leave the function here.
  PROTO_TRY(kept, decode_skippable_item(r, [&](Reader& item) -> DecodeStatus {
    PROTO_TRY(h, item.enum_head());
    switch (h.index) {
      // The four kinds without data skip their payload unread, so 82 00 83 01 02 03 is still
      // NoDisplays.
      case 0: n.v = Notice::NoDisplays{}; return item.skip();
      case 1: n.v = Notice::Wayland{}; return item.skip();
      case 3: n.v = Notice::CaptureRecovered{}; return item.skip();
      case 5: n.v = Notice::AudioRecovered{}; return item.skip();
      default: break;
    }
    // Must come before the payload is opened as a record, since an unknown kind may carry
    // something other than an array, such as the F5 in 82 07 F5.
    if (h.index != 2 && h.index != 4 && h.index != 6) return unknown_variant(h.pos, h.index);
    PROTO_TRY(rec, Positional::open(item));
    if (h.index == 2) {
      PROTO_CHECK(field(rec, "Notice::CaptureFailed::detail", reuse<Notice::CaptureFailed>(n).detail));
    } else if (h.index == 4) {
      PROTO_CHECK(field(rec, "Notice::AudioFailed::detail", reuse<Notice::AudioFailed>(n).detail));
    } else {
      // One reference serves both fields, so they land in the same object. Both are required: a
      // payload with just the first fails on input.
      auto& x = reuse<Notice::MissingPermissions>(n);
      PROTO_CHECK(field(rec, "Notice::MissingPermissions::screen", x.screen));
      PROTO_CHECK(field(rec, "Notice::MissingPermissions::input", x.input));
    }
    return rec.finish();
  }));
  // std::in_place builds a successful result around an empty optional, and the notice is put
  // inside only if it was kept. That keeps "nothing" apart from "failed".
  DecodeResult<std::optional<Notice>> out{std::in_place};
  if (kept) out->emplace(std::move(n));
  return out;
}

// ---------------------------------------------------------------------------------------
// Encoder, cursor and listing records

void encode_encoder_info(Writer& w, const EncoderInfo& e) {
  // The count must equal the number of writes below. Since readers go by position and ignore
  // surplus elements, a new field belongs at the end; inserting one would shift the meaning of
  // those after it.
  w.array(5);
  w.uint(e.codec.value);
  w.text(e.name);
  w.boolean(e.hardware);
  w.uint(e.width);
  w.uint(e.height);
}

void encode_cursor_ref(Writer& w, const CursorRef& c) {
  w.array(2);
  w.uint(c.slot);
  w.uint(c.generation);
}

void encode_cursor_shape(Writer& w, const CursorShape& c) {
  w.array(5);
  w.uint(c.width);
  w.uint(c.height);
  w.uint(c.hot_x);
  w.uint(c.hot_y);
  // The pixels go out as one byte string, not as an array of numbers: four bytes 1 to 4 become 44
  // 01 02 03 04.
  w.bytes(c.rgba);
}

void encode_dir_entry(Writer& w, const DirEntry& e) {
  w.array(5);
  w.text(e.name);
  w.text(e.path);
  w.boolean(e.dir);
  w.uint(e.size);
  w.uint(e.modified);
}

// An empty list is written as 80, never left out, because the fields that follow it in a listing
// depend on its place.
void encode_dir_entries(Writer& w, const std::vector<DirEntry>& list) {
  w.array(list.size());
  for (const auto& e : list) encode_dir_entry(w, e);
}

void encode_dir_listing(Writer& w, const DirListing& d) {
  w.array(6);
  w.text(d.path);
  // A missing parent is written as null (F6). It can't be dropped, since more fields follow and
  // the count is fixed at six; the error below is handled in the same way.
  w.optional_text(d.parent);
  encode_dir_entries(w, d.entries);
  encode_dir_entries(w, d.places);
  w.optional_text(d.error);
  w.boolean(d.truncated);
}

// On failure out keeps the fields read so far, so callers should use it only after success. The
// strings name the field in a missing-value error.
DecodeStatus decode_into(Reader& r, EncoderInfo& out) {
  PROTO_TRY(rec, Positional::open(r));
  // An unknown codec number isn't an error: 7 is stored as Codec(7).
  PROTO_CHECK(field(rec, "EncoderInfo::codec", out.codec));
  PROTO_CHECK(field(rec, "EncoderInfo::name", out.name));
  PROTO_CHECK(field(rec, "EncoderInfo::hardware", out.hardware));
  PROTO_CHECK(field(rec, "EncoderInfo::width", out.width));
  PROTO_CHECK(field(rec, "EncoderInfo::height", out.height));
  return rec.finish();
}

DecodeStatus decode_into(Reader& r, CursorRef& out) {
  PROTO_TRY(rec, Positional::open(r));
  PROTO_CHECK(field(rec, "CursorRef::slot", out.slot));
  PROTO_CHECK(field(rec, "CursorRef::generation", out.generation));
  return rec.finish();
}

DecodeStatus decode_into(Reader& r, CursorShape& out) {
  PROTO_TRY(rec, Positional::open(r));
  PROTO_CHECK(field(rec, "CursorShape::width", out.width));
  PROTO_CHECK(field(rec, "CursorShape::height", out.height));
  PROTO_CHECK(field(rec, "CursorShape::hot_x", out.hot_x));
  PROTO_CHECK(field(rec, "CursorShape::hot_y", out.hot_y));
  // Without this fifth element the shape is rejected, so an absent image is never mistaken for an
  // empty one.
  PROTO_CHECK(field(rec, "CursorShape::rgba", out.rgba));
  return rec.finish();
}

DecodeStatus decode_into(Reader& r, DirEntry& out) {
  PROTO_TRY(rec, Positional::open(r));
  PROTO_CHECK(field(rec, "DirEntry::name", out.name));
  PROTO_CHECK(field(rec, "DirEntry::path", out.path));
  PROTO_CHECK(field(rec, "DirEntry::dir", out.dir));
  PROTO_CHECK(field(rec, "DirEntry::size", out.size));
  PROTO_CHECK(field(rec, "DirEntry::modified", out.modified));
  return rec.finish();
}

DecodeStatus decode_into(Reader& r, DirListing& out) {
  PROTO_TRY(rec, Positional::open(r));
  PROTO_CHECK(field(rec, "DirListing::path", out.path));
  // opt_field turns a null into an empty parent and still uses up its position, so entries is read
  // from the third element.
  PROTO_CHECK(opt_field(rec, out.parent));
  PROTO_CHECK(field(rec, "DirListing::entries", out.entries));
  PROTO_CHECK(field(rec, "DirListing::places", out.places));
  PROTO_CHECK(opt_field(rec, out.error));
  // Required even though the optional error stands before it; a listing that ends after the error
  // fails with a missing DirListing::truncated.
  PROTO_CHECK(field(rec, "DirListing::truncated", out.truncated));
  return rec.finish();
}

DecodeResult<EncoderInfo> decode_encoder_info(Reader& r) { return decode_value<EncoderInfo>(r); }
DecodeResult<CursorRef> decode_cursor_ref(Reader& r) { return decode_value<CursorRef>(r); }
// Uses the decode_into overload for optionals, so the result has two layers: whether decoding
// worked, and whether there is a reference.
DecodeResult<std::optional<CursorRef>> decode_optional_cursor_ref(Reader& r) {
  return decode_value<std::optional<CursorRef>>(r);
}
DecodeResult<CursorShape> decode_cursor_shape(Reader& r) { return decode_value<CursorShape>(r); }
DecodeResult<DirEntry> decode_dir_entry(Reader& r) { return decode_value<DirEntry>(r); }
DecodeResult<std::vector<DirEntry>> decode_dir_entries(Reader& r) { return decode_value<std::vector<DirEntry>>(r); }
DecodeResult<DirListing> decode_dir_listing(Reader& r) { return decode_value<DirListing>(r); }

// ---------------------------------------------------------------------------------------
// HostHello and DisplayInfo

std::string_view host_platform_name(HostPlatform p) {
  // Must stay in the order of the platform values: 0 is "windows" and 3 is "android". The known()
  // test below keeps a newer platform's number from indexing past the end.
  static constexpr std::string_view kNames[] = {"windows", "mac", "linux", "android"};
  return p.known() ? kNames[p.value] : std::string_view{};
}

void encode_display_info(Writer& w, const DisplayInfo& d) {
  w.array(7);
  w.uint(d.index);
  w.text(d.name);
  // Positions are written as signed numbers, because a display can lie left of or above the
  // origin, for example at x = -1920.
  w.sint(d.x);
  w.sint(d.y);
  w.uint(d.width);
  w.uint(d.height);
  w.boolean(d.primary);
}

void encode_display_list(Writer& w, const std::vector<DisplayInfo>& list) {
  w.array(list.size());
  for (const auto& d : list) encode_display_info(w, d);
}

void encode_host_hello(Writer& w, const HostHello& h) {
  w.array(9);
  w.text(h.hostname);
  w.text(h.os);
  w.text(h.version);
  encode_display_list(w, h.displays);
  w.uint(h.current_display);
  w.array(h.codecs.size());
  // Writes the raw number whether or not it has a name here, so a hello with unknown codecs,
  // platform or actions is passed on unchanged.
  for (auto c : h.codecs) w.uint(c.value);
  w.uint(h.platform.value);
  w.boolean(h.touch);
  w.array(h.actions.size());
  for (auto a : h.actions) w.uint(a.value);
}

// A number that doesn't fit its field is an error and isn't cut down; an index of 256, for
// example, overflows.
DecodeStatus decode_into(Reader& r, DisplayInfo& out) {
  PROTO_TRY(rec, Positional::open(r));
  PROTO_CHECK(field(rec, "DisplayInfo::index", out.index));
  PROTO_CHECK(field(rec, "DisplayInfo::name", out.name));
  PROTO_CHECK(field(rec, "DisplayInfo::x", out.x));
  PROTO_CHECK(field(rec, "DisplayInfo::y", out.y));
  PROTO_CHECK(field(rec, "DisplayInfo::width", out.width));
  PROTO_CHECK(field(rec, "DisplayInfo::height", out.height));
  PROTO_CHECK(field(rec, "DisplayInfo::primary", out.primary));
  return rec.finish();
}

// All nine fields are required, so a hello with eight elements fails on HostHello::actions, while
// a tenth element is ignored.
DecodeStatus decode_into(Reader& r, HostHello& out) {
  PROTO_TRY(rec, Positional::open(r));
  PROTO_CHECK(field(rec, "HostHello::hostname", out.hostname));
  PROTO_CHECK(field(rec, "HostHello::os", out.os));
  PROTO_CHECK(field(rec, "HostHello::version", out.version));
  // Nested lists are decoded whole within this one field, and an error in a single display fails
  // the entire hello.
  PROTO_CHECK(field(rec, "HostHello::displays", out.displays));
  PROTO_CHECK(field(rec, "HostHello::current_display", out.current_display));
  PROTO_CHECK(field(rec, "HostHello::codecs", out.codecs));
  PROTO_CHECK(field(rec, "HostHello::platform", out.platform));
  PROTO_CHECK(field(rec, "HostHello::touch", out.touch));
  PROTO_CHECK(field(rec, "HostHello::actions", out.actions));
  return rec.finish();
}

DecodeResult<DisplayInfo> decode_display_info(Reader& r) { return decode_value<DisplayInfo>(r); }
DecodeResult<std::vector<DisplayInfo>> decode_display_list(Reader& r) { return decode_value<std::vector<DisplayInfo>>(r); }
DecodeResult<std::vector<Codec>> decode_codec_list(Reader& r) { return decode_value<std::vector<Codec>>(r); }
DecodeResult<std::vector<SystemAction>> decode_action_list(Reader& r) { return decode_value<std::vector<SystemAction>>(r); }
DecodeResult<HostHello> decode_host_hello(Reader& r) { return decode_value<HostHello>(r); }

// ---------------------------------------------------------------------------------------

std::string debug_string(const Notice& n) {
  // The last branch has no type test and reads screen and input, so a new kind of notice needs a
  // branch before it.
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Notice::NoDisplays>) return "NoDisplays";
        else if constexpr (std::is_same_v<T, Notice::Wayland>) return "Wayland";
        else if constexpr (std::is_same_v<T, Notice::CaptureFailed>)
          return fmt::format("CaptureFailed {{ detail: {} }}", quote_text(x.detail));
        else if constexpr (std::is_same_v<T, Notice::CaptureRecovered>) return "CaptureRecovered";
        else if constexpr (std::is_same_v<T, Notice::AudioFailed>)
          return fmt::format("AudioFailed {{ detail: {} }}", quote_text(x.detail));
        else if constexpr (std::is_same_v<T, Notice::AudioRecovered>) return "AudioRecovered";
        else return fmt::format("MissingPermissions {{ screen: {}, input: {} }}", x.screen, x.input);
      },
      n.v);
}

std::string debug_string(const DisplayInfo& d) {
  return fmt::format("DisplayInfo {{ index: {}, name: {}, x: {}, y: {}, width: {}, height: {}, primary: {} }}", d.index,
                     quote_text(d.name), d.x, d.y, d.width, d.height, d.primary);
}

std::string debug_string(const HostHello& h) {
  std::string displays, codecs, actions;
  for (const auto& d : h.displays) displays += (displays.empty() ? "" : ", ") + debug_string(d);
  for (auto c : h.codecs) codecs += (codecs.empty() ? "" : ", ") + debug_string(c);
  // Actions are printed as bare numbers, unlike the codecs, which go through their own
  // debug_string; the action encoded as 0A appears as 10.
  for (auto a : h.actions) actions += fmt::format("{}{}", actions.empty() ? "" : ", ", a.value);
  return fmt::format(
      "HostHello {{ hostname: {}, os: {}, version: {}, displays: [{}], current_display: {}, codecs: [{}], platform: {}, "
      "touch: {}, actions: [{}] }}",
      quote_text(h.hostname), quote_text(h.os), quote_text(h.version), displays, h.current_display, codecs,
      open_enum_debug(h.platform.value, {"Windows", "Mac", "Linux", "Android"}), h.touch, actions);
}

}  // namespace tessary::proto
