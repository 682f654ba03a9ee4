#pragma once
// Moved to the public include folder; kept so older includes still build.
#include "tovan/core/decimal.hpp"
