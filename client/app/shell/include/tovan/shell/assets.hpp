#pragma once
// The page's built files, embedded in the program Brotli-compressed and
// served to the window from memory; nothing is read from disk at run time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovan::shell {

struct StoredAsset {
  std::string_view key;                   // "/index.html", "/assets/..."
  std::span<const unsigned char> packed;  // Brotli stream
  std::size_t size;                       // size after decompression
};

// The table generated from the page's build, sorted by key.
std::span<const StoredAsset> embedded_assets();

// The decompressed file under exactly `key` (no case folding, no path
// normalisation); nothing when there is none or the stream is damaged.
std::optional<std::string> find_asset(std::span<const StoredAsset> table, std::string_view key);

// The asset key of a request path of the page's address: "/" and "" mean
// "/index.html"; nothing for a path that could name something outside the
// table's plain form (dot segments, backslashes, escapes, empty segments).
std::optional<std::string> asset_key_for_path(std::string_view path);

// The content type of a key, by its extension; "application/octet-stream"
// when unknown.
std::string_view content_type(std::string_view key);

}  // namespace tovan::shell
