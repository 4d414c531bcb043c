#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kv::machine {

// An extra, software-only display for the viewer, sized in points, always shown at twice the
// pixels ("HiDPI"), placed to the right of the main display with its top edge level with the
// main display's. Known to the display list by the manufacturer and product numbers below.
// Releasing the object removes the display. Nothing throws: failures give false or nothing.
class VirtualDisplay {
 public:
  static constexpr std::uint32_t kVendor = 21320;
  static constexpr std::uint32_t kProduct = 20052;
  static constexpr int kMinSide = 1;
  static constexpr int kMaxSide = 3200;

  virtual ~VirtualDisplay() = default;

  // The display's number in the display list (never 0).
  virtual std::uint32_t displayId() const = 0;
  // The last size applied successfully, in points.
  virtual int width() const = 0;
  virtual int height() const = 0;

  // Resizes to width x height points; false (and nothing changed) when a side lies outside
  // 1...3200 or the system refuses.
  virtual bool apply(int width, int height) = 0;
  // Whether the display shows exactly the stored size at twice the pixels.
  virtual bool isInHiDPIMode() = 0;
  // Switches the display to the stored size at twice the pixels.
  virtual bool selectHiDPIMode() = 0;
  // Puts the display's top-left corner at the main display's top-right corner.
  virtual void placeBesideMainDisplay() = 0;
};

// Makes virtual displays. The X11 backend is VirtualDisplayFactoryX11; tests use
// FakeVirtualDisplayFactory. Main thread only.
class VirtualDisplayFactory {
 public:
  virtual ~VirtualDisplayFactory() = default;
  // Whether this system can make virtual displays at all (asked once, up front).
  virtual bool isSupported() = 0;
  // A new display named `name` of width x height points; nothing when it cannot be made.
  virtual std::unique_ptr<VirtualDisplay> create(const std::string& name, int width, int height) = 0;
};

}  // namespace kv::machine
