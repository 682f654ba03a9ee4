#include "tovan/platform/file_read.hpp"

#include <fstream>
#include <iterator>

namespace tovan::platform {

tl::expected<std::string, ReadFailure> read_whole_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    return tl::unexpected(ReadFailure::Missing);
  }
  if (ec || status.type() == std::filesystem::file_type::directory) {
    return tl::unexpected(ReadFailure::Unreadable);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected(ReadFailure::Unreadable);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return tl::unexpected(ReadFailure::Unreadable);
  return bytes;
}

}  // namespace tovan::platform
