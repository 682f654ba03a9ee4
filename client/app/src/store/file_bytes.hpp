#pragma once
// Whole-file reads for the stores.

#include "tovan/platform/file_read.hpp"

namespace tovan {

using platform::read_file;
using platform::read_whole_file;
using platform::ReadFailure;

}  // namespace tovan
