#pragma once

// Where the watchdog writes, once a second, the figures that the in-use overlay shows over
// this machine's screens while a viewer uses it. The overlay itself lives with the machine
// services (it needs a GUI application); the product connects its status model through
// InUseStatusModelWriter, tests record what was written.

#include <cstdint>
#include <optional>
#include <string>

namespace kv::machine {
class InUseStatus;
}

namespace kv::session {

struct InUseFigures {
  std::string viewer;    // the viewer's display name
  std::string route;     // "local network", "internet", "relay", "switching network" or ""
  double mbps = 0;       // outgoing rate
  double fps = 0;        // captured frames per second
  std::int64_t width = 0;  // encoded size
  std::int64_t height = 0;
  std::optional<std::int64_t> round_trip_ms;
  std::string settings;  // "1440p · up to 120 fps"

  bool operator==(const InUseFigures&) const = default;
};

class InUseStatusWriter {
 public:
  virtual ~InUseStatusWriter() = default;
  // Called on the main thread, once a second.
  virtual void write(const InUseFigures& figures) = 0;
};

// Writes the figures into the overlay's status model (which stays the owner's; it must outlive
// the writer). Only changed fields notify the views.
class InUseStatusModelWriter : public InUseStatusWriter {
 public:
  explicit InUseStatusModelWriter(machine::InUseStatus& status) : status_(status) {}
  void write(const InUseFigures& figures) override;

 private:
  machine::InUseStatus& status_;
};

}  // namespace kv::session
