#include "core/remaining_time.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace kv::core {

std::string remainingTimeText(Date until, Date now) {
  const double left = until.since_reference - now.since_reference;
  // Not finite (a broken date) counts as nothing left rather than as a nonsense figure.
  const long seconds = std::isfinite(left) && left > 0 ? static_cast<long>(std::min(std::ceil(left), 1e9)) : 0;
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

}  // namespace kv::core
