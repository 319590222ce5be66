/*
 * Turns hex text into bytes and back, and reads whole data files as strings, for the tests'
 * expected values.
 */
#pragma once
// Small helpers shared by the tests of this directory.

#include <cstdint>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace tessary::link::testing {

inline std::vector<std::uint8_t> unhex(const std::string& s) {
  std::vector<std::uint8_t> out;
  // Two digits make one byte, and a last unpaired digit is ignored: "abc" gives only 0xab.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline std::string data_file(const std::string& name) {
  // A file that can't be opened reads as an empty string, not as an error.
  std::ifstream f(std::string(TESSARY_SECURE_DATA) + "/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace tessary::link::testing
