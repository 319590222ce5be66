#include "link/host/files/listing.h"

#include <algorithm>
#include <numeric>

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include "base/utf8.h"
#include "link/files/received.h"
#include "link/host/files/files.h"
#include "link/host/files/posix.h"

namespace tessary::link {
namespace {

std::uint64_t millis(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
}

std::string join(std::string_view folder, std::string_view name) {
  std::string p(folder);
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

}  // namespace

std::string listing_sort_key(std::string_view name) {
  // ICU counts in UTF-16 units; lower-casing can grow a string (U+0130 gives two), so ask twice.
  UErrorCode err = U_ZERO_ERROR;
  int32_t len16 = 0;
  u_strFromUTF8WithSub(nullptr, 0, &len16, name.data(), static_cast<int32_t>(name.size()), 0xFFFD, nullptr, &err);
  std::u16string src(static_cast<std::size_t>(len16), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(src.data(), len16, nullptr, name.data(), static_cast<int32_t>(name.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::string(name);

  std::u16string lower(src.size() + 8, u'\0');
  err = U_ZERO_ERROR;
  int32_t n = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), src.data(), len16, "", &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    lower.assign(static_cast<std::size_t>(n), u'\0');
    err = U_ZERO_ERROR;
    n = u_strToLower(lower.data(), n, src.data(), len16, "", &err);
  }
  if (U_FAILURE(err)) return std::string(name);

  std::string out(static_cast<std::size_t>(n) * 3, '\0');
  int32_t len8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len8, lower.data(), n, &err);
  if (U_FAILURE(err)) return std::string(name);
  out.resize(static_cast<std::size_t>(len8));
  return out;
}

std::optional<std::string> parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (path == "/" || slash == std::string_view::npos) return std::nullopt;
  if (slash == 0) return std::string("/");
  return std::string(path.substr(0, slash));
}

proto::DirListing list_directory(const std::vector<std::pair<std::string, std::filesystem::path>>& named,
                                 const std::vector<std::filesystem::path>& drives,
                                 const std::optional<std::string>& path) {
  proto::DirListing out;
  for (const auto& [label, folder] : named)
    if (is_folder(folder.string())) out.places.push_back({label, sanitize_utf8(folder.string()), true, 0, 0});
  for (const auto& root : drives) out.places.push_back({sanitize_utf8(root.string()), sanitize_utf8(root.string()), true, 0, 0});
  if (!path || path->empty()) return out;

  out.path = *path;
  out.parent = parent_of(*path);
  auto reader = FolderReader::open(*path);
  if (!reader) {
    out.error = reader.error().to_string();
    return out;
  }

  std::vector<proto::DirEntry> entries;
  while (auto e = reader->next()) {
    if (entries.size() == kMaxListed) {
      // Entries were left out only when there is another one.
      out.truncated = true;
      break;
    }
    std::string_view raw(e->name);
    if (raw.starts_with(kTempPrefix)) continue;
    proto::DirEntry d;
    d.name = sanitize_utf8(raw);
    d.path = join(*path, d.name);
    struct stat st;
    if (reader->stat_entry(e->name, st)) {
      d.dir = S_ISDIR(st.st_mode);
      d.size = d.dir ? 0 : static_cast<std::uint64_t>(st.st_size);
      d.modified = millis(st.st_mtim);
    } else {
      d.dir = e->type == DT_DIR;
    }
    entries.push_back(std::move(d));
  }

  // Each key is made once; equal keys keep the folder's own order.
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& d : entries) keys.push_back(listing_sort_key(d.name));
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  // The position breaks ties, as a stable sort would: libstdc++ 12's stable_sort takes a buffer
  // through a call that clang reports as deprecated.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].dir != entries[b].dir) return entries[a].dir;
    if (keys[a] != keys[b]) return keys[a] < keys[b];
    return a < b;
  });
  out.entries.reserve(entries.size());
  for (std::size_t i : order) out.entries.push_back(std::move(entries[i]));
  return out;
}

}  // namespace tessary::link
