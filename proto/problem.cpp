/*
 * Turns Problem and ServerState values into log text and JSON, and reads them back from JSON. The
 * table kKinds gives each kind its JSON name and text, and fields_of says which fields it carries;
 * the writers, readers, comparison and text formatting all branch on that answer. Readers accept
 * an object with named entries or an array with the tag first and the fields after it. They return
 * the first error they meet as a JsonError, and a server state's reason goes through the same
 * reader as a standalone problem.
 */
#include "proto/problem_json.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tessary::proto {
namespace {

// `name` is matched exactly when reading. `text` is a fmt template whose placeholders must agree
// with fields_of: one for Detail, two for Versions. Texts of kinds without fields are returned as
// they stand, so a brace in them would show literally.
struct KindInfo {
  std::string_view name;
  std::string_view text;
};

// Indexed by ProblemKind.
constexpr std::array<KindInfo, kProblemKinds> kKinds = {{
    {"serverUnreachable", "can't connect to the server: {}"},
    {"certMismatch", "the server certificate doesn't match the pinned fingerprint"},
    {"incompatible", "protocol version mismatch (server {}, client {})"},
    {"serverLost", "lost connection to the server: {}"},
    {"loginRequired", "the server requires a technician login"},
    {"badCredentials", "wrong username or password"},
    {"accountBlocked", "this technician account is blocked"},
    {"notConnected", "not connected to the server yet"},
    {"invalidCode", "the control code must be 6 digits"},
    {"codeNotFound", "control code not found, or the host is offline"},
    {"rateLimited", "too many attempts"},
    {"hostBusy", "the host has reached its session limit"},
    {"serverTimeout", "the server didn't answer in time"},
    {"hostOffline", "the host is offline, waiting for it to come back"},
    {"hostKeyChanged", "the host's identity changed (it was reinstalled, or someone is impersonating it)"},
    {"pairingRequired", "the host requires a pairing code"},
    {"pairingFailed", "wrong pairing code"},
    {"pairingUnavailable", "the host doesn't accept pairing right now (too many wrong codes)"},
    {"peerIncompatible", "incompatible end-to-end protocol (host {}, this computer {})"},
    {"hostEnded", "the host ended the session"},
    {"hostUnresponsive", "the host stopped responding"},
    {"kicked", "the user at the host disconnected all controllers"},
    {"codeChanged", "the user at the host changed the control code"},
    {"declined", "the user at the host declined the connection"},
    {"unanswered", "the user at the host didn't answer the connection request"},
    {"sessionEnded", "session ended"},
    {"noSession", "no such session"},
    {"noClipboardText", "no text on the local clipboard"},
    {"failed", "{}"},
}};

// The shape of a kind's data: nothing, one string, or two 16-bit numbers.
enum class Fields { None, Detail, Versions };

// A kind that isn't listed here counts as having no fields. A new kind with data therefore needs a
// case here, or its fields would be neither written, read nor compared.
Fields fields_of(ProblemKind k) {
  switch (k) {
    case ProblemKind::ServerUnreachable:
    case ProblemKind::ServerLost:
    case ProblemKind::Failed:
      return Fields::Detail;
    case ProblemKind::Incompatible:
    case ProblemKind::PeerIncompatible:
      return Fields::Versions;
    default:
      return Fields::None;
  }
}

// Field names of the two-number kinds, in order.
std::pair<const char*, const char*> version_names(ProblemKind k) {
  // The numbers sit in the same two members for both kinds; only their JSON names differ. Call
  // this for the two Versions kinds only, since any other kind would get the second pair.
  return k == ProblemKind::Incompatible ? std::pair{"server", "client"} : std::pair{"peer", "ours"};
}

// Lists the names in table order, each in backquotes and separated by commas, for the unknown
// variant message.
std::string all_names() {
  std::string s;
  for (const auto& k : kKinds) {
    if (!s.empty()) s += ", ";
    s += '`';
    s += k.name;
    s += '`';
  }
  return s;
}

// Accepts a kind by name or by its position in the table, so "incompatible" and 2 mean the same.
// Reordering the table or the enumeration would change what a number means to readers.
std::expected<ProblemKind, JsonError> read_kind(const JsonValue& v) {
  if (v.type == JsonValue::Type::String) {
    for (int i = 0; i < kProblemKinds; ++i)
      if (kKinds[i].name == v.s) return static_cast<ProblemKind>(i);
    return json_fail(JsonErrorKind::UnknownVariant,
                fmt::format("unknown variant `{}`, expected one of {}", v.s, all_names()));
  }
  // A non-negative integer may come as either type. A negative one skips this branch and is
  // reported as a wrong type, not as an index out of range.
  if (v.type == JsonValue::Type::Uint || (v.type == JsonValue::Type::Int && v.i >= 0)) {
    std::uint64_t n = v.type == JsonValue::Type::Uint ? v.u : static_cast<std::uint64_t>(v.i);
    // The range check must precede the cast, because the result is later used as an index into
    // kKinds. The last valid position is 28.
    if (n < kProblemKinds) return static_cast<ProblemKind>(n);
    return json_fail(JsonErrorKind::InvalidValue,
                fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", n, kProblemKinds));
  }
  return json_wrong_type(v, "variant identifier");
}

std::expected<std::string, JsonError> read_detail(const JsonValue& v) {
  if (v.type != JsonValue::Type::String)
    return json_wrong_type(v, "a string");
  return v.s;
}

std::expected<std::uint16_t, JsonError> read_u16(const JsonValue& v) {
  if (v.type == JsonValue::Type::Uint || v.type == JsonValue::Type::Int) {
    // The sign is noted before the conversion to unsigned, which would turn -1 into
    // 18446744073709551615. That lets the message quote the number as it was given.
    bool neg = v.type == JsonValue::Type::Int && v.i < 0;
    std::uint64_t n = v.type == JsonValue::Type::Uint ? v.u : static_cast<std::uint64_t>(v.i);
    if (neg || n > 65535)
      return json_fail(JsonErrorKind::InvalidValue,
                  fmt::format("invalid value: integer `{}`, expected u16",
                              neg ? fmt::to_string(v.i) : fmt::to_string(n)));
    return static_cast<std::uint16_t>(n);
  }
  return json_wrong_type(v, "u16");
}

// Builds the kind's value from its fields given in order (array form) or by name (object form).
std::expected<Problem, JsonError> build(ProblemKind k, const JsonValue* f1, const JsonValue* f2) {
  // The caller must pass as many non-null pointers as field_count gives, since they are
  // dereferenced without a check. Kinds without fields ignore both.
  switch (fields_of(k)) {
    case Fields::None:
      return Problem::of(k);
    case Fields::Detail: {
      auto d = read_detail(*f1);
      if (!d) return std::unexpected(d.error());
      if (k == ProblemKind::ServerUnreachable) return Problem::server_unreachable(std::move(*d));
      if (k == ProblemKind::ServerLost) return Problem::server_lost(std::move(*d));
      return Problem::failed(std::move(*d));
    }
    case Fields::Versions: {
      // The fields are read in order, so if both are bad the error is about the first.
      auto a = read_u16(*f1);
      if (!a) return std::unexpected(a.error());
      auto b = read_u16(*f2);
      if (!b) return std::unexpected(b.error());
      return k == ProblemKind::Incompatible ? Problem::incompatible(*a, *b) : Problem::peer_incompatible(*a, *b);
    }
  }
  return Problem::of(k);
}

// Counts the fields without the tag; the array form is one element longer.
std::size_t field_count(ProblemKind k) {
  switch (fields_of(k)) {
    case Fields::None: return 0;
    case Fields::Detail: return 1;
    case Fields::Versions: return 2;
  }
  return 0;
}

// Finds the one entry named `name`; a repeat fails, absence gives nullptr.
std::expected<const JsonValue*, JsonError> unique_entry(const JsonObject& o, std::string_view name) {
  // The result has two levels: an error for a repeat, otherwise a pointer that may be null.
  // Callers test both before using it. The pointer refers into `o` and is valid only as long as
  // that object is.
  const JsonValue* found = nullptr;
  for (const auto& [key, value] : o) {
    if (key != name) continue;
    // The loop runs on after a match, as only a full pass can show that the name isn't repeated.
    if (found) return json_fail(JsonErrorKind::DuplicateField, fmt::format("duplicate field `{}`", name));
    found = &value;
  }
  return found;
}

std::unexpected<JsonError> missing(std::string_view name) {
  return json_fail(JsonErrorKind::MissingField, fmt::format("missing field `{}`", name));
}

}  // namespace

// There is no bounds check, so `k` must be one of the named kinds. The view refers to the static
// table and stays valid.
std::string_view problem_kind_name(ProblemKind k) { return kKinds[static_cast<int>(k)].name; }

std::string Problem::to_string() const {
  std::string_view t = kKinds[static_cast<int>(kind_)].text;
  switch (fields_of(kind_)) {
    case Fields::None: return std::string(t);
    // The template is picked at run time, so the compiler can't check it against its arguments,
    // and fmt throws if a placeholder has none. Braces inside the detail are harmless, because it
    // is an argument and not part of the template.
    case Fields::Detail: return fmt::format(fmt::runtime(t), detail_);
    case Fields::Versions: return fmt::format(fmt::runtime(t), a_, b_);
  }
  return std::string(t);
}

bool problem_eq(const Problem& a, const Problem& b) {
  if (a.kind() != b.kind()) return false;
  switch (fields_of(a.kind())) {
    case Fields::None: return true;
    case Fields::Detail: return a.detail() == b.detail();
    // These accessors return the same two members as peer() and ours(), so the line serves both
    // Versions kinds.
    case Fields::Versions: return a.server() == b.server() && a.client() == b.client();
  }
  return true;
}

// The reason counts only when both states are Disconnected; in the other states it is ignored even
// if set. Two Disconnected states are equal only if both have a reason and the reasons match.
bool operator==(const ServerState& a, const ServerState& b) {
  if (a.state != b.state) return false;
  if (a.state != ServerState::State::Disconnected) return true;
  return a.reason && b.reason && problem_eq(*a.reason, *b.reason);
}

// ordered_json keeps insertion order, so "kind" comes first and the fields added later follow it.
nlohmann::ordered_json problem_value_kind(ProblemKind k) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["kind"] = std::string(problem_kind_name(k));
  return o;
}

nlohmann::ordered_json problem_to_value(const Problem& p) {
  nlohmann::ordered_json o = problem_value_kind(p.kind());
  switch (fields_of(p.kind())) {
    case Fields::None: break;
    case Fields::Detail: o["detail"] = p.detail(); break;
    case Fields::Versions: {
      auto [n1, n2] = version_names(p.kind());
      // For PeerIncompatible the same accessors supply the values of "peer" and "ours".
      o[n1] = p.server();
      o[n2] = p.client();
      break;
    }
  }
  return o;
}

std::string write_problem_json(const Problem& p) {
  // Invalid UTF-8 in a detail must not make the writer throw: it becomes U+FFFD.
  return problem_to_value(p).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Reads either form: {"kind":"incompatible","server":9,"client":8} and ["incompatible",9,8] give
// the same problem, and so does [2,9,8].
std::expected<Problem, JsonError> read_problem(const JsonValue& v) {
  if (v.type == JsonValue::Type::Array) {
    if (v.array.empty()) return json_fail(JsonErrorKind::InvalidLength, "invalid length 0, expected a problem");
    auto k = read_kind(v.array[0]);
    if (!k) return std::unexpected(k.error());
    std::size_t n = field_count(*k);
    // The array length must match exactly: 3 for a Versions kind, 2 for a Detail kind, 1 for the
    // rest. This check also makes the element addresses below valid.
    if (v.array.size() != n + 1)
      return json_fail(JsonErrorKind::InvalidLength,
                  fmt::format("invalid length {}, expected {} elements", v.array.size(), n + 1));
    return build(*k, n > 0 ? &v.array[1] : nullptr, n > 1 ? &v.array[2] : nullptr);
  }
  if (v.type != JsonValue::Type::Object)
    return json_wrong_type(v, "a problem");
  auto kind_entry = unique_entry(v.object, "kind");
  if (!kind_entry) return std::unexpected(kind_entry.error());
  if (!*kind_entry) return missing("kind");
  auto k = read_kind(**kind_entry);
  if (!k) return std::unexpected(k.error());
  switch (fields_of(*k)) {
    case Fields::None:
      // The object form ignores entries it doesn't look up, so {"kind":"kicked","x":1} is
      // accepted, while an extra array element is an error.
      return Problem::of(*k);
    case Fields::Detail: {
      auto d = unique_entry(v.object, "detail");
      if (!d) return std::unexpected(d.error());
      if (!*d) return missing("detail");
      return build(*k, *d, nullptr);
    }
    case Fields::Versions: {
      auto [n1, n2] = version_names(*k);
      auto a = unique_entry(v.object, n1);
      if (!a) return std::unexpected(a.error());
      auto b = unique_entry(v.object, n2);
      if (!b) return std::unexpected(b.error());
      // Both names are searched before absence is reported, so a repeated second field is reported
      // ahead of a missing first one.
      if (!*a) return missing(n1);
      if (!*b) return missing(n2);
      return build(*k, *a, *b);
    }
  }
  return Problem::of(*k);
}

// Syntax errors from the parser and errors about the content come back through the same error
// type.
std::expected<Problem, JsonError> read_problem_json(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return std::unexpected(v.error());
  return read_problem(*v);
}

nlohmann::ordered_json server_state_to_value(const ServerState& s) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  switch (s.state) {
    case ServerState::State::Connecting: o["state"] = "connecting"; break;
    case ServerState::State::Connected: o["state"] = "connected"; break;
    case ServerState::State::Disconnected:
      o["state"] = "disconnected";
      // The reader demands a reason for this state, so a missing one is written as a `failed`
      // problem with an empty detail. The output can then be read back.
      o["reason"] = s.reason ? problem_to_value(*s.reason) : problem_to_value(Problem::failed(""));
      break;
  }
  return o;
}

std::string write_server_state_json(const ServerState& s) {
  return server_state_to_value(s).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Follows the same two forms as read_problem: {"state":"connected"} or ["connected"], and for a
// lost connection ["disconnected",["hostEnded"]], where the reason may itself take either form.
std::expected<ServerState, JsonError> read_server_state(const JsonValue& v) {
  // The position in this list is cast straight to State, so the order must follow that
  // enumeration.
  static constexpr std::string_view names[] = {"connecting", "connected", "disconnected"};
  auto state_of = [&](const JsonValue& t) -> std::expected<ServerState::State, JsonError> {
    if (t.type == JsonValue::Type::String) {
      for (int i = 0; i < 3; ++i)
        if (names[i] == t.s) return static_cast<ServerState::State>(i);
      return json_fail(JsonErrorKind::UnknownVariant,
                  fmt::format("unknown variant `{}`, expected one of `connecting`, `connected`, `disconnected`", t.s));
    }
    if (t.type == JsonValue::Type::Uint || (t.type == JsonValue::Type::Int && t.i >= 0)) {
      std::uint64_t n = t.type == JsonValue::Type::Uint ? t.u : static_cast<std::uint64_t>(t.i);
      if (n < 3) return static_cast<ServerState::State>(n);
      return json_fail(JsonErrorKind::InvalidValue,
                  fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 3", n));
    }
    return json_wrong_type(t, "variant identifier");
  };
  // `reason` may be null unless the state is Disconnected; it is dereferenced only then.
  auto finish = [&](ServerState::State st, const JsonValue* reason) -> std::expected<ServerState, JsonError> {
    if (st != ServerState::State::Disconnected) return ServerState{st, std::nullopt};
    auto p = read_problem(*reason);
    if (!p) return std::unexpected(p.error());
    return ServerState::disconnected(std::move(*p));
  };
  if (v.type == JsonValue::Type::Array) {
    if (v.array.empty()) return json_fail(JsonErrorKind::InvalidLength, "invalid length 0, expected a server state");
    auto st = state_of(v.array[0]);
    if (!st) return std::unexpected(st.error());
    // Only Disconnected takes a second element, so ["connected",1] fails on its length.
    std::size_t want = *st == ServerState::State::Disconnected ? 2 : 1;
    if (v.array.size() != want)
      return json_fail(JsonErrorKind::InvalidLength,
                  fmt::format("invalid length {}, expected {} elements", v.array.size(), want));
    return finish(*st, want == 2 ? &v.array[1] : nullptr);
  }
  if (v.type != JsonValue::Type::Object)
    return json_wrong_type(v, "a server state");
  auto tag = unique_entry(v.object, "state");
  if (!tag) return std::unexpected(tag.error());
  if (!*tag) return missing("state");
  auto st = state_of(**tag);
  if (!st) return std::unexpected(st.error());
  // An object's "reason" is not looked at for the other states, so a stray or malformed one there
  // causes no error.
  if (*st != ServerState::State::Disconnected) return ServerState{*st, std::nullopt};
  auto reason = unique_entry(v.object, "reason");
  if (!reason) return std::unexpected(reason.error());
  if (!*reason) return missing("reason");
  return finish(*st, *reason);
}

std::expected<ServerState, JsonError> read_server_state_json(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return std::unexpected(v.error());
  return read_server_state(*v);
}

}  // namespace tessary::proto
