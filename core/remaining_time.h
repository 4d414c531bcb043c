#pragma once

#include <string>

#include "platform/date.h"

namespace kv::core {

// The time left until `until`, as minutes and seconds ("2:06"), seconds rounded up; "0:00"
// once it has passed.
std::string remainingTimeText(Date until, Date now);

}  // namespace kv::core
