#pragma once
// What a sweep of an earlier run's leftovers did, told in one line at the default level: how
// many entries it removed, how many it left and the first few of those by name. A tree made to
// hold thousands of entries still makes one short line, and each name is quoted and escaped so
// that none can pass for a line of its own.

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tessary {

class SweepTally {
 public:
  static constexpr std::size_t kNamesShown = 5;

  void removed() { ++removed_; }
  void left(std::string_view name) {
    if (left_++ < kNamesShown) fmt::format_to(std::back_inserter(names_), "{}{:?}", names_.empty() ? "" : ", ", name);
  }

  std::size_t removed_count() const { return removed_; }
  std::size_t left_count() const { return left_; }
  // Whether the sweep met anything at all: a start with nothing to sweep says nothing.
  bool met_anything() const { return removed_ > 0 || left_ > 0; }
  // "" when nothing was left, else ": " and the names shown, with the count of the others.
  std::string left_names() const {
    if (left_ == 0) return {};
    if (left_ <= kNamesShown) return ": " + names_;
    return fmt::format(": {} and {} more", names_, left_ - kNamesShown);
  }

 private:
  std::size_t removed_ = 0;
  std::size_t left_ = 0;
  std::string names_;
};

}  // namespace tessary
