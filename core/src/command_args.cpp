/*
 * Builds the message for rejected command arguments, ending with the cause's own text.
 */
#include "tovan/core/command_args.hpp"

#include <fmt/format.h>

namespace tovan {

std::string InvalidArgument::message() const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause.message());
}

}  // namespace tovan
