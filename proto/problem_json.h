#pragma once
// The JSON forms of Problem and ServerState. Writers give nlohmann's ordered_json (declared
// only: callers that build documents include nlohmann/json.hpp themselves).

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "proto/json.h"
#include "proto/problem.h"

namespace tessary::proto {

// Compact JSON: {"kind":"incompatible","server":9,"client":8}.
std::string write_problem_json(const Problem& p);
nlohmann::ordered_json problem_value_kind(ProblemKind k);  // {"kind": name}
nlohmann::ordered_json problem_to_value(const Problem& p);
std::expected<Problem, JsonError> read_problem(const JsonValue& v);
std::expected<Problem, JsonError> read_problem_json(std::string_view text);

std::string write_server_state_json(const ServerState& s);
nlohmann::ordered_json server_state_to_value(const ServerState& s);
std::expected<ServerState, JsonError> read_server_state(const JsonValue& v);
std::expected<ServerState, JsonError> read_server_state_json(std::string_view text);

}  // namespace tessary::proto
