#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace kv::machine {

// Rectangles, points and sizes of windows in the desktop's global coordinates: origin at the
// top-left corner of the main display, y growing downwards.
struct CorralPoint {
  double x = 0;
  double y = 0;
  bool operator==(const CorralPoint&) const = default;
};
struct CorralSize {
  double width = 0;
  double height = 0;
  bool operator==(const CorralSize&) const = default;
};
struct CorralRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  // Edges included.
  bool contains(const CorralRect& other) const {
    return other.x >= x && other.y >= y && other.x + other.width <= x + width && other.y + other.height <= y + height;
  }
};

// One window of another application that may be moved: a normal or dialog window of an
// ordinary application, neither minimised nor full-screen, not the program's own.
struct MovableWindow {
  std::uint64_t id = 0;  // stable for the window's life, never reused while it exists
  std::int32_t pid = 0;
  std::optional<std::string> bundle_id;
  std::string title;  // empty when it has none
  CorralRect frame;
};

// What the corral needs of the desktop's windows. Every call may fail (the window was closed,
// its application does not answer); a failed call has no effect. Calls come from any thread,
// one at a time per instance is not promised: implementations serialise themselves.
class CorralWindowSystem {
 public:
  virtual ~CorralWindowSystem() = default;

  // Whether this process may move other applications' windows at all.
  virtual bool isTrusted() = 0;
  // The movable windows now open, in the desktop's enumeration order.
  virtual std::vector<MovableWindow> movableWindows() = 0;

  struct WindowState {
    CorralPoint position;
    std::optional<CorralSize> size;
    bool minimized = false;
    bool fullscreen = false;
  };
  // The window's current state; nothing when it no longer exists.
  virtual std::optional<WindowState> windowState(std::uint64_t id) = 0;
  // Asks for a size and returns the size the window then has (nothing when unreadable).
  virtual std::optional<CorralSize> setSize(std::uint64_t id, CorralSize size) = 0;
  // Asks for a position and returns the position the window then has (nothing when unreadable).
  virtual std::optional<CorralPoint> setPosition(std::uint64_t id, CorralPoint position) = 0;
};

// A recorded placement as it is kept in the placements file.
struct SavedPlacement {
  std::int32_t pid = 0;
  std::optional<std::string> bundle_id;
  std::string title;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const SavedPlacement&) const = default;
};

// The file's content: a JSON array of objects with "pid", "bundle_id" (left out when absent),
// "title", "x", "y", "width", "height". Decoding refuses the whole file (nothing) on any
// error: not JSON, not an array, a missing or mistyped key, a pid outside 32 bits, a
// non-finite number. "bundle_id" may be missing or null.
std::string encodeSavedPlacements(const std::vector<SavedPlacement>& placements);
std::optional<std::vector<SavedPlacement>> decodeSavedPlacements(std::string_view text);

// Where the placements file lives: $KESTRELVANE_DATA_DIR when set, else the user's data
// directory ($XDG_DATA_HOME or ~/.local/share) then "Kestrelvane"; then
// "window-placements.json". Nothing without a home.
std::optional<std::filesystem::path> defaultWindowPlacementsPath();

// Moves other applications' windows into a rectangle (the display a viewer works on), keeps
// where each one was, and puts them back later: on request, or at the next start from the
// placements file when the program ended before it could.
//
// Every operation may be called from any thread and never reports an error. The lock guards
// only the records; window traffic and file work run outside it. Saves are serialised, so the
// file always holds a whole, current copy of the records (an older copy never replaces a
// newer one), and a discard is never undone by a save that was already under way.
class WindowCorral {
 public:
  // Without `placements_file` every file operation does nothing.
  WindowCorral(CorralWindowSystem& windows, std::optional<std::filesystem::path> placements_file);

  // Replaces all records by the placements of every movable window now open, then saves.
  // Does nothing without trust.
  void rememberAllPlacements();
  // Moves every movable window that is not wholly inside `target` into it, recording each one
  // the first time. Windows land `cascade_offset`, +28, +56, … below the target's top, the
  // offset returning to 0 when the next step would pass half the target's height.
  void corral(const CorralRect& target, double& cascade_offset);
  void save();
  // Puts every recorded window back, newest record first; the records stay.
  void restorePlacements();
  // Forgets all records and deletes the file.
  void discardPlacements();
  // Start-up recovery from the file left by a run that could not put the windows back.
  void restoreSavedPlacements();

  std::vector<SavedPlacement> placements() const;

 private:
  struct Placement {
    std::uint64_t id = 0;
    SavedPlacement saved;
  };
  static Placement placementOf(const MovableWindow& window);
  void move(std::uint64_t id, CorralPoint position, CorralSize size);

  CorralWindowSystem& windows_;
  const std::optional<std::filesystem::path> file_;
  std::mutex save_mutex_;  // taken before lock_ when both are held
  mutable std::mutex lock_;
  std::vector<Placement> placements_;
  std::unordered_set<std::uint64_t> placement_ids_;
};

}  // namespace kv::machine
