#include "app/session/in_use_status_writer.h"

#include "app/machine/in_use_status.h"

namespace kv::session {

void InUseStatusModelWriter::write(const InUseFigures& figures) {
  // The session keeps sizes within a million pixels and round trips within an hour, so the
  // narrower fields of the model always hold them.
  status_.viewer = figures.viewer;
  status_.route = figures.route;
  status_.mbps = figures.mbps;
  status_.fps = figures.fps;
  status_.width = static_cast<int>(figures.width);
  status_.height = static_cast<int>(figures.height);
  status_.round_trip_ms =
      figures.round_trip_ms ? std::optional<int>(static_cast<int>(*figures.round_trip_ms)) : std::nullopt;
  status_.settings = figures.settings;
}

}  // namespace kv::session
