/*
 * Turns requests to the agent and its status into single lines of JSON and back, and cuts a byte
 * stream into such lines. Bytes go into LineSplitter, whose lines are parsed into a JsonValue
 * tree; small typed readers then copy values out of the tree, and the first error ends the read.
 * Objects are accepted by member name and arrays by position, while the writers produce objects
 * alone. The readers keep no state between lines; the splitter holds the unfinished tail.
 */
#include "app/service/pipe_protocol.h"

#include <array>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "proto/problem_json.h"

namespace tessary::app::service {

using proto::JsonError;
using proto::JsonErrorKind;
using proto::JsonValue;
using proto::json_fail;
using proto::json_wrong_type;
using Json = nlohmann::ordered_json;
using Type = JsonValue::Type;

namespace {

// The order is that of the alternatives in ToAgent's variant: to_agent_name indexes this table
// with the variant's index, and the case numbers in request_fields are positions here. "answer",
// for one, is 6. A new request has to take the same place in all three.
constexpr std::array<std::string_view, 8> kRequestNames = {"kickAll",        "newCode",      "setAutostart", "saveDevices",
                                                            "newPairingCode", "forgetPaired", "answer",       "saveControllerKey"};

// With indent -1 the JSON has no line breaks of its own, and a line feed inside a string is
// escaped, so the one appended here is the only one and marks the end of the message.
std::string dump_line(const Json& j) {
  // Outside text (controller names) may carry bytes that aren't UTF-8; they become U+FFFD
  // rather than a failed status line.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + '\n';
}

template <class T>
using Read = std::expected<T, JsonError>;

// The members named in `keys` of an object (a repeated one refused, others skipped), or the
// elements of its array form (at least `min_array`, at most one per key). Absent ones are null.
template <std::size_t N>
Read<std::array<const JsonValue*, N>> fields_of(const JsonValue& v, const std::array<std::string_view, N>& keys,
                                                std::size_t min_array, std::string_view what) {
  // The pointers lead into `v` and hold only as long as it does, so callers copy the values out
  // before the tree goes.
  std::array<const JsonValue*, N> f{};
  if (v.type == Type::Array) {
    // A reader with three keys and a minimum of 2 takes arrays of 2 or 3 elements; with 2, the
    // last pointer stays null like an absent member.
    if (v.array.size() < min_array || v.array.size() > N)
      return json_fail(JsonErrorKind::InvalidLength,
                       fmt::format("invalid length {}, expected {} with {} elements", v.array.size(), what, N));
    for (std::size_t i = 0; i < v.array.size(); ++i) f[i] = &v.array[i];
    return f;
  }
  if (v.type != Type::Object) return json_wrong_type(v, what);
  for (const auto& m : v.object) {
    for (std::size_t i = 0; i < N; ++i) {
      if (m.key != keys[i]) continue;
      // The test is on the pointer, not the value, so a key given first as null and then again is
      // still a duplicate.
      if (f[i]) return json_fail(JsonErrorKind::DuplicateField, fmt::format("duplicate field `{}`", keys[i]));
      f[i] = &m.value;
    }
  }
  return f;
}

std::unexpected<JsonError> missing(std::string_view key) {
  return json_fail(JsonErrorKind::MissingField, fmt::format("missing field `{}`", key));
}

// Accepts a number whether the parser stored it as signed or unsigned. With `max` at UINT32_MAX,
// 4294967296 and -1 are both out of range, while the string "5" is a wrong type.
Read<std::uint64_t> read_uint(const JsonValue& v, std::uint64_t max, std::string_view what) {
  if (v.type == Type::Uint && v.u <= max) return v.u;
  if (v.type == Type::Int && v.i >= 0 && static_cast<std::uint64_t>(v.i) <= max) return static_cast<std::uint64_t>(v.i);
  if (v.type == Type::Uint || v.type == Type::Int)
    return json_fail(JsonErrorKind::InvalidValue, fmt::format("invalid value: integer out of range, expected {}", what));
  return json_wrong_type(v, what);
}

Read<bool> read_bool(const JsonValue& v) {
  if (v.type != Type::Bool) return json_wrong_type(v, "a boolean");
  return v.b;
}

Read<std::string> read_string(const JsonValue& v) {
  if (v.type != Type::String) return json_wrong_type(v, "a string");
  return v.s;
}

// Takes a pointer so that an absent member and an explicit null give the same empty result; any
// other type than a string is still an error.
Read<std::optional<std::string>> read_optional_string(const JsonValue* v) {
  if (!v || v->type == Type::Null) return std::optional<std::string>();
  auto s = read_string(*v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

Read<JsonValue> parse_line(std::string_view line) { return proto::parse_json(line, kPipeJsonDepth); }

// ---- requests

Read<ToAgent> request_fields(std::size_t index, std::span<const JsonValue* const> given, const JsonValue& whole) {
  auto variant = [&](std::string_view name) { return fmt::format("struct variant ToAgent::{}", name); };
  // The four requests without fields return here, before anything else is looked at. In object
  // form their extra members are therefore ignored; for the array form read_to_agent has already
  // refused extra elements.
  switch (index) {
    case 0: return ToAgent{ToAgent::KickAll{}};
    case 1: return ToAgent{ToAgent::NewCode{}};
    case 4: return ToAgent{ToAgent::NewPairingCode{}};
    case 5: return ToAgent{ToAgent::ForgetPaired{}};
    default: break;
  }
  // The fields come from the object's members by name, or from the array's elements after the
  // name; `given` holds the latter.
  auto take = [&]<std::size_t N>(const std::array<std::string_view, N>& keys,
                                 std::string_view name) -> Read<std::array<const JsonValue*, N>> {
    // The array form must match the number of fields exactly. ["answer", 7, true] arrives with two
    // elements in `given`, so session_id is 7 and allow is true.
    if (whole.type == Type::Array) {
      if (given.size() != N)
        return json_fail(JsonErrorKind::InvalidLength,
                         fmt::format("invalid length {}, expected {} with {} elements", given.size(), variant(name), N));
      std::array<const JsonValue*, N> f{};
      for (std::size_t i = 0; i < N; ++i) f[i] = given[i];
      return f;
    }
    // `whole` still holds the "type" member here; fields_of skips it because it isn't among the
    // keys. Only the object form can lack a field, hence the check by name below.
    auto f = fields_of(whole, keys, N, variant(name));
    if (!f) return std::unexpected(f.error());
    for (std::size_t i = 0; i < N; ++i)
      if (!(*f)[i]) return missing(keys[i]);
    return f;
  };
  switch (index) {
    case 2: {
      auto f = take(std::array<std::string_view, 1>{"on"}, "SetAutostart");
      if (!f) return std::unexpected(f.error());
      auto on = read_bool(*(*f)[0]);
      if (!on) return std::unexpected(on.error());
      return ToAgent{ToAgent::SetAutostart{*on}};
    }
    case 3: {
      auto f = take(std::array<std::string_view, 1>{"devices"}, "SaveDevices");
      if (!f) return std::unexpected(f.error());
      auto d = config::read_devices_json(*(*f)[0]);
      if (!d) return std::unexpected(d.error());
      return ToAgent{ToAgent::SaveDevices{std::move(*d)}};
    }
    case 6: {
      auto f = take(std::array<std::string_view, 2>{"session_id", "allow"}, "Answer");
      if (!f) return std::unexpected(f.error());
      auto id = read_uint(*(*f)[0], UINT64_MAX, "u64");
      if (!id) return std::unexpected(id.error());
      auto allow = read_bool(*(*f)[1]);
      if (!allow) return std::unexpected(allow.error());
      return ToAgent{ToAgent::Answer{*id, *allow}};
    }
    // Stands for index 7 alone: request_index gives 0 to 7, the first switch took 0, 1, 4 and 5,
    // and the cases above took 2, 3 and 6. A ninth name without its own case would be read as this
    // one.
    default: {
      auto f = take(std::array<std::string_view, 1>{"key"}, "SaveControllerKey");
      if (!f) return std::unexpected(f.error());
      auto key = read_string(*(*f)[0]);
      if (!key) return std::unexpected(key.error());
      return ToAgent{ToAgent::SaveControllerKey{std::move(*key)}};
    }
  }
}

// Names match exactly, case included. Both forms of a request come through here, so they accept
// the same names.
Read<std::size_t> request_index(const JsonValue& name) {
  if (name.type != Type::String) return json_wrong_type(name, "variant identifier");
  for (std::size_t i = 0; i < kRequestNames.size(); ++i)
    if (name.s == kRequestNames[i]) return i;
  // The name itself stays out of the text: it is the line's bytes.
  return json_fail(JsonErrorKind::UnknownVariant,
                   "unknown variant, expected one of `kickAll`, `newCode`, `setAutostart`, `saveDevices`, "
                   "`newPairingCode`, `forgetPaired`, `answer`, `saveControllerKey`");
}

// ---- status

Read<state::Controller> read_controller(const JsonValue& v) {
  static constexpr std::array<std::string_view, 3> kKeys = {"session_id", "peer", "safety"};
  // The minimum of 2 makes `safety` the optional one: an array may end after the peer, and an
  // object may leave it out. The loop below asks for the first two by name.
  auto f = fields_of(v, kKeys, 2, "struct Controller");
  if (!f) return std::unexpected(f.error());
  for (std::size_t i = 0; i < 2; ++i)
    if (!(*f)[i]) return missing(kKeys[i]);
  state::Controller c;
  auto id = read_uint(*(*f)[0], UINT64_MAX, "u64");
  if (!id) return std::unexpected(id.error());
  c.session_id = *id;
  static constexpr std::array<std::string_view, 2> kPeer = {"name", "ip"};
  auto p = fields_of(*(*f)[1], kPeer, 2, "struct Peer");
  if (!p) return std::unexpected(p.error());
  for (std::size_t i = 0; i < 2; ++i)
    if (!(*p)[i]) return missing(kPeer[i]);
  auto name = read_string(*(*p)[0]);
  if (!name) return std::unexpected(name.error());
  auto ip_text = read_string(*(*p)[1]);
  if (!ip_text) return std::unexpected(ip_text.error());
  auto ip = proto::IpAddr::parse(*ip_text);
  if (!ip) return json_fail(JsonErrorKind::InvalidValue, "invalid value: a string, expected an IP address");
  c.peer = proto::Peer{std::move(*name), *ip};
  auto safety = read_optional_string((*f)[2]);
  if (!safety) return std::unexpected(safety.error());
  // Absent, null and "" all become the empty string. controllers_value writes an empty one as
  // null, so the value survives a trip both ways.
  c.safety = safety->value_or("");
  return c;
}

// One bad entry fails the whole list, and with it the status line, rather than being dropped.
Read<std::vector<state::Controller>> read_controllers(const JsonValue& v) {
  if (v.type != Type::Array) return json_wrong_type(v, "a sequence");
  std::vector<state::Controller> out;
  out.reserve(v.array.size());
  for (const auto& el : v.array) {
    auto c = read_controller(el);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

Read<state::HostStatus> read_host_status(const JsonValue& v) {
  static constexpr std::array<std::string_view, 7> kKeys = {"server",  "code",   "controllers", "pairing",
                                                            "pairing_locked", "paired", "requests"};
  // The first three places are the least an array may have, so [server, null, []] is enough. The
  // later members may be absent, and their fields then keep the values HostStatus starts with.
  auto f = fields_of(v, kKeys, 3, "struct HostStatus");
  if (!f) return std::unexpected(f.error());
  // Bound by position, so these names must stay in the order of kKeys.
  const auto& [server, code, controllers, pairing, locked, paired, requests] = *f;
  if (!server) return missing("server");
  if (!controllers) return missing("controllers");
  state::HostStatus h;
  auto s = proto::read_server_state(*server);
  if (!s) return std::unexpected(s.error());
  h.server = std::move(*s);
  // `code` lies within the array minimum but isn't required: an object without it reads the same
  // as one where it is null.
  if (code && code->type != Type::Null) {
    auto c = read_uint(*code, UINT32_MAX, "u32");
    if (!c) return std::unexpected(c.error());
    h.code = static_cast<std::uint32_t>(*c);
  }
  auto list = read_controllers(*controllers);
  if (!list) return std::unexpected(list.error());
  h.controllers = std::move(*list);
  auto p = read_optional_string(pairing);
  if (!p) return std::unexpected(p.error());
  h.pairing = std::move(*p);
  if (locked) {
    auto b = read_bool(*locked);
    if (!b) return std::unexpected(b.error());
    h.pairing_locked = *b;
  }
  if (paired) {
    auto n = read_uint(*paired, UINT64_MAX, "u64");
    if (!n) return std::unexpected(n.error());
    // A count too big for the field is capped, not refused: 4294967296 becomes 4294967295. The
    // code above, by contrast, fails when it doesn't fit 32 bits.
    h.paired = static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, UINT32_MAX));
  }
  if (requests) {
    auto r = read_controllers(*requests);
    if (!r) return std::unexpected(r.error());
    h.requests = std::move(*r);
  }
  return h;
}

// The members must keep the names that read_controller looks for. The same shape serves both the
// connected controllers and the requests.
Json controllers_value(const std::vector<state::Controller>& list) {
  Json arr = Json::array();
  for (const auto& c : list) {
    Json o = Json::object();
    o["session_id"] = c.session_id;
    Json peer = Json::object();
    peer["name"] = c.peer.name;
    peer["ip"] = c.peer.ip.to_string();
    o["peer"] = std::move(peer);
    o["safety"] = c.safety.empty() ? Json(nullptr) : Json(c.safety);
    arr.push_back(std::move(o));
  }
  return arr;
}

}  // namespace

std::string_view to_agent_name(const ToAgent& r) { return kRequestNames[r.v.index()]; }

std::string write_to_agent(const ToAgent& r) {
  Json j = Json::object();
  // The name comes first in the line because ordered_json keeps members in the order they were
  // added. A request without fields ends up as {"type":"newCode"}.
  j["type"] = to_agent_name(r);
  if (auto* a = std::get_if<ToAgent::SetAutostart>(&r.v)) {
    j["on"] = a->on;
  } else if (auto* d = std::get_if<ToAgent::SaveDevices>(&r.v)) {
    j["devices"] = config::devices_to_json(d->devices);
  } else if (auto* an = std::get_if<ToAgent::Answer>(&r.v)) {
    j["session_id"] = an->session_id;
    j["allow"] = an->allow;
  } else if (auto* k = std::get_if<ToAgent::SaveControllerKey>(&r.v)) {
    j["key"] = k->key;
  }
  return dump_line(j);
}

std::string write_agent_status(const AgentStatus& s) {
  const auto& h = s.host;
  Json host = Json::object();
  host["server"] = proto::server_state_to_value(h.server);
  // Unset values are written as null instead of being left out, so the line has the same members
  // in every state.
  host["code"] = h.code ? Json(*h.code) : Json(nullptr);
  host["controllers"] = controllers_value(h.controllers);
  host["pairing"] = h.pairing ? Json(*h.pairing) : Json(nullptr);
  host["pairing_locked"] = h.pairing_locked;
  host["paired"] = h.paired;
  host["requests"] = controllers_value(h.requests);
  Json j = Json::object();
  j["host"] = std::move(host);
  j["autostart"] = s.autostart;
  return dump_line(j);
}

std::expected<ToAgent, JsonError> read_to_agent(std::string_view line) {
  auto v = parse_line(line);
  if (!v) return std::unexpected(v.error());
  if (v->type == Type::Array) {
    // Has to come before element 0 is read as the request's name.
    if (v->array.empty())
      return json_fail(JsonErrorKind::InvalidLength, "invalid length 0, expected internally tagged enum ToAgent");
    auto index = request_index(v->array[0]);
    if (!index) return std::unexpected(index.error());
    // These pointers lead into `v`, which lives until this function returns; request_fields builds
    // a result that owns its data, so none of them outlives the tree.
    std::vector<const JsonValue*> rest;
    for (std::size_t i = 1; i < v->array.size(); ++i) rest.push_back(&v->array[i]);
    // The positions of the requests without fields, the same four as in request_fields. The length
    // in the error counts the name too: ["kickAll", 1] is reported as 2.
    if (*index == 0 || *index == 1 || *index == 4 || *index == 5) {
      if (!rest.empty())
        return json_fail(JsonErrorKind::InvalidLength,
                         fmt::format("invalid length {}, expected internally tagged enum ToAgent with 1 element",
                                     v->array.size()));
    }
    return request_fields(*index, rest, *v);
  }
  if (v->type != Type::Object) return json_wrong_type(*v, "internally tagged enum ToAgent");
  // The whole object is walked even after a "type" is found, since a second one must be refused;
  // fields_of later passes over that key without checking it.
  const JsonValue* type = nullptr;
  for (const auto& m : v->object) {
    if (m.key != "type") continue;
    if (type) return json_fail(JsonErrorKind::DuplicateField, "duplicate field `type`");
    type = &m.value;
  }
  if (!type) return missing("type");
  auto index = request_index(*type);
  if (!index) return std::unexpected(index.error());
  // The object form has no positional elements, so `given` is empty and the fields are looked up
  // by name in the whole object.
  return request_fields(*index, {}, *v);
}

std::expected<AgentStatus, JsonError> read_agent_status(std::string_view line) {
  auto v = parse_line(line);
  if (!v) return std::unexpected(v.error());
  static constexpr std::array<std::string_view, 2> kKeys = {"host", "autostart"};
  // Both members are required in either form, so unlike the host's later fields, autostart can't
  // be left out.
  auto f = fields_of(*v, kKeys, 2, "struct AgentStatus");
  if (!f) return std::unexpected(f.error());
  for (std::size_t i = 0; i < 2; ++i)
    if (!(*f)[i]) return missing(kKeys[i]);
  AgentStatus s;
  auto h = read_host_status(*(*f)[0]);
  if (!h) return std::unexpected(h.error());
  s.host = std::move(*h);
  auto a = read_bool(*(*f)[1]);
  if (!a) return std::unexpected(a.error());
  s.autostart = *a;
  return s;
}

// Gives one of three results: a line without its ending, an empty optional when more bytes are
// needed, or a fault. Callers repeat it after each append until the optional is empty, because one
// piece can hold several lines.
LineSplitter::Next LineSplitter::next() {
  // The search resumes where the last one ended. After "abc" found no line feed, appending "d" and
  // a line feed starts it at 3, so a long line arriving in small pieces isn't scanned again from
  // its start each time.
  std::size_t lf = buf_.find('\n', scanned_);
  if (lf == std::string::npos) {
    scanned_ = buf_.size();
    // A CR may still stand before the line feed to come.
    if (buf_.size() > kMaxPipeLine + 1) return std::unexpected(Fault::TooLong);
    return std::optional<std::string>();
  }
  std::size_t end = lf;
  // One CR at most is dropped, and it doesn't count towards the limit. A lone CR LF gives an empty
  // line, which is a result and not the same as the empty optional.
  if (end > 0 && buf_[end - 1] == '\r') --end;
  std::string line = buf_.substr(0, end);
  // The line leaves the buffer before it is checked, so a faulty one is already consumed. The
  // erase moves the remaining bytes to the front, so the scan has to begin at 0 again.
  buf_.erase(0, lf + 1);
  scanned_ = 0;
  if (line.size() > kMaxPipeLine) return std::unexpected(Fault::TooLong);
  if (!is_valid_utf8(line)) return std::unexpected(Fault::NotUtf8);
  return std::optional<std::string>(std::move(line));
}

// For the end of the stream: hands out the complete lines first, one per call, then the tail that
// has no line feed, then the empty optional. It is to be called until that comes.
LineSplitter::Next LineSplitter::finish() {
  if (auto n = next(); !n || *n) return n;
  // Without this check a stream that ends in a line feed would give an extra empty line, and
  // repeated calls would never end.
  if (buf_.empty()) return std::optional<std::string>();
  // The tail is taken as it stands: a CR at its end stays and counts towards the limit, since no
  // line feed followed to make it part of a line ending.
  std::string line = std::move(buf_);
  buf_.clear();
  scanned_ = 0;
  if (line.size() > kMaxPipeLine) return std::unexpected(Fault::TooLong);
  if (!is_valid_utf8(line)) return std::unexpected(Fault::NotUtf8);
  return std::optional<std::string>(std::move(line));
}

std::string_view fault_text(LineSplitter::Fault f) {
  // The size in this text is fixed, not worked out from kMaxPipeLine, so a change of the limit has
  // to be made here as well.
  return f == LineSplitter::Fault::TooLong ? "a line longer than 1 MiB" : "a line that isn't UTF-8";
}

}  // namespace tessary::app::service
