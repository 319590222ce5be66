#pragma once
// The embedded front end: every file of the bundle as one brotli stream, the hashes of its
// scripts for the page policy, and the application icon at several sizes. The table itself is
// a generated source (see assetgen.cpp); this header is what the rest of the program sees.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessary::app::context {

struct AssetFile {
  std::string_view path;  // request path, beginning with "/"
  std::span<const std::uint8_t> brotli;
};

struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct IconImage {
  std::uint32_t size = 0;  // width and height in pixels
  std::span<const std::uint8_t> rgba;
};

struct AssetTable {
  std::span<const AssetFile> files;          // sorted by path
  std::span<const std::string_view> script_hashes;  // "'sha256-…'", sorted
  std::span<const PageHashes> page_hashes;
  std::span<const IconImage> icons;          // ascending sizes; may be empty
};

// The table built into the executable.
const AssetTable& embedded_assets();

const AssetFile* find_asset(const AssetTable& table, std::string_view path);

// Decompresses one file; nullopt when the stream is damaged.
std::optional<std::string> decompress(const AssetFile& file);

// Content type by extension; unknown extensions are served as bytes.
inline std::string_view content_type(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

}  // namespace tessary::app::context
