#include "proto/json.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tessary::proto {
namespace {

// Builds JsonValue trees through nlohmann's SAX interface, keeping repeated keys.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  JsonValue root;
  std::string error;

  bool null() override { return count() && put(JsonValue{}); }
  bool boolean(bool b) override {
    JsonValue v;
    v.type = JsonValue::Type::Bool;
    v.b = b;
    return count() && put(std::move(v));
  }
  bool number_integer(number_integer_t n) override {
    JsonValue v;
    v.type = JsonValue::Type::Int;
    v.i = n;
    return count() && put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) override {
    JsonValue v;
    v.type = JsonValue::Type::Uint;
    v.u = n;
    return count() && put(std::move(v));
  }
  bool number_float(number_float_t f, const string_t&) override {
    JsonValue v;
    v.type = JsonValue::Type::Float;
    v.f = f;
    return count() && put(std::move(v));
  }
  bool string(string_t& s) override {
    if (!count()) return false;
    JsonValue v;
    v.type = JsonValue::Type::String;
    v.s = std::move(s);
    return put(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    JsonValue v;
    v.type = JsonValue::Type::Object;
    return open(std::move(v));
  }
  bool key(string_t& k) override {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    JsonValue v;
    v.type = JsonValue::Type::Array;
    return open(std::move(v));
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    failed_at = position;
    error = done_ ? "trailing characters" : syntax_text(ex.what());
    return false;
  }

  TreeBuilder(std::size_t max_depth, std::size_t max_values) : max_depth_(max_depth), max_values_(max_values) {}
  std::size_t failed_at = 0;  // nlohmann's 1-based index of the byte that failed; 0 when unknown
  bool too_deep = false;
  bool too_many = false;

 private:
  // Open containers are kept by value and moved into their parent when they end, so no pointer
  // into a growing vector is ever held.
  std::vector<JsonValue> stack_;
  std::vector<std::string> keys_;
  std::size_t max_depth_;
  std::size_t max_values_;
  std::size_t values_ = 0;
  bool done_ = false;  // the top-level value is complete: what follows is trailing

  // nlohmann's message ends with the token it read last, which may be any bytes of the input
  // (a password, say): keep only its own words before that.
  static std::string syntax_text(std::string_view what) {
    auto start = what.find("syntax error");
    if (start == std::string_view::npos) return "syntax error";
    std::string_view t = what.substr(start);
    return std::string(t.substr(0, t.find("; last read: '")));
  }

  bool count() {
    if (++values_ <= max_values_) return true;
    error = "too many values";
    too_many = true;
    return false;
  }
  bool put(JsonValue v) {
    if (stack_.empty()) {
      root = std::move(v);
      done_ = true;
      return true;
    }
    JsonValue& top = stack_.back();
    if (top.type == JsonValue::Type::Array) top.array.push_back(std::move(v));
    else top.object.push_back(JsonMember{std::move(keys_.back()), std::move(v)});
    return true;
  }
  bool open(JsonValue v) {
    if (!count()) return false;
    if (stack_.size() >= max_depth_) {
      error = "recursion limit exceeded";
      too_deep = true;
      return false;
    }
    stack_.push_back(std::move(v));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    JsonValue v = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return put(std::move(v));
  }
};

// The offset of the bracket that opens level max_depth + 1; the text up to it is valid JSON, so
// brackets inside strings are the only ones to skip.
std::size_t too_deep_offset(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

// 1-based line and column (in bytes) of the byte at `offset`; past the end counts as the end.
void set_position(JsonError& e, std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  e.line = line;
  e.column = static_cast<std::uint32_t>(offset - line_start + 1);
}

}  // namespace

std::string_view json_type_name(const JsonValue& v) {
  switch (v.type) {
    case JsonValue::Type::Null: return "null";
    case JsonValue::Type::Bool: return "boolean";
    case JsonValue::Type::Int:
    case JsonValue::Type::Uint: return "integer";
    case JsonValue::Type::Float: return "floating point";
    case JsonValue::Type::String: return "string";
    case JsonValue::Type::Array: return "sequence";
    case JsonValue::Type::Object: return "map";
  }
  return "value";
}

std::unexpected<JsonError> json_fail(JsonErrorKind kind, std::string message) {
  return std::unexpected(JsonError{kind, std::move(message)});
}

std::unexpected<JsonError> json_wrong_type(const JsonValue& v, std::string_view expected) {
  return json_fail(JsonErrorKind::WrongType, fmt::format("invalid type: {}, expected {}", json_type_name(v), expected));
}

std::string json_error_text(const JsonError& e) {
  if (e.line == 0) return e.message;
  return fmt::format("{} at line {} column {}", e.message, e.line, e.column);
}

std::expected<JsonValue, JsonError> parse_json(std::string_view text, std::size_t max_depth, std::size_t max_values) {
  TreeBuilder b(max_depth, max_values);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
  if (ok) return std::move(b.root);
  JsonError e{JsonErrorKind::Syntax, b.error.empty() ? "syntax error" : b.error};
  if (b.too_many) return std::unexpected(std::move(e));
  if (b.too_deep) set_position(e, text, too_deep_offset(text, max_depth));
  else if (b.failed_at > 0) set_position(e, text, b.failed_at - 1);
  else set_position(e, text, text.size());
  return std::unexpected(std::move(e));
}

}  // namespace tessary::proto
