/*
 * Defines the value types for what a host tells its peer, and declares the functions that move
 * them to and from the wire. Each record is a plain struct with defaulted equality, so two copies
 * can be compared member by member. Encoders take a Writer and a const record. Decoders take a
 * Reader and either return the record in a DecodeResult or, as decode_into, fill an object the
 * caller already has.
 */
#pragma once
// Records that host messages carry: notices, the encoder in use, cursor images and
// references, directory listings, the host's hello and its screens.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/cbor.h"
#include "proto/input.h"
#include "proto/open_enum.h"
#include "proto/quality.h"

namespace tessary::proto {

// ---------------------------------------------------------------------------------------
// Notice: read as a skippable item (an unknown kind, null or undefined is no notice).

struct Notice {
  struct NoDisplays {
    friend bool operator==(const NoDisplays&, const NoDisplays&) = default;
  };
  struct Wayland {
    friend bool operator==(const Wayland&, const Wayland&) = default;
  };
  struct CaptureFailed {
    std::string detail;
    friend bool operator==(const CaptureFailed&, const CaptureFailed&) = default;
  };
  struct CaptureRecovered {
    friend bool operator==(const CaptureRecovered&, const CaptureRecovered&) = default;
  };
  struct AudioFailed {
    std::string detail;
    friend bool operator==(const AudioFailed&, const AudioFailed&) = default;
  };
  struct AudioRecovered {
    friend bool operator==(const AudioRecovered&, const AudioRecovered&) = default;
  };
  struct MissingPermissions {
    bool screen = false;
    bool input = false;
    friend bool operator==(const MissingPermissions&, const MissingPermissions&) = default;
  };
  // Wire index = alternative index.
  using Variant =
      std::variant<NoDisplays, Wayland, CaptureFailed, CaptureRecovered, AudioFailed, AudioRecovered, MissingPermissions>;
  // Equality compares the alternative first and then its payload: two NoDisplays are equal, two
  // CaptureFailed only when their details match. Insert a new kind at the end of the list above,
  // since one placed earlier shifts the index of those after it.
  Variant v;

  // A default Notice is a real one, NoDisplays. Absence is expressed by an empty optional, as in
  // decode_notice.
  Notice();
  // Lets an alternative convert to a Notice implicitly. Shutting out Notice itself leaves copies
  // and moves to the implicit constructors, and ends the constraint before Variant is tested
  // against a Notice.
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Notice> && std::is_constructible_v<Variant, T &&>)
  Notice(T&& x) : v(std::forward<T>(x)) {}
  friend bool operator==(const Notice&, const Notice&) = default;
};
inline Notice::Notice() : v(NoDisplays{}) {}

void encode_notice(Writer& w, const Notice& n);
// Check two layers: the DecodeResult for a failed read, then the optional for input that held no
// notice.
DecodeResult<std::optional<Notice>> decode_notice(Reader& r);

// ---------------------------------------------------------------------------------------

struct EncoderInfo {
  // Has no initialiser here, so its starting value is up to Codec's own definition.
  Codec codec;
  std::string name;  // "OpenH264" for the software encoder
  bool hardware = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const EncoderInfo&, const EncoderInfo&) = default;
};

// Equality needs both members, so the same slot with another generation is a different reference.
struct CursorRef {
  std::uint8_t slot = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const CursorRef&, const CursorRef&) = default;
};

struct CursorShape {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t hot_x = 0;
  std::uint16_t hot_y = 0;
  // A 32 by 32 image takes 32 * 32 * 4 = 4096 bytes. The struct doesn't tie this size to width and
  // height. Widen before multiplying: both promote to int, which 65535 * 65535 overflows.
  Bytes rgba;  // four bytes per pixel
  friend bool operator==(const CursorShape&, const CursorShape&) = default;
};

struct DirEntry {
  std::string name;
  std::string path;
  bool dir = false;
  std::uint64_t size = 0;      // 0 for directories
  std::uint64_t modified = 0;  // ms since 1970-01-01 UTC, 0 when earlier or unknown
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

struct DirListing {
  std::string path;
  std::optional<std::string> parent;
  std::vector<DirEntry> entries;
  std::vector<DirEntry> places;
  // Absent and present but empty are different values here, as they are for parent, and compare
  // unequal.
  std::optional<std::string> error;
  bool truncated = false;
  friend bool operator==(const DirListing&, const DirListing&) = default;
};

void encode_encoder_info(Writer& w, const EncoderInfo& e);
void encode_cursor_ref(Writer& w, const CursorRef& c);
void encode_cursor_shape(Writer& w, const CursorShape& c);
void encode_dir_entry(Writer& w, const DirEntry& e);
void encode_dir_entries(Writer& w, const std::vector<DirEntry>& list);
void encode_dir_listing(Writer& w, const DirListing& d);

DecodeResult<EncoderInfo> decode_encoder_info(Reader& r);
DecodeResult<CursorRef> decode_cursor_ref(Reader& r);
DecodeResult<std::optional<CursorRef>> decode_optional_cursor_ref(Reader& r);  // null: none
DecodeResult<CursorShape> decode_cursor_shape(Reader& r);
DecodeResult<DirEntry> decode_dir_entry(Reader& r);
DecodeResult<std::vector<DirEntry>> decode_dir_entries(Reader& r);
DecodeResult<DirListing> decode_dir_listing(Reader& r);

// One name overloaded on the type of out, so generic code can read any of these records without
// naming its decoder. Check the status before using out.
DecodeStatus decode_into(Reader& r, EncoderInfo& out);
DecodeStatus decode_into(Reader& r, CursorRef& out);
DecodeStatus decode_into(Reader& r, CursorShape& out);
DecodeStatus decode_into(Reader& r, DirEntry& out);
DecodeStatus decode_into(Reader& r, DirListing& out);

// ---------------------------------------------------------------------------------------
// HostHello and DisplayInfo

struct HostPlatform {
  // Windows is 0 and Android is 3, so the 4 below is the count of named values. A new platform
  // needs that count raised and a name in host_platform_name.
  enum : std::uint32_t { Windows, Mac, Linux, Android };
  PROTO_OPEN_ENUM(HostPlatform, 4)
};
std::string_view host_platform_name(HostPlatform p);  // "windows" ..., empty for Unknown

struct DisplayInfo {
  std::uint8_t index = 0;  // place in the host's list: primary first, then by x, then by y
  std::string name;        // the device name after "\\.\", e.g. DISPLAY1
  // Signed, because a display can lie left of or above the origin: one 1920 wide whose right edge
  // is at 0 starts at -1920.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  // A display that only moved, or only changed its place in the list, compares unequal.
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

struct HostHello {
  std::string hostname;
  std::string os;
  std::string version;
  std::vector<DisplayInfo> displays;
  // The default 0 is out of range while displays is empty, so check the size before using it as a
  // subscript.
  std::uint8_t current_display = 0;
  std::vector<Codec> codecs;
  HostPlatform platform;
  bool touch = false;
  std::vector<SystemAction> actions;
  friend bool operator==(const HostHello&, const HostHello&) = default;
};

void encode_display_info(Writer& w, const DisplayInfo& d);
void encode_display_list(Writer& w, const std::vector<DisplayInfo>& list);
void encode_host_hello(Writer& w, const HostHello& h);
DecodeResult<DisplayInfo> decode_display_info(Reader& r);
DecodeResult<std::vector<DisplayInfo>> decode_display_list(Reader& r);
DecodeResult<std::vector<Codec>> decode_codec_list(Reader& r);
DecodeResult<std::vector<SystemAction>> decode_action_list(Reader& r);
DecodeResult<HostHello> decode_host_hello(Reader& r);
DecodeStatus decode_into(Reader& r, DisplayInfo& out);
DecodeStatus decode_into(Reader& r, HostHello& out);

std::string debug_string(const Notice& n);
std::string debug_string(const HostHello& h);
std::string debug_string(const DisplayInfo& d);

}  // namespace tessary::proto
