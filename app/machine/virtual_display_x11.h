#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/machine/virtual_display.h"

namespace kv::platform {
class InstanceLock;
}

namespace kv::machine {

class X11Connection;

// The virtual display on X11: a RandR 1.5 monitor without an output, a region of the X
// screen's canvas, which is grown (within the server's maximum) to make room for it to the
// right of the main display and shrunk back when it goes. One point is two pixels of the
// monitor. The monitor's name is listed in the root property that the display list reads to
// recognise the application's own displays (DisplaySystemX11::kVirtualDisplaysProperty).
//
// A monitor of the same name left behind by an earlier run is replaced (names are the owner's
// own, see VirtualDisplayFactoryX11). The display goes beside the main display, or to the right
// of whatever display already stands there, never over another. Resizing deletes and sets the
// monitor again (the server refuses to redefine one in place).
//
// The monitor, its listed name and the grown canvas belong to the X server and outlive a
// process that is killed. With a journal file, what a display is about to change is written
// there before the change (the server, the monitor's name, the canvas as it was) and the file
// goes once everything is put back; undoLeftovers() at the next start puts back what a killed
// run left behind. The journal belongs to the run that holds the data folder's instance lock:
// only that holder may undo it, so a second start never takes away a live run's display.
class VirtualDisplayX11 : public VirtualDisplay {
 public:
  // Nothing when the display cannot be reached, lacks RandR 1.5, or the first size fails.
  static std::unique_ptr<VirtualDisplayX11> create(const std::string& display_name, const std::string& name,
                                                   int width, int height,
                                                   std::optional<std::filesystem::path> journal = std::nullopt);

  // Puts back what the journal says an earlier run changed on this X display (empty: the
  // DISPLAY variable): deletes its monitor, takes its name off the root property and sets the
  // canvas back to its recorded size (or as much larger as the displays still on it need); then
  // removes the journal. `owner` is the lock of the journal's data folder, held by the caller:
  // with it, whoever wrote the journal no longer runs. A journal of another display is left
  // alone; one that is not a regular file of a journal's size, or does not read, is logged and
  // removed. False when something recorded could not be put back.
  static bool undoLeftovers(const std::string& display_name, const std::filesystem::path& journal,
                            const platform::InstanceLock& owner);
  ~VirtualDisplayX11() override;

  std::uint32_t displayId() const override { return static_cast<std::uint32_t>(atom_); }
  int width() const override { return width_; }
  int height() const override { return height_; }
  bool apply(int width, int height) override;
  bool isInHiDPIMode() override;
  bool selectHiDPIMode() override;
  void placeBesideMainDisplay() override;

 private:
  VirtualDisplayX11(std::unique_ptr<X11Connection> connection, unsigned long atom,
                    std::optional<std::filesystem::path> journal);
  bool setMonitor(int width, int height);
  void registerName(bool add);
  void fitCanvas(int extra_right, int extra_bottom);

  std::unique_ptr<X11Connection> connection_;
  unsigned long atom_;
  int width_ = 0;
  int height_ = 0;
  bool defined_ = false;
  std::optional<std::filesystem::path> journal_;
};

// Virtual displays on one X display. Supported when the server has RandR 1.5 and its screen
// may grow beyond its current size (room for a display beside the main one).
//
// A monitor's name is its identity on the X server, and other programs, this one's runs on
// other data folders among them, share the server: each display's name is the name asked for
// followed by the owner's mark in brackets ("Kestrelvane · Viewer (3f09a1c2)"), so no other
// run takes or removes a display of this one. The mark comes from the journal's folder, the
// same at every run of that data folder; without a journal, from the process.
class VirtualDisplayFactoryX11 : public VirtualDisplayFactory {
 public:
  explicit VirtualDisplayFactoryX11(std::string display_name,
                                    std::optional<std::filesystem::path> journal = std::nullopt)
      : display_name_(std::move(display_name)), owner_mark_(ownerMark(journal)), journal_(std::move(journal)) {}
  bool isSupported() override;
  std::unique_ptr<VirtualDisplay> create(const std::string& name, int width, int height) override;

  // Eight hexadecimal digits of the journal's folder (as its real path), or the process id.
  static std::string ownerMark(const std::optional<std::filesystem::path>& journal);

 private:
  std::string display_name_;
  std::string owner_mark_;
  std::optional<std::filesystem::path> journal_;
};

}  // namespace kv::machine
