#pragma once
// Folder listings for the controller's file browser: the host's places, then a folder's
// entries, folders first and in case-blind name order.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proto/host_records.h"

namespace tessary::link {

// The key that orders names: the name lower-cased with Unicode's full mapping in the root
// locale (U+0130 becomes two code points, a final sigma stays final), as UTF-8 bytes.
std::string listing_sort_key(std::string_view name);

// The parent of a requested folder: the path without its last component; nothing for "/" or
// a path of one relative component.
std::optional<std::string> parent_of(std::string_view path);

// Lists `path` (nothing or empty: the places alone). Blocking; runs on a file thread.
proto::DirListing list_directory(const std::vector<std::pair<std::string, std::filesystem::path>>& named,
                                 const std::vector<std::filesystem::path>& drives,
                                 const std::optional<std::string>& path);

}  // namespace tessary::link
