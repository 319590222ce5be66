/*
 * Turns console messages and session events into JSON text appended to a string the caller owns.
 * Everything goes through one small writer, Out, which holds a reference to that string and a
 * single flag that tells whether the next field needs a comma. A message chooses its tag and
 * fields by visiting its variant; an event message nests the session event, which may nest
 * displays, notices or directory entries in turn. Problems, server states and the app info come as
 * ready JSON and are spliced in as they are. The tagged branches leave their object open, and one
 * close after the visit ends it.
 */
#include "link/console/json_writer.h"

#include <cmath>
#include <type_traits>

#include <fmt/format.h>

#include "base/utf8.h"
#include "proto/problem_json.h"
#include "proto/quality.h"

namespace tessary::link {
namespace {

// Joins several lambdas into one visitor by inheriting from each and exposing all their call
// operators. std::visit then picks the lambda by the alternative's type, so an alternative that no
// lambda accepts fails to compile instead of being dropped from the output.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// One pass over a value: `field` writes the separator, the key and the colon.
class Out {
 public:
  explicit Out(std::string& s) : s_(s) {}

  // Writes no separator of its own: an object is a value, so the comma before it has already come
  // from `field` or from the loop in `array`. Setting the flag keeps a comma away from the first
  // key.
  void open() {
    s_ += '{';
    first_ = true;
  }
  // After a nested object ends, the enclosing one already holds at least the field it was the
  // value of. Clearing the flag here is what lets one bool serve all depths without a stack, and
  // it also covers an inner object that had no fields.
  void close() {
    s_ += '}';
    first_ = false;
  }
  // Returns the writer so that the value can be chained on. Exactly one value must follow each
  // call; nothing checks this, and a forgotten value would leave a bare key in the text.
  Out& field(std::string_view key) {
    if (!first_) s_ += ',';
    first_ = false;
    str(key);
    s_ += ':';
    return *this;
  }
  // A tagged object starts with its tag.
  void open_tagged(std::string_view tag, std::string_view name) {
    // The object stays open for further fields, so each caller owes a `close`. With "type" and
    // "hello" the text so far is {"type":"hello" and the next field begins with a comma.
    open();
    field(tag).str(name);
  }

  void null() { s_ += "null"; }
  void boolean(bool b) { s_ += b ? "true" : "false"; }
  template <class I>
    requires std::is_integral_v<I>
  void num(I n) {
    // Digits go straight to the end of the output, with no temporary string in between.
    fmt::format_to(std::back_inserter(s_), "{}", n);
  }
  // The shortest text that reads back as the same single-precision value, with a fraction part
  // when it has none of its own (2500 -> 2500.0).
  void f32(float f) {
    // JSON has no spelling for infinity or NaN, so the bare words the formatter would give could
    // not be parsed.
    if (!std::isfinite(f)) return null();
    // The search below must look only at the digits just added. Started at 0 it would meet the "e"
    // of an earlier key such as "type" and never add the fraction part. An exponent counts as
    // well: 1e+20 stays as it is, since 1e+20.0 is not a number in JSON.
    std::size_t start = s_.size();
    fmt::format_to(std::back_inserter(s_), "{}", f);
    if (s_.find_first_of(".e", start) == std::string::npos) s_ += ".0";
  }
  void str(std::string_view v) {
    // Bytes that are not UTF-8 would make the whole message invalid, so such text is repaired
    // first. Valid text takes the other path and is escaped directly from the caller's bytes.
    if (!is_valid_utf8(v)) return str_valid(sanitize_utf8(v));
    str_valid(v);
  }
  // `write` gets the contained value and must append exactly one JSON value; it isn't called when
  // the optional is empty, and null takes the value's place.
  template <class T, class F>
  void opt(const std::optional<T>& v, F write) {
    if (v) write(*v);
    else null();
  }
  void opt_str(const std::optional<std::string>& v) {
    opt(v, [this](const std::string& x) { str(x); });
  }
  template <class T, class F>
  void array(const std::vector<T>& items, F write) {
    // The commas between items come from the index and not from `first_`, because an item that is
    // an object changes that flag while it is written. An empty vector gives [].
    s_ += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) s_ += ',';
      write(items[i]);
    }
    s_ += ']';
    first_ = false;
  }
  // A host enumeration: its name, or the bare number of a value this program doesn't know.
  template <class E, class N>
  void open_enum(E e, N name_of) {
    // Going by `known` keeps values from a newer host usable: the reader gets either a string or a
    // number in the same field and has to accept both.
    if (e.known()) str(name_of(e));
    else num(e.value);
  }
  // Neither escapes nor checks its text, so the caller must pass a complete JSON value, or, as
  // `reply_value` does, pieces that add up to one.
  void raw(std::string_view json) {
    s_ += json;
    first_ = false;
  }

 private:
  // Expects valid UTF-8; `str` sees to that. It works byte by byte, which is enough because the
  // bytes of a multibyte character are all 0x80 or above and never look like a quote, a backslash
  // or a control character.
  void str_valid(std::string_view v) {
    s_ += '"';
    for (char c : v) {
      switch (c) {
        case '"': s_ += "\\\""; break;
        case '\\': s_ += "\\\\"; break;
        case '\b': s_ += "\\b"; break;
        case '\f': s_ += "\\f"; break;
        case '\n': s_ += "\\n"; break;
        case '\r': s_ += "\\r"; break;
        case '\t': s_ += "\\t"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) fmt::format_to(std::back_inserter(s_), "\\u{:04x}", c);
          else s_ += c;
      }
    }
    s_ += '"';
  }

  // Only a reference, so the string must outlive the writer. Text already in it is kept.
  std::string& s_;
  // True only between the opening brace and the first key of the innermost object.
  bool first_ = true;
};

void problem(Out& o, const proto::Problem& p) { o.raw(proto::write_problem_json(p)); }

void display(Out& o, const proto::DisplayInfo& d) {
  o.open();
  o.field("index").num(d.index);
  o.field("name").str(d.name);
  o.field("x").num(d.x);
  o.field("y").num(d.y);
  o.field("width").num(d.width);
  o.field("height").num(d.height);
  o.field("primary").boolean(d.primary);
  o.close();
}

void displays(Out& o, const std::vector<proto::DisplayInfo>& list) {
  o.array(list, [&](const proto::DisplayInfo& d) { display(o, d); });
}

void dir_entry(Out& o, const proto::DirEntry& e) {
  o.open();
  o.field("name").str(e.name);
  o.field("path").str(e.path);
  o.field("dir").boolean(e.dir);
  o.field("size").num(e.size);
  o.field("modified").num(e.modified);
  o.close();
}

void notice(Out& o, const proto::Notice& n) {
  // Every branch opens the object, and the `close` after the visit ends it, so a new branch must
  // open one too and must not close it.
  std::visit(Overload{
                 [&](const proto::Notice::NoDisplays&) { o.open_tagged("kind", "noDisplays"); },
                 [&](const proto::Notice::Wayland&) { o.open_tagged("kind", "wayland"); },
                 [&](const proto::Notice::CaptureFailed& f) {
                   o.open_tagged("kind", "captureFailed");
                   o.field("detail").str(f.detail);
                 },
                 [&](const proto::Notice::CaptureRecovered&) { o.open_tagged("kind", "captureRecovered"); },
                 [&](const proto::Notice::AudioFailed& f) {
                   o.open_tagged("kind", "audioFailed");
                   o.field("detail").str(f.detail);
                 },
                 [&](const proto::Notice::AudioRecovered&) { o.open_tagged("kind", "audioRecovered"); },
                 [&](const proto::Notice::MissingPermissions& m) {
                   o.open_tagged("kind", "missingPermissions");
                   o.field("screen").boolean(m.screen);
                   o.field("input").boolean(m.input);
                 },
             },
             n.v);
  o.close();
}

void event(Out& o, const SessionEvent& e) {
  using E = SessionEvent;
  // Same contract as in `notice`: a branch opens the tagged object and adds its fields, and the
  // shared `close` ends it. The nested lists and objects inside a branch are complete before the
  // next field starts.
  std::visit(Overload{
                 [&](const E::Hello& h) {
                   o.open_tagged("type", "hello");
                   o.field("hostname").str(h.hello.hostname);
                   o.field("os").str(h.hello.os);
                   o.field("version").str(h.hello.version);
                   o.field("displays");
                   displays(o, h.hello.displays);
                   o.field("current").num(h.hello.current_display);
                   o.field("codecs");
                   o.array(h.hello.codecs, [&](proto::Codec c) { o.open_enum(c, proto::codec_name); });
                   o.field("platform").open_enum(h.hello.platform, proto::host_platform_name);
                   o.field("touch").boolean(h.hello.touch);
                   o.field("actions");
                   o.array(h.hello.actions, [&](proto::SystemAction a) { o.open_enum(a, proto::system_action_name); });
                   // Taken from the event itself, while the fields above come from the host's
                   // hello inside it; the web interface sees both in one flat object.
                   o.field("files").boolean(h.files);
                 },
                 [&](const E::AwaitingApproval&) { o.open_tagged("type", "awaitingApproval"); },
                 [&](const E::Encoder& en) {
                   o.open_tagged("type", "encoder");
                   o.field("codec").open_enum(en.info.codec, proto::codec_name);
                   o.field("name").str(en.info.name);
                   o.field("hardware").boolean(en.info.hardware);
                   o.field("width").num(en.info.width);
                   o.field("height").num(en.info.height);
                 },
                 [&](const E::Displays& d) {
                   o.open_tagged("type", "displays");
                   o.field("displays");
                   displays(o, d.displays);
                   o.field("current").num(d.current);
                 },
                 [&](const E::Stats& s) {
                   o.open_tagged("type", "stats");
                   // Written as floats even when whole, so 60 frames per second reads 60.0.
                   o.field("fps").f32(s.fps);
                   o.field("kbps").f32(s.kbps);
                   // The lambda is needed because a plain float has to go through `f32`; a
                   // measured value that isn't finite ends up as null, just like a missing one.
                   o.field("rttMs").opt(s.rtt_ms, [&](float f) { o.f32(f); });
                   o.field("width").num(s.width);
                   o.field("height").num(s.height);
                   o.field("frames").num(s.frames);
                   o.field("direct").boolean(s.direct);
                 },
                 [&](const E::Notice& n) {
                   o.open_tagged("type", "notice");
                   o.field("notice");
                   notice(o, n.notice);
                 },
                 [&](const E::Clipboard& c) {
                   o.open_tagged("type", "clipboard");
                   o.field("text").str(c.text);
                 },
                 [&](const E::Mic& m) {
                   o.open_tagged("type", "mic");
                   o.field("state").open_enum(m.state, proto::mic_state_name);
                   o.field("detail").opt_str(m.detail);
                 },
                 [&](const E::Closed& c) {
                   o.open_tagged("type", "closed");
                   o.field("reason");
                   problem(o, c.reason);
                   o.field("retry").boolean(c.retry);
                 },
                 [&](const E::FileProgress& f) {
                   o.open_tagged("type", "fileProgress");
                   o.field("id").num(f.id);
                   o.field("done").num(f.done);
                 },
                 [&](const E::FileIncoming& f) {
                   o.open_tagged("type", "fileIncoming");
                   o.field("id").num(f.id);
                   o.field("name").str(f.name);
                   o.field("size").num(f.size);
                 },
                 [&](const E::FileChunk& f) {
                   o.open_tagged("type", "fileChunk");
                   o.field("id").num(f.id);
                   o.field("data").str(f.data);
                 },
                 [&](const E::FileResult& f) {
                   o.open_tagged("type", "fileResult");
                   o.field("id").num(f.id);
                   o.field("state").open_enum(f.state, proto::file_state_name);
                   o.field("path").opt_str(f.path);
                   o.field("detail").opt_str(f.detail);
                 },
                 [&](const E::DirList& d) {
                   const auto& l = d.listing;
                   o.open_tagged("type", "dirList");
                   // Opens a second object inside the event. It needs its own `close` in this
                   // branch, as the one after the visit ends only the event.
                   o.field("listing").open();
                   o.field("path").str(l.path);
                   o.field("parent").opt_str(l.parent);
                   o.field("entries");
                   o.array(l.entries, [&](const proto::DirEntry& x) { dir_entry(o, x); });
                   o.field("places");
                   o.array(l.places, [&](const proto::DirEntry& x) { dir_entry(o, x); });
                   o.field("error").opt_str(l.error);
                   o.field("truncated").boolean(l.truncated);
                   o.close();
                 },
                 [&](const E::Recording& r) {
                   o.open_tagged("type", "recording");
                   o.field("active").boolean(r.active);
                   o.field("files");
                   o.array(r.files, [&](const std::string& f) { o.str(f); });
                   o.field("error").opt_str(r.error);
                 },
             },
             e.v);
  o.close();
}

// Writes fields only: the caller opens and closes the object. The order differs from the account
// in `reply_value`, which is sorted, so the two can't share this function without changing the
// text of one of them.
void account_fields(Out& o, const AccountState& a) {
  o.field("required").boolean(a.required);
  o.field("name").opt_str(a.name);
  o.field("error").opt(a.error, [&](const proto::Problem& p) { problem(o, p); });
}

// Reply values are objects built as JSON values elsewhere: their keys in ascending byte order.
void reply_value(Out& o, const ReplyValue& v) {
  // The alternatives here carry no tag: the value stands alone under "ok", and a reply with
  // nothing to say is null. Keep new fields sorted by key, as in code, hostKey, hostName, hostOs,
  // resume, safety, sid.
  std::visit(Overload{
                 [&](std::monostate) { o.null(); },
                 [&](const AppInfoValue& a) { o.raw(a.json); },
                 [&](const ConnectOk& c) {
                   o.open();
                   o.field("code").str(c.code);
                   o.field("hostKey").str(c.host_key);
                   o.field("hostName").str(c.host_name);
                   o.field("hostOs").str(c.host_os);
                   o.field("resume");
                   // Writes the list by hand from raw pieces. Two entries 3 and 4 give [3,4], and
                   // no entries give [].
                   o.raw("[");
                   for (std::size_t i = 0; i < c.resume.size(); ++i) {
                     if (i) o.raw(",");
                     o.num(c.resume[i]);
                   }
                   o.raw("]");
                   o.field("safety").str(c.safety);
                   o.field("sid").num(c.sid);
                   o.close();
                 },
                 [&](const LoginOk& l) {
                   o.open();
                   o.field("name").opt_str(l.name);
                   o.field("token").str(l.token);
                   o.close();
                 },
                 [&](const AccountState& a) {
                   o.open();
                   o.field("error").opt(a.error, [&](const proto::Problem& p) { problem(o, p); });
                   o.field("name").opt_str(a.name);
                   o.field("required").boolean(a.required);
                   o.close();
                 },
             },
             v);
}

}  // namespace

// The event goes out without the "ch" wrapper that `write_console_msg` puts around it.
void write_console_event(const SessionEvent& e, std::string& out) {
  Out o(out);
  event(o, e);
}

// A fresh writer starts with its flag set, whatever `out` already holds, and no separator is put
// between messages. HostOnline with code 1 appends {"type":"hostOnline","code":1}.
void write_console_msg(const ConsoleMsg& msg, std::string& out) {
  Out o(out);
  std::visit(Overload{
                 [&](const ConsoleMsg::Reply& r) {
                   o.open_tagged("type", "reply");
                   o.field("id").num(r.id);
                   // A reply carries either "ok" or "err", never both, so the presence of the key
                   // tells success from failure even when the value under "ok" is null.
                   std::visit(Overload{
                                  [&](const ReplyValue& v) {
                                    o.field("ok");
                                    reply_value(o, v);
                                  },
                                  [&](const proto::Problem& p) {
                                    o.field("err");
                                    problem(o, p);
                                  },
                              },
                              r.result);
                 },
                 [&](const ConsoleMsg::Server& s) {
                   o.open_tagged("type", "server");
                   o.field("state").raw(proto::write_server_state_json(s.state));
                 },
                 [&](const ConsoleMsg::Event& e) {
                   o.open_tagged("type", "event");
                   o.field("ch").num(e.ch);
                   o.field("event");
                   event(o, e.event);
                 },
                 [&](const ConsoleMsg::HostOnline& h) {
                   o.open_tagged("type", "hostOnline");
                   o.field("code").num(h.code);
                 },
                 [&](const ConsoleMsg::Account& a) {
                   o.open_tagged("type", "account");
                   // This inner object is closed in the branch; the message around it is closed
                   // after the visit.
                   o.field("account").open();
                   account_fields(o, a.account);
                   o.close();
                 },
             },
             msg.v);
  o.close();
}

std::string console_msg_json(const ConsoleMsg& msg) {
  std::string out;
  // Room for a short message in one allocation; longer ones grow the string as usual.
  out.reserve(128);
  write_console_msg(msg, out);
  return out;
}

}  // namespace tessary::link
