/*
 * Encodes, decodes and prints the messages exchanged between a client and the relay server, and
 * turns refusal codes into Problems for display. The hello messages are maps with numeric keys,
 * which lets fields be absent or unknown. Later messages are a pair of wire index and field array,
 * so there the order of fields in an encoder must match its decoder. Encoders return a finished
 * frame while decoders take a message body. The debug texts give secrets, passwords and tokens as
 * byte counts.
 */
#include "proto/relay.h"

namespace tessary::proto {

namespace {

// A view without ownership: the secret must outlive it, so pass a named object or member and never
// a temporary.
ByteView view(const Secret16& s) { return {s.data(), s.size()}; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Hello exchange

Bytes encode_client_hello(const ClientHello& h) {
  FrameBuilder f;
  Writer w = f.writer();
  // The count must equal the number of key and value pairs written below. Each field is preceded
  // by its key, and decode_client_hello relies on that key, not on the position.
  w.map(6);
  w.uint(0);
  w.uint(h.min);
  w.uint(1);
  w.uint(h.max);
  w.uint(2);
  w.uint(h.role);
  w.uint(3);
  w.text(h.name);
  w.uint(4);
  w.text(h.os);
  w.uint(5);
  w.uint(h.features);
  return std::move(f).finish();
}

DecodeResult<ClientHello> decode_client_hello(ByteView body) {
  Reader r(body);
  ClientHello h;
  // Records which keys arrived, because a field left at its default looks the same as one sent
  // with that value.
  bool seen[6] = {};
  // The callback returns true once it has read the key's value and false to leave an unknown key's
  // value to for_each_key. Returning before the last lines also keeps such a key from indexing
  // seen beyond its six entries.
  PROTO_CHECK(for_each_key(r, [&](std::uint64_t key) -> DecodeResult<bool> {
    switch (key) {
      case 0: { PROTO_CHECK(decode_into(r, h.min)); break; }
      case 1: { PROTO_CHECK(decode_into(r, h.max)); break; }
      case 2: { PROTO_CHECK(decode_into(r, h.role)); break; }
      case 3: { PROTO_CHECK(decode_into(r, h.name)); break; }
      case 4: { PROTO_CHECK(decode_into(r, h.os)); break; }
      case 5: { PROTO_CHECK(decode_into(r, h.features)); break; }
      default: return false;
    }
    seen[key] = true;
    return true;
  }));
  static constexpr std::string_view kNames[] = {"ClientHello::min", "ClientHello::max", "ClientHello::role",
                                                "ClientHello::name", "ClientHello::os"};
  // Keys 0 to 4 are required, and the lowest absent one is reported. With role and os both
  // missing, for example, the error names field 2, ClientHello::role.
  for (std::uint32_t i = 0; i < 5; ++i)
    if (!seen[i]) return missing(r.pos(), i, kNames[i]);
  // Features are the one optional field here; a hello without them counts as having no feature
  // bits.
  if (!seen[5]) h.features = 0;
  return h;
}

// Min and max are required, while the chosen version and key 3 may be absent. Key 3 comes in two
// forms, a boolean for login_required or an integer of feature bits, and the value's first byte
// decides which member is filled.
DecodeResult<ServerHello> decode_server_hello(ByteView body) {
  Reader r(body);
  ServerHello h;
  bool have_min = false, have_max = false;
  auto res = for_each_key(r, [&](std::uint64_t key) -> DecodeResult<bool> {
    switch (key) {
      case 0: { PROTO_CHECK(decode_into(r, h.min)); have_min = true; return true; }
      case 1: { PROTO_CHECK(decode_into(r, h.max)); have_max = true; return true; }
      case 2: { PROTO_CHECK(decode_into(r, h.chosen)); return true; }
      case 3: {
        // Null is consumed and leaves both login_required and features at their defaults.
        if (r.take_null()) return true;
        PROTO_TRY(b, r.peek());
        // F4 and F5 are CBOR's false and true. peek() leaves the byte in place, so the chosen
        // decode_into still reads the whole value.
        PROTO_CHECK(b == 0xF4 || b == 0xF5 ? decode_into(r, h.login_required) : decode_into(r, h.features));
        return true;
      }
      default: return false;
    }
  });
  // Unlike in decode_client_hello, errors pass through forbid_unknown_variant before they are
  // returned, which is why the result is kept in res instead of being wrapped in PROTO_CHECK.
  if (!res) return std::unexpected(forbid_unknown_variant(std::move(res.error())));
  if (!have_min) return missing(r.pos(), 0, "ServerHello::min");
  if (!have_max) return missing(r.pos(), 1, "ServerHello::max");
  return h;
}

Bytes encode_server_hello(const ServerHello& h) {
  FrameBuilder f;
  Writer w = f.writer();
  // An unset chosen version is left out altogether, not sent as null, so the pair count drops from
  // 4 to 3 with it.
  w.map(h.chosen ? 4 : 3);
  w.uint(0);
  w.uint(h.min);
  w.uint(1);
  w.uint(h.max);
  if (h.chosen) {
    w.uint(2);
    w.uint(*h.chosen);
  }
  w.uint(3);
  // Key 3 can carry one form at a time. When login_required is set, the feature bits are not sent,
  // and a reader of this hello keeps its default for them.
  if (h.login_required)
    w.boolean(true);  // the boolean form some relays send in place of feature bits
  else
    w.uint(h.features);
  return std::move(f).finish();
}

// ---------------------------------------------------------------------------------------
// ClientMsg

DecodeStatus decode_into(Reader& r, SavedCode& out) {
  // A nested record of code and secret, in the same order as encode_client_msg writes it for
  // Register.
  PROTO_TRY(rec, Positional::open(r));
  PROTO_CHECK(field(rec, "SavedCode::code", out.code));
  PROTO_CHECK(field(rec, "SavedCode::secret", out.secret));
  return rec.finish();
}

Bytes encode_client_msg(const ClientMsg& m) {
  FrameBuilder f(64);
  Writer w = f.writer();
  // The outer pair is the wire index and an array of that message's fields. Each branch below
  // writes its own count, which must match the values that follow, in the order decode_client_msg
  // reads them.
  w.array(2);
  w.uint(m.wire_index());
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ClientMsg::Register>) {
          w.array(3);
          // Null holds the place of an absent saved code, so that persistent and rotate stay
          // second and third.
          if (x.saved) {
            w.array(2);
            w.uint(x.saved->code);
            w.bytes(view(x.saved->secret));
          } else {
            w.null();
          }
          w.boolean(x.persistent);
          w.boolean(x.rotate);
        } else if constexpr (std::is_same_v<T, ClientMsg::Connect>) {
          w.array(4);
          w.uint(x.req_id);
          w.uint(x.code);
          // An absent resume secret is also sent as null; leaving it out would move init into its
          // position.
          if (x.resume) w.bytes(view(*x.resume)); else w.null();
          w.bytes(x.init);
        } else if constexpr (std::is_same_v<T, ClientMsg::Rekey>) {
          w.array(1);
          w.bytes(view(x.secret));
        } else if constexpr (std::is_same_v<T, ClientMsg::Login>) {
          w.array(2);
          w.text(x.user);
          w.text(x.password);
        } else if constexpr (std::is_same_v<T, ClientMsg::AccountToken>) {
          w.array(1);
          w.text(x.token);
        } else if constexpr (std::is_same_v<T, ClientMsg::RecordingNotice>) {
          w.array(1);
          w.uint(x.session_id);
        } else {
          // Messages without fields still send an empty array, because the decoder opens one for
          // every index. This last branch takes any type not named above, so a new message with
          // fields needs a branch of its own or it goes out empty.
          w.array(0);  // ReleaseCode, Reserved
        }
      },
      m.v);
  return std::move(f).finish();
}

// The range test and the switch have to be extended together. The switch has no default, so an
// index let through without a case would return a default-constructed message instead of an error.
DecodeResult<ClientMsg> decode_client_msg(ByteView body) {
  return decode_message_body<ClientMsg>(
      body, [](std::int64_t i) { return i >= 1 && i <= 8; },
      [](Reader& r, std::uint32_t index) -> DecodeResult<ClientMsg> {
        // Opened before the switch, so an array is expected here even for ReleaseCode and
        // Reserved, which read nothing from it.
        PROTO_TRY(rec, Positional::open(r));
        ClientMsg m;
        switch (index) {
          case 1: {
            ClientMsg::Register x;
            PROTO_CHECK(field(rec, "ClientMsg::Register::saved", x.saved));
            PROTO_CHECK(field(rec, "ClientMsg::Register::persistent", x.persistent));
            PROTO_CHECK(field(rec, "ClientMsg::Register::rotate", x.rotate));
            m.v = std::move(x);
            break;
          }
          case 2: {
            ClientMsg::Connect x;
            PROTO_CHECK(field(rec, "ClientMsg::Connect::req_id", x.req_id));
            PROTO_CHECK(field(rec, "ClientMsg::Connect::code", x.code));
            // Null is valid here and gives an empty optional, matching what the encoder writes
            // when there is no resume secret.
            PROTO_CHECK(field(rec, "ClientMsg::Connect::resume", x.resume));
            PROTO_CHECK(field(rec, "ClientMsg::Connect::init", x.init));
            m.v = std::move(x);
            break;
          }
          // No fields to read; the shared finish() below closes the array.
          case 3: m.v = ClientMsg::ReleaseCode{}; break;
          case 4: {
            ClientMsg::Rekey x;
            PROTO_CHECK(field(rec, "ClientMsg::Rekey::secret", x.secret));
            m.v = x;
            break;
          }
          case 5: {
            ClientMsg::Login x;
            PROTO_CHECK(field(rec, "ClientMsg::Login::user", x.user));
            PROTO_CHECK(field(rec, "ClientMsg::Login::password", x.password));
            m.v = std::move(x);
            break;
          }
          case 6: {
            ClientMsg::AccountToken x;
            PROTO_CHECK(field(rec, "ClientMsg::AccountToken::token", x.token));
            m.v = std::move(x);
            break;
          }
          case 7: m.v = ClientMsg::Reserved{}; break;
          case 8: {
            ClientMsg::RecordingNotice x;
            PROTO_CHECK(field(rec, "ClientMsg::RecordingNotice::session_id", x.session_id));
            m.v = x;
            break;
          }
        }
        // Closes the field array once for all cases, after the known fields have been read.
        PROTO_CHECK(rec.finish());
        return m;
      });
}

// Meant for people to read, not for decoding. Secrets, passwords, tokens and the init data show
// just their length, while codes and the user name appear in full. Keep to this when adding a
// field. Doubled braces in the formats print as single ones.
std::string debug_string(const ClientMsg& m) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ClientMsg::Register>) {
          std::string saved = x.saved ? fmt::format("Some(SavedCode {{ code: {}, secret: {} }})", x.saved->code,
                                                    byte_count(x.saved->secret.size()))
                                      : "None";
          return fmt::format("Register {{ saved: {}, persistent: {}, rotate: {} }}", saved, x.persistent, x.rotate);
        } else if constexpr (std::is_same_v<T, ClientMsg::Connect>) {
          // The resume length is written out as 16 instead of being taken from size(), so it has
          // to follow any change to that type.
          return fmt::format("Connect {{ req_id: {}, code: {}, resume: {}, init: {} }}", x.req_id, x.code,
                             x.resume ? "Some(" + byte_count(16) + ")" : std::string("None"), byte_count(x.init.size()));
        } else if constexpr (std::is_same_v<T, ClientMsg::ReleaseCode>) {
          return "ReleaseCode";
        } else if constexpr (std::is_same_v<T, ClientMsg::Rekey>) {
          return fmt::format("Rekey {{ secret: {} }}", byte_count(x.secret.size()));
        } else if constexpr (std::is_same_v<T, ClientMsg::Login>) {
          return fmt::format("Login {{ user: {}, password: {} }}", quote_text(x.user), byte_count(x.password.size()));
        } else if constexpr (std::is_same_v<T, ClientMsg::AccountToken>) {
          return fmt::format("AccountToken {{ token: {} }}", byte_count(x.token.size()));
        } else if constexpr (std::is_same_v<T, ClientMsg::Reserved>) {
          return "Reserved";
        } else {
          return fmt::format("RecordingNotice {{ session_id: {} }}", x.session_id);
        }
      },
      m.v);
}

// ---------------------------------------------------------------------------------------
// ServerMsg

std::string debug_string(ConnectRefusal r) {
  // The names are matched to refusal values by position, so they must stay in enumerator order.
  return open_enum_debug(r.value, {"NotFound", "RateLimited", "Busy", "Offline", "Revoked", "LoginRequired"});
}
std::string debug_string(LoginRefusal r) {
  return open_enum_debug(r.value, {"BadCredentials", "Blocked", "InvalidToken", "RateLimited"});
}

// Reads the five fields in the order encode_session_grant writes them. An address variant unknown
// to this decoder fails the whole grant, a case decode_server_msg handles for ConnectResult.
DecodeResult<SessionGrant> decode_session_grant(Reader& r) {
  SessionGrant g;
  PROTO_TRY(rec, Positional::open(r));
  PROTO_CHECK(field(rec, "SessionGrant::session_id", g.session_id));
  PROTO_CHECK(field(rec, "SessionGrant::host_name", g.host_name));
  PROTO_CHECK(field(rec, "SessionGrant::host_os", g.host_os));
  PROTO_CHECK(field(rec, "SessionGrant::resume", g.resume));
  PROTO_CHECK(field(rec, "SessionGrant::observed", g.observed));
  PROTO_CHECK(rec.finish());
  return g;
}

// The matching writer is the inner pair in the Incoming branch of encode_server_msg, so a change
// to Peer has to be made in both places.
DecodeResult<Peer> decode_peer_info(Reader& r) {
  Peer p;
  PROTO_TRY(rec, Positional::open(r));
  PROTO_CHECK(field(rec, "Peer::name", p.name));
  PROTO_CHECK(field(rec, "Peer::ip", p.ip));
  PROTO_CHECK(rec.finish());
  return p;
}

// Works like decode_client_msg with indexes 1 to 6: the range test and the cases must cover the
// same numbers. ConnectResult is the exception among the cases, as it can recover from a grant it
// does not understand.
DecodeResult<ServerMsg> decode_server_msg(ByteView body) {
  return decode_message_body<ServerMsg>(
      body, [](std::int64_t i) { return i >= 1 && i <= 6; },
      [](Reader& r, std::uint32_t index) -> DecodeResult<ServerMsg> {
        PROTO_TRY(rec, Positional::open(r));
        ServerMsg m;
        switch (index) {
          case 1: {
            ServerMsg::Registered x;
            PROTO_CHECK(field(rec, "ServerMsg::Registered::code", x.code));
            PROTO_CHECK(field(rec, "ServerMsg::Registered::secret", x.secret));
            m.v = x;
            break;
          }
          case 2: {
            ServerMsg::ConnectResult x;
            PROTO_CHECK(field(rec, "ServerMsg::ConnectResult::req_id", x.req_id));
            // Asks whether the array has a second element at all. A result that ends after req_id
            // is accepted and leaves both the grant and the error empty.
            PROTO_TRY(has_grant, rec.has());
            if (has_grant) {
              // A grant this version can't read because of a newer variant inside is absent.
              std::size_t start = r.pos();
              // Reads through r rather than field(), so that a failure can be examined here before
              // it ends the whole message.
              auto g = decode_into(r, x.grant);
              if (!g) {
                // Only an unknown variant is forgiven. Truncated or mistyped data inside the grant
                // still fails the message.
                if (g.error().kind != DecodeErrorKind::UnknownVariant) return std::unexpected(std::move(g.error()));
                x.grant.reset();
                // The failed read stopped somewhere inside the grant. Going back to its first byte
                // and skipping it as one item puts the reader on the error that follows. For
                // example, a grant whose observed address has variant 2 comes out empty, yet the
                // third element is still read correctly.
                r.seek(start);
                PROTO_CHECK(r.skip());
              }
              // Needed on both paths, read or skipped, because rec did not see r consume the
              // element. The error comes after it, so it is looked for only when this element was
              // present.
              rec.done();
              PROTO_CHECK(opt_field(rec, x.error));
            }
            m.v = std::move(x);
            break;
          }
          case 3: {
            ServerMsg::Incoming x;
            PROTO_CHECK(field(rec, "ServerMsg::Incoming::session_id", x.session_id));
            // The peer is a nested record with its own array, read by decode_peer_info's rules;
            // observed and init follow it in the outer array.
            PROTO_CHECK(field(rec, "ServerMsg::Incoming::peer", x.peer));
            PROTO_CHECK(field(rec, "ServerMsg::Incoming::observed", x.observed));
            PROTO_CHECK(field(rec, "ServerMsg::Incoming::init", x.init));
            m.v = std::move(x);
            break;
          }
          case 4: {
            ServerMsg::HostOnline x;
            PROTO_CHECK(field(rec, "ServerMsg::HostOnline::code", x.code));
            m.v = x;
            break;
          }
          case 5: {
            ServerMsg::Rekeyed x;
            PROTO_CHECK(field(rec, "ServerMsg::Rekeyed::secret", x.secret));
            m.v = x;
            break;
          }
          case 6: {
            ServerMsg::Account x;
            // The three fields are read as optional and carry no names for a missing-value error,
            // so a shorter array from the server still decodes.
            PROTO_CHECK(opt_field(rec, x.name));
            PROTO_CHECK(opt_field(rec, x.token));
            PROTO_CHECK(opt_field(rec, x.error));
            m.v = std::move(x);
            break;
          }
        }
        PROTO_CHECK(rec.finish());
        return m;
      });
}

static void encode_session_grant(Writer& w, const SessionGrant& g) {
  // Writes the five fields in decode_session_grant's order. The caller handles an absent grant,
  // since null takes the place of this whole array.
  w.array(5);
  w.uint(g.session_id);
  w.text(g.host_name);
  w.text(g.host_os);
  w.bytes(view(g.resume));
  encode_socket_addr(w, g.observed);
}

Bytes encode_server_msg(const ServerMsg& m) {
  FrameBuilder f(64);
  Writer w = f.writer();
  // The same envelope as in encode_client_msg: the wire index, then the array of fields.
  w.array(2);
  w.uint(m.wire_index());
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ServerMsg::Registered>) {
          w.array(2);
          w.uint(x.code);
          w.bytes(view(x.secret));
        } else if constexpr (std::is_same_v<T, ServerMsg::ConnectResult>) {
          // Always three elements, with null for an absent grant or error. The decoder also
          // accepts fewer, but a fixed count keeps the error in third place.
          w.array(3);
          w.uint(x.req_id);
          if (x.grant) encode_session_grant(w, *x.grant); else w.null();
          if (x.error) w.uint(x.error->value); else w.null();
        } else if constexpr (std::is_same_v<T, ServerMsg::Incoming>) {
          w.array(4);
          w.uint(x.session_id);
          // This inner pair is the Peer record and does not count towards the four elements above.
          w.array(2);
          w.text(x.peer.name);
          encode_ip_addr(w, x.peer.ip);
          encode_socket_addr(w, x.observed);
          w.bytes(x.init);
        } else if constexpr (std::is_same_v<T, ServerMsg::HostOnline>) {
          w.array(1);
          w.uint(x.code);
        } else if constexpr (std::is_same_v<T, ServerMsg::Rekeyed>) {
          w.array(1);
          w.bytes(view(x.secret));
        } else {
          // Account is what remains after the named types, so any new message needs its own branch
          // before this one. Absent fields become null and keep their places.
          w.array(3);
          w.optional_text(x.name);
          w.optional_text(x.token);
          if (x.error) w.uint(x.error->value); else w.null();
        }
      },
      m.v);
  return std::move(f).finish();
}

std::string debug_string(const SessionGrant& g) {
  // Shows the resume secret as a byte count and quotes the names received from the other side.
  // ConnectResult's debug text embeds this string.
  return fmt::format("SessionGrant {{ session_id: {}, host_name: {}, host_os: {}, resume: {}, observed: {} }}",
                     g.session_id, quote_text(g.host_name), quote_text(g.host_os), byte_count(g.resume.size()),
                     g.observed.to_string());
}

template <class T, class F>
static std::string opt(const std::optional<T>& o, F&& f) {
  // Calls f only when a value is present. With quote_text as f, for instance, an empty optional
  // prints None and a name prints inside Some( ).
  return o ? "Some(" + f(*o) + ")" : std::string("None");
}

// Follows the same rule as the client version: secrets, init data and the account token are
// reduced to byte counts. The small lambdas pick the right debug_string overload, since an
// overloaded name cannot be passed to opt as it is.
std::string debug_string(const ServerMsg& m) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ServerMsg::Registered>) {
          return fmt::format("Registered {{ code: {}, secret: {} }}", x.code, byte_count(x.secret.size()));
        } else if constexpr (std::is_same_v<T, ServerMsg::ConnectResult>) {
          return fmt::format("ConnectResult {{ req_id: {}, grant: {}, error: {} }}", x.req_id,
                             opt(x.grant, [](const SessionGrant& g) { return debug_string(g); }),
                             opt(x.error, [](ConnectRefusal e) { return debug_string(e); }));
        } else if constexpr (std::is_same_v<T, ServerMsg::Incoming>) {
          return fmt::format("Incoming {{ session_id: {}, peer: Peer {{ name: {}, ip: {} }}, observed: {}, init: {} }}",
                             x.session_id, quote_text(x.peer.name), x.peer.ip.to_string(), x.observed.to_string(),
                             byte_count(x.init.size()));
        } else if constexpr (std::is_same_v<T, ServerMsg::HostOnline>) {
          return fmt::format("HostOnline {{ code: {} }}", x.code);
        } else if constexpr (std::is_same_v<T, ServerMsg::Rekeyed>) {
          return fmt::format("Rekeyed {{ secret: {} }}", byte_count(x.secret.size()));
        } else {
          return fmt::format("Account {{ name: {}, token: {}, error: {} }}",
                             opt(x.name, [](const std::string& s) { return quote_text(s); }),
                             opt(x.token, [](const std::string& s) { return byte_count(s.size()); }),
                             opt(x.error, [](LoginRefusal e) { return debug_string(e); }));
        }
      },
      m.v);
}

Problem connect_refusal_problem(const std::optional<ConnectRefusal>& error) {
  // An absent error is given the largest 32-bit number, which matches no case below. It therefore
  // ends in the default, with the text "the server refused the connection (reason 4294967295)".
  std::uint32_t n = error ? error->value : 4294967295u;
  switch (n) {
    case ConnectRefusal::NotFound: return Problem::of(ProblemKind::CodeNotFound);
    case ConnectRefusal::RateLimited: return Problem::of(ProblemKind::RateLimited);
    case ConnectRefusal::Busy: return Problem::of(ProblemKind::HostBusy);
    case ConnectRefusal::Offline: return Problem::of(ProblemKind::HostOffline);
    case ConnectRefusal::Revoked: return Problem::of(ProblemKind::Kicked);
    case ConnectRefusal::LoginRequired: return Problem::of(ProblemKind::LoginRequired);
    // Numbers unknown to this switch keep their value in the text, so a refusal added later can
    // still be told apart: 6 or 42 appears as the reason.
    default: return Problem::failed(fmt::format("the server refused the connection (reason {})", n));
  }
}

std::optional<Problem> login_refusal_problem(const std::optional<LoginRefusal>& error) {
  // No error gives no Problem here, whereas connect_refusal_problem treats a missing reason as a
  // failure in its own right.
  if (!error) return std::nullopt;
  switch (error->value) {
    case LoginRefusal::BadCredentials: return Problem::of(ProblemKind::BadCredentials);
    case LoginRefusal::Blocked: return Problem::of(ProblemKind::AccountBlocked);
    case LoginRefusal::RateLimited: return Problem::of(ProblemKind::RateLimited);
    default: return Problem::of(ProblemKind::LoginRequired);  // InvalidToken and Unknown
  }
}

}  // namespace tessary::proto
