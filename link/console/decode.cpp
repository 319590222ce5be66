/*
 * Turns the text of one console message into a typed call or command, or into a failure with a
 * reason and, where one could be read, the request id to answer. The text is parsed once into a
 * value tree; the id is read first, then the same object is offered to the call decoder and, if
 * that refuses it, to the command decoder. Decoders gather pointers into the tree, so it must stay
 * alive while they run. Name tables are tied to enumerations and switch cases by position, so
 * their orders must change together.
 */
#include "link/console/decode.h"

#include <array>
#include <cfloat>
#include <limits>

#include <fmt/format.h>

#include "proto/quality.h"

namespace tessary::link {
namespace {

using proto::JsonObject;
using proto::JsonValue;
using T = JsonValue::Type;

// Members matched by exact name: unknown ones are skipped unread, a repeat refuses the record.
template <std::size_t N>
bool collect(const JsonObject& members, const std::array<std::string_view, N>& names,
             std::array<const JsonValue*, N>& out, std::string_view skip = {}) {
  // Callers pass the array uninitialised. A slot still null afterwards means the member was
  // absent, which differs from a JSON null: that one leaves a pointer to a value of type Null.
  out.fill(nullptr);
  for (const auto& m : members) {
    if (!skip.empty() && m.key == skip) continue;
    for (std::size_t i = 0; i < N; ++i) {
      if (m.key != names[i]) continue;
      if (out[i]) return false;
      out[i] = &m.value;
    }
  }
  return true;
}

// A JSON integer (no fraction or exponent) within [lo, hi].
template <class I>
std::optional<I> read_int(const JsonValue* v) {
  // Taking a null pointer here lets callers pass the slot of a required member without testing it
  // first; absent and mistyped then end the same way.
  if (!v) return std::nullopt;
  constexpr auto lo = std::numeric_limits<I>::min();
  constexpr auto hi = std::numeric_limits<I>::max();
  if (v->type == T::Uint) {
    // For an 8-bit target 255 passes and 256 is refused; nothing is wrapped or clamped.
    if (v->u > static_cast<std::uint64_t>(hi)) return std::nullopt;
    return static_cast<I>(v->u);
  }
  if (v->type == T::Int) {
    if constexpr (std::is_unsigned_v<I>) {
      if (v->i < 0) return std::nullopt;
      if (static_cast<std::uint64_t>(v->i) > hi) return std::nullopt;
    } else {
      if (v->i < static_cast<std::int64_t>(lo) || v->i > static_cast<std::int64_t>(hi)) return std::nullopt;
    }
    return static_cast<I>(v->i);
  }
  return std::nullopt;
}

// Nothing is converted: 0, 1 and "true" are refused like any other value that is not a JSON
// boolean.
std::optional<bool> read_bool(const JsonValue* v) {
  if (!v || v->type != T::Bool) return std::nullopt;
  return v->b;
}

// The text is copied out, so a decoded call can outlive the parsed tree, which is a local of
// decode_console_request.
std::optional<std::string> read_string(const JsonValue* v) {
  if (!v || v->type != T::String) return std::nullopt;
  return v->s;
}

// Missing or null is none; a present value must be a string. The outer optional is the refusal.
std::optional<std::optional<std::string>> read_opt_string(const JsonValue* v) {
  if (!v || v->type == T::Null) return std::optional<std::string>{};
  if (v->type != T::String) return std::nullopt;
  return std::optional<std::string>{v->s};
}

// A name from `names` or a number: the index of the variant it picks.
template <std::size_t N>
std::optional<std::uint32_t> read_tag(const JsonValue* v, const std::array<std::string_view, N>& names,
                                      std::uint64_t max_number) {
  if (!v) return std::nullopt;
  if (v->type == T::String) {
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == v->s) return static_cast<std::uint32_t>(i);
    // An unknown name is refused even where unknown numbers are accepted.
    return std::nullopt;
  }
  auto n = read_int<std::uint32_t>(v);
  // Callers choose the limit: body_tag allows only positions in its table, while read_open_enum
  // allows the full 32-bit range.
  if (!n || *n > max_number) return std::nullopt;
  return n;
}

// Passes a number without a name on to E instead of refusing it. kButtons names 0 to 4, for
// example, yet 9 still gives a MouseButton.
template <class E, std::size_t N>
std::optional<E> read_open_enum(const JsonValue& v, const std::array<std::string_view, N>& names) {
  auto n = read_tag(&v, names, std::numeric_limits<std::uint32_t>::max());
  if (!n) return std::nullopt;
  return E(*n);
}

// In this table and the next two, the position of a name is the number handed to the enumeration:
// "right" and 1 give the same button. Moving an entry changes what its name means.
constexpr std::array<std::string_view, 5> kButtons = {"left", "right", "middle", "back", "forward"};
constexpr std::array<std::string_view, 4> kPhases = {"down", "move", "up", "cancel"};
constexpr std::array<std::string_view, 11> kActions = {
    "back", "home", "recents", "notifications", "quickSettings", "screenshot",
    "lockScreen", "powerMenu", "volumeUp", "volumeDown", "secureAttention"};

// A position here is also the row in kEventMembers and kEventArity and the case in build_event, so
// a new kind needs its entry at the same place in all four.
constexpr std::array<std::string_view, 9> kEventKinds = {"mouseMove", "mouseDelta", "mouseButton", "wheel", "key",
                                                          "text", "releaseAll", "touch", "system"};
// The members of each event kind, in their positional order.
constexpr std::array<std::array<std::string_view, 4>, 9> kEventMembers = {{
    {"x", "y"}, {"dx", "dy"}, {"button", "down"}, {"dx", "dy"}, {"code", "down"}, {"text"}, {}, {"id", "phase", "x", "y"},
    {"action"},
}};
// Says how many of the four name slots of each row are in use. The unused slots are empty strings,
// and loops must stop at this count, or a member with an empty key would match them.
constexpr std::array<std::size_t, 9> kEventArity = {2, 2, 2, 2, 2, 1, 0, 4, 1};

std::optional<proto::InputEvent> build_event(std::uint32_t kind, const std::array<const JsonValue*, 4>& f) {
  using E = proto::InputEvent;
  // After this check the cases may dereference the slots their kind uses: four for touch, none for
  // releaseAll. The kind must be below 9, which both callers ensure through read_tag.
  for (std::size_t i = 0; i < kEventArity[kind]; ++i)
    if (!f[i]) return std::nullopt;
  switch (kind) {
    case 0: {
      auto x = read_f32(*f[0]), y = read_f32(*f[1]);
      if (!x || !y) return std::nullopt;
      return E::MouseMove{*x, *y};
    }
    case 1: {
      auto dx = read_int<std::int32_t>(f[0]), dy = read_int<std::int32_t>(f[1]);
      if (!dx || !dy) return std::nullopt;
      return E::MouseDelta{*dx, *dy};
    }
    case 2: {
      auto b = read_mouse_button(*f[0]);
      auto d = read_bool(f[1]);
      if (!b || !d) return std::nullopt;
      return E::MouseButton{*b, *d};
    }
    case 3: {
      // Wheel steps are 16-bit: 40000 is refused here, though the mouse delta above, read as 32
      // bits, takes it.
      auto dx = read_int<std::int16_t>(f[0]), dy = read_int<std::int16_t>(f[1]);
      if (!dx || !dy) return std::nullopt;
      return E::Wheel{*dx, *dy};
    }
    case 4: {
      auto c = read_string(f[0]);
      auto d = read_bool(f[1]);
      if (!c || !d) return std::nullopt;
      return E::Key{std::move(*c), *d};
    }
    case 5: {
      auto t = read_string(f[0]);
      if (!t) return std::nullopt;
      return E::Text{std::move(*t)};
    }
    case 6: return E::ReleaseAll{};
    case 7: {
      auto id = read_int<std::uint8_t>(f[0]);
      auto p = read_touch_phase(*f[1]);
      auto x = read_f32(*f[2]), y = read_f32(*f[3]);
      if (!id || !p || !x || !y) return std::nullopt;
      return E::Touch{*id, *p, *x, *y};
    }
    case 8: {
      auto a = read_system_action(*f[0]);
      if (!a) return std::nullopt;
      return E::System{*a};
    }
  }
  return std::nullopt;
}

// The position is the case number in decode_console_call.
constexpr std::array<std::string_view, 7> kCalls = {"appInfo", "connect", "ping", "login", "setToken", "account",
                                                     "recording"};
// The position is both the case number in decode_command and the row in its table of members. No
// name here is also a call name, so a command given by name can't be taken for a call.
constexpr std::array<std::string_view, 16> kCommands = {
    "input", "settings", "keyframe", "display", "audio", "mic", "clipboard", "clipboardSync",
    "ack", "disconnect", "fileOpen", "fileClose", "record", "fileCancel", "listDir", "download"};

// The `cmd` member, exactly once.
template <std::size_t N>
std::optional<std::uint32_t> body_tag(const JsonObject& body, const std::array<std::string_view, N>& names) {
  std::array<const JsonValue*, 1> cmd;
  if (!collect(body, std::array<std::string_view, 1>{"cmd"}, cmd) || !cmd[0]) return std::nullopt;
  return read_tag(cmd[0], names, N - 1);
}

std::optional<std::array<std::uint8_t, 16>> read_resume(const JsonValue& v) {
  // Exactly 16 integers from 0 to 255 are required; a shorter or longer array is refused rather
  // than padded or cut.
  if (v.type != T::Array || v.array.size() != 16) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 16; ++i) {
    auto b = read_int<std::uint8_t>(&v.array[i]);
    if (!b) return std::nullopt;
    out[i] = *b;
  }
  return out;
}

std::optional<proto::QualitySettings> read_settings(const JsonValue* v) {
  if (!v) return std::nullopt;
  auto q = proto::read_quality(*v);
  if (!q) return std::nullopt;
  return *q;
}

// The `connect` defaults when no settings are given.
constexpr proto::QualitySettings kConnectQuality{30, 4000, 1080, true, proto::Codec::H264, proto::VideoPriority::Latency};

// Only code and ch are required. Other members may be absent, but one that is present with a wrong
// value refuses the whole call instead of falling back to its default.
std::optional<Call> decode_connect(const JsonObject& body) {
  std::array<const JsonValue*, 8> f;
  if (!collect(body, std::array<std::string_view, 8>{"code", "ch", "clipboard", "resume", "hostKey", "pairing", "settings", "audio"},
               f, "cmd"))
    return std::nullopt;
  Call::Connect c;
  auto code = read_string(f[0]);
  auto ch = read_int<std::uint32_t>(f[1]);
  if (!code || !ch) return std::nullopt;
  c.code = std::move(*code);
  c.ch = *ch;
  // A slot is also set for a JSON null, so null is refused here and for audio, while resume,
  // hostKey and pairing take it as absent.
  if (f[2]) {
    auto b = read_bool(f[2]);
    if (!b) return std::nullopt;
    c.clipboard = *b;
  }
  if (f[3] && f[3]->type != T::Null) {
    auto r = read_resume(*f[3]);
    if (!r) return std::nullopt;
    c.resume = *r;
  }
  auto key = read_opt_string(f[4]);
  auto pairing = read_opt_string(f[5]);
  if (!key || !pairing) return std::nullopt;
  c.host_key = std::move(*key);
  c.pairing = std::move(*pairing);
  // Set first so that absent settings leave these values in place; settings that are given replace
  // them as a whole.
  c.settings = kConnectQuality;
  if (f[6]) {
    auto q = read_settings(f[6]);
    if (!q) return std::nullopt;
    c.settings = *q;
  }
  if (f[7]) {
    auto b = read_bool(f[7]);
    if (!b) return std::nullopt;
    c.audio = *b;
  }
  return Call(std::move(c));
}

// Where a failure found after reading the whole value is reported: its last byte.
std::string position_suffix(std::string_view text) {
  std::size_t end = text.find_last_not_of(" \t\r\n");
  if (end == std::string_view::npos) end = 0;
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return fmt::format(" at line {} column {}", line, end - line_start + 1);
}

// The `id` member's value: null is none.
std::expected<std::optional<std::uint32_t>, std::string> read_id(const JsonValue& v) {
  // The outer result tells whether the id could be read, the inner one whether there is an id. So
  // null succeeds with none, -1 and 4294967296 fail as a value out of range, and 1.5 or "7" fail
  // as a wrong type.
  if (v.type == T::Null) return std::optional<std::uint32_t>{};
  if (v.type == T::Uint || v.type == T::Int) {
    auto n = read_int<std::uint32_t>(&v);
    if (!n) return std::unexpected("invalid value: integer, expected u32");
    return std::optional<std::uint32_t>{*n};
  }
  return std::unexpected(fmt::format("invalid type: {}, expected u32", proto::json_type_name(v)));
}

// The fallback after a failure: only the id, from an object or from an array of one element.
std::optional<std::uint32_t> fallback_id(const JsonValue& v) {
  if (v.type == T::Array) {
    // An array holding just 7 gives the id 7; with a second element there is none. An element that
    // can't be read as an id also gives none, since the failure already has its reason.
    if (v.array.size() != 1) return std::nullopt;
    auto id = read_id(v.array[0]);
    return id ? *id : std::nullopt;
  }
  if (v.type != T::Object) return std::nullopt;
  std::array<const JsonValue*, 1> f;
  if (!collect(v.object, std::array<std::string_view, 1>{"id"}, f) || !f[0]) return std::nullopt;
  auto id = read_id(*f[0]);
  return id ? *id : std::nullopt;
}

}  // namespace

// Integers are taken as well as fractions, so 5 and 5.0 give the same float. A number too large
// for the type, such as 1e39, becomes FLT_MAX and is not refused.
std::optional<float> read_f32(const JsonValue& v) {
  double d;
  switch (v.type) {
    case T::Float: d = v.f; break;
    case T::Int: d = static_cast<double>(v.i); break;
    case T::Uint: d = static_cast<double>(v.u); break;
    default: return std::nullopt;
  }
  // Converting a double beyond the float range is undefined: saturate instead.
  if (d > FLT_MAX) return FLT_MAX;
  if (d < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(d);
}

std::optional<proto::MouseButton> read_mouse_button(const JsonValue& v) {
  return read_open_enum<proto::MouseButton>(v, kButtons);
}
std::optional<proto::TouchPhase> read_touch_phase(const JsonValue& v) {
  return read_open_enum<proto::TouchPhase>(v, kPhases);
}
std::optional<proto::SystemAction> read_system_action(const JsonValue& v) {
  return read_open_enum<proto::SystemAction>(v, kActions);
}

// An event comes as an object or as an array that starts with its kind, and the kind is a name or
// a number. An object with type "mouseMove", x 1 and y 2, the array "mouseMove", 1, 2 and the
// array 0, 1, 2 all give the same event.
std::optional<proto::InputEvent> decode_console_input_event(const JsonValue& v) {
  std::array<const JsonValue*, 4> f{};
  if (v.type == T::Object) {
    std::array<const JsonValue*, 1> type;
    if (!collect(v.object, std::array<std::string_view, 1>{"type"}, type) || !type[0]) return std::nullopt;
    auto kind = read_tag(type[0], kEventKinds, kEventKinds.size() - 1);
    if (!kind) return std::nullopt;
    const auto& names = kEventMembers[*kind];
    // This needs a second pass because the kind decides which members count, and type may stand
    // after them in the object.
    for (const auto& m : v.object) {
      for (std::size_t i = 0; i < kEventArity[*kind]; ++i) {
        if (m.key != names[i]) continue;
        if (f[i]) return std::nullopt;
        f[i] = &m.value;
      }
    }
    return build_event(*kind, f);
  }
  if (v.type == T::Array) {
    if (v.array.empty()) return std::nullopt;
    auto kind = read_tag(&v.array[0], kEventKinds, kEventKinds.size() - 1);
    // The positional form must have the exact length, 3 for mouseMove, whereas the object form
    // skips members it doesn't know.
    if (!kind || v.array.size() != kEventArity[*kind] + 1) return std::nullopt;
    for (std::size_t i = 0; i < kEventArity[*kind]; ++i) f[i] = &v.array[i + 1];
    return build_event(*kind, f);
  }
  return std::nullopt;
}

// An empty result covers both an unknown call and a known one with bad members; the caller tries
// the commands in either case.
std::optional<Call> decode_console_call(const JsonObject& body) {
  auto tag = body_tag(body, kCalls);
  if (!tag) return std::nullopt;
  switch (*tag) {
    case 0: return Call(Call::AppInfo{});
    case 1: return decode_connect(body);
    case 2: return Call(Call::Ping{});
    case 3: {
      std::array<const JsonValue*, 2> f;
      if (!collect(body, std::array<std::string_view, 2>{"user", "password"}, f, "cmd")) return std::nullopt;
      auto user = read_string(f[0]);
      auto password = read_string(f[1]);
      if (!user || !password) return std::nullopt;
      return Call(Call::Login{std::move(*user), std::move(*password)});
    }
    case 4: {
      std::array<const JsonValue*, 1> f;
      if (!collect(body, std::array<std::string_view, 1>{"token"}, f, "cmd")) return std::nullopt;
      // An absent or null token is valid and gives a SetToken that holds none.
      auto token = read_opt_string(f[0]);
      if (!token) return std::nullopt;
      return Call(Call::SetToken{std::move(*token)});
    }
    case 5: return Call(Call::Account{});
    case 6: {
      std::array<const JsonValue*, 1> f;
      if (!collect(body, std::array<std::string_view, 1>{"sid"}, f, "cmd")) return std::nullopt;
      auto sid = read_int<std::uint32_t>(f[0]);
      if (!sid) return std::nullopt;
      return Call(Call::Recording{*sid});
    }
  }
  return std::nullopt;
}

std::optional<Command> decode_command(const JsonObject& body) {
  auto tag = body_tag(body, kCommands);
  if (!tag) return std::nullopt;
  // Every member any command has; a command reads its own and skips the rest, so a member of
  // another command is unknown here even when it is repeated.
  constexpr std::array<std::string_view, 12> names = {"sid",  "events", "settings", "index", "enabled", "text",
                                                      "seq",  "file",   "name",     "size",  "on",      "path"};
  // The enumerators follow the order of names above, because each serves as an index into f and as
  // a bit number in own.
  enum { Sid, Events, Settings, Index, Enabled, Text, Seq, File, Name, Size, On, Path };
  // Sets one bit for each member given: bit(Sid, Index) is 1 + 8 = 9.
  constexpr auto bit = [](auto... i) { return ((1u << i) | ... | 0u); };
  // One row for each entry of kCommands, in the same order. A member left out of its command's row
  // is never stored in f, so the case below would read it as absent even when it was sent.
  constexpr std::array<std::uint32_t, 16> own = {
      bit(Sid, Events), bit(Sid, Settings), bit(Sid),       bit(Sid, Index),           bit(Sid, Enabled),
      bit(Sid, Enabled), bit(Sid, Text),    bit(Sid, Enabled), bit(Sid, Seq),           bit(Sid),
      bit(Sid, File, Name, Size), bit(Sid, File), bit(Sid, On, Name), bit(Sid, File), bit(Sid, Path),
      bit(Sid, File, Path)};
  std::array<const JsonValue*, 12> f;
  f.fill(nullptr);
  for (const auto& m : body) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (m.key != names[i] || !(own[*tag] & (1u << i))) continue;
      if (f[i]) return std::nullopt;
      f[i] = &m.value;
    }
  }
  Command c;
  // Every command must name its session, so this is checked once before the cases.
  auto sid = read_int<std::uint32_t>(f[Sid]);
  if (!sid) return std::nullopt;
  c.sid = *sid;
  auto u32 = [&](int i) { return read_int<std::uint32_t>(f[static_cast<std::size_t>(i)]); };
  auto boolean = [&](int i) { return read_bool(f[static_cast<std::size_t>(i)]); };
  auto text = [&](int i) { return read_string(f[static_cast<std::size_t>(i)]); };
  switch (*tag) {
    case 0: {
      if (!f[Events] || f[Events]->type != T::Array) return std::nullopt;
      Command::Input in;
      in.events.reserve(f[Events]->array.size());
      for (const auto& e : f[Events]->array) {
        auto ev = decode_console_input_event(e);
        // A single bad event refuses the whole batch, so no part of it is delivered.
        if (!ev) return std::nullopt;
        in.events.push_back(std::move(*ev));
      }
      c.v = std::move(in);
      break;
    }
    case 1: {
      auto q = read_settings(f[Settings]);
      if (!q) return std::nullopt;
      c.v = Command::Settings{*q};
      break;
    }
    case 2: c.v = Command::Keyframe{}; break;
    case 3: {
      auto i = read_int<std::uint8_t>(f[Index]);
      if (!i) return std::nullopt;
      c.v = Command::Display{*i};
      break;
    }
    case 4:
    case 5:
    case 7: {
      auto e = boolean(Enabled);
      if (!e) return std::nullopt;
      if (*tag == 4) c.v = Command::Audio{*e};
      else if (*tag == 5) c.v = Command::Mic{*e};
      else c.v = Command::ClipboardSync{*e};
      break;
    }
    case 6: {
      auto t = text(Text);
      if (!t) return std::nullopt;
      c.v = Command::Clipboard{std::move(*t)};
      break;
    }
    case 8: {
      auto s = u32(Seq);
      if (!s) return std::nullopt;
      c.v = Command::Ack{*s};
      break;
    }
    case 9: c.v = Command::Disconnect{}; break;
    case 10: {
      auto file = u32(File);
      auto name = text(Name);
      // The size is read as 64 bits, so files of 4 GiB and more can be announced.
      auto size = read_int<std::uint64_t>(f[Size]);
      if (!file || !name || !size) return std::nullopt;
      c.v = Command::FileOpen{*file, std::move(*name), *size};
      break;
    }
    case 11:
    case 13: {
      auto file = u32(File);
      if (!file) return std::nullopt;
      if (*tag == 11) c.v = Command::FileClose{*file};
      else c.v = Command::FileCancel{*file};
      break;
    }
    case 12: {
      auto on = boolean(On);
      auto name = read_opt_string(f[Name]);
      if (!on || !name) return std::nullopt;
      c.v = Command::Record{*on, std::move(*name)};
      break;
    }
    case 14: {
      auto path = read_opt_string(f[Path]);
      if (!path) return std::nullopt;
      c.v = Command::ListDir{std::move(*path)};
      break;
    }
    case 15: {
      auto file = u32(File);
      auto path = text(Path);
      if (!file || !path) return std::nullopt;
      c.v = Command::Download{*file, std::move(*path)};
      break;
    }
    default: return std::nullopt;
  }
  return c;
}

// A failure carries an id only where one can be relied on: text that doesn't parse, a repeated id
// and an unreadable id give none.
std::expected<Request, ConsoleDecodeFailure> decode_console_request(std::string_view text) {
  auto parsed = proto::parse_json(text, proto::kConsoleJsonDepth, proto::kConsoleJsonValues);
  if (!parsed) return std::unexpected(ConsoleDecodeFailure{proto::json_error_text(parsed.error()), std::nullopt});
  const JsonValue& root = *parsed;
  auto failed = [&](std::string why) {
    return std::unexpected(ConsoleDecodeFailure{why + position_suffix(text), fallback_id(root)});
  };
  if (root.type != T::Object)
    return failed(fmt::format("invalid type: {}, expected struct Request", proto::json_type_name(root)));
  std::optional<std::uint32_t> id;
  bool have_id = false;
  // The id is read before the body so that a request with a bad body can still be answered under
  // it.
  for (const auto& m : root.object) {
    if (m.key != "id") continue;
    // Refused even when both values are equal, and without an id.
    if (have_id) return std::unexpected(ConsoleDecodeFailure{"duplicate field `id`" + position_suffix(text), std::nullopt});
    have_id = true;
    auto read = read_id(m.value);
    // The id itself is unreadable: nothing can be answered.
    if (!read) return std::unexpected(ConsoleDecodeFailure{read.error() + position_suffix(text), std::nullopt});
    id = *read;
  }
  // The body is the same object read in place: no member names `id`, so the decoders skip it
  // as they skip every member they don't know.
  const JsonObject& body = root.object;
  // Calls go first, which matters when cmd is a number: 0 gives appInfo, not input, while 8 is
  // past the last call and gives the command ack.
  if (auto call = decode_console_call(body)) return Request{id, std::move(*call)};
  if (auto cmd = decode_command(body)) return Request{id, std::move(*cmd)};
  // Both decoders refused the body, but the id was read, so it goes along for the error reply.
  return std::unexpected(ConsoleDecodeFailure{std::string(kNoVariant) + position_suffix(text), id});
}

}  // namespace tessary::link
