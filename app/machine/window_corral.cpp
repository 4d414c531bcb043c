/*
 * Records where other applications' windows stand, moves them into a target rectangle and puts
 * them back, keeping the records in a JSON placements file so that a later start can recover them.
 * encodeSavedPlacements and decodeSavedPlacements are the file's format. WindowCorral keeps
 * placements_ in recording order and placement_ids_ so that no window is recorded twice, both
 * under lock_. save() writes a copy of them under save_mutex_, which is always taken before lock_.
 * corral() records before it moves, restorePlacements() replays newest first, and
 * restoreSavedPlacements() matches the file's entries to open windows by pid, bundle id and title.
 */
#include "app/machine/window_corral.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

#include "core/wire_json.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/own_directory.h"
#include "platform/user_directories.h"

namespace kv::machine {

namespace {

constexpr double kCascadeStep = 28;

// NaN and infinities become 0; used both when encoding and for the spare room in corral().
double finiteOrZero(double value) { return std::isfinite(value) ? value : 0; }

// A missing key, a non-number or a non-finite value gives nothing, which makes the decoder refuse
// the whole file.
std::optional<double> readNumber(const core::Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::string encodeSavedPlacements(const std::vector<SavedPlacement>& placements) {
  core::Json array = core::Json::array();
  for (const SavedPlacement& p : placements) {
    core::Json object = core::Json::object();
    object["pid"] = p.pid;
    if (p.bundle_id) object["bundle_id"] = *p.bundle_id;
    object["title"] = p.title;
    // A number the reader would refuse must not make the whole file unreadable.
    object["x"] = finiteOrZero(p.x);
    object["y"] = finiteOrZero(p.y);
    object["width"] = finiteOrZero(p.width);
    object["height"] = finiteOrZero(p.height);
    array.push_back(std::move(object));
  }
  // Compact output; invalid UTF-8 in a title or bundle id is replaced instead of throwing, so
  // encoding does not fail on odd text.
  return array.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

std::optional<std::vector<SavedPlacement>> decodeSavedPlacements(std::string_view text) {
  core::Json json;
  try {
    // A parse error throws and ends as nothing.
    json = core::parseJson(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!json.is_array()) return std::nullopt;
  std::vector<SavedPlacement> result;
  result.reserve(json.size());
  for (const core::Json& object : json) {
    if (!object.is_object()) return std::nullopt;
    SavedPlacement p;
    const auto pid = object.find("pid");
    if (pid == object.end() || !pid->is_number_integer()) return std::nullopt;
    // Unsigned and signed values are checked apart so that a large unsigned value is compared as
    // it is, not after wrapping: 4294967295 is refused, -1 passes and is kept as -1.
    if (pid->is_number_unsigned()) {
      if (pid->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::nullopt;
      }
    } else {
      const std::int64_t value = pid->get<std::int64_t>();
      if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
      }
    }
    p.pid = static_cast<std::int32_t>(pid->get<std::int64_t>());
    // A null bundle id counts as absent.
    if (const auto bundle = object.find("bundle_id"); bundle != object.end() && !bundle->is_null()) {
      if (!bundle->is_string()) return std::nullopt;
      p.bundle_id = bundle->get<std::string>();
    }
    const auto title = object.find("title");
    if (title == object.end() || !title->is_string()) return std::nullopt;
    p.title = title->get<std::string>();
    const auto x = readNumber(object, "x");
    const auto y = readNumber(object, "y");
    const auto width = readNumber(object, "width");
    const auto height = readNumber(object, "height");
    if (!x || !y || !width || !height) return std::nullopt;
    p.x = *x;
    p.y = *y;
    p.width = *width;
    p.height = *height;
    result.push_back(std::move(p));
  }
  return result;
}

std::optional<std::filesystem::path> defaultWindowPlacementsPath() {
  const std::filesystem::path directory = platform::programDataDirectory();
  // No data directory gives nothing, so the corral works without a file.
  if (directory.empty()) return std::nullopt;
  return directory / "window-placements.json";
}

WindowCorral::WindowCorral(CorralWindowSystem& windows, std::optional<std::filesystem::path> placements_file)
    : windows_(windows), file_(std::move(placements_file)) {}

WindowCorral::Placement WindowCorral::placementOf(const MovableWindow& window) {
  Placement p;
  p.id = window.id;
  p.saved.pid = window.pid;
  p.saved.bundle_id = window.bundle_id;
  p.saved.title = window.title;
  p.saved.x = window.frame.x;
  p.saved.y = window.frame.y;
  p.saved.width = window.frame.width;
  p.saved.height = window.frame.height;
  return p;
}

std::vector<SavedPlacement> WindowCorral::placements() const {
  std::lock_guard guard(lock_);
  std::vector<SavedPlacement> copy;
  copy.reserve(placements_.size());
  for (const Placement& p : placements_) copy.push_back(p.saved);
  return copy;
}

void WindowCorral::rememberAllPlacements() {
  // Without trust the earlier records and file stay as they are.
  if (!windows_.isTrusted()) return;
  std::vector<Placement> list;
  std::unordered_set<std::uint64_t> ids;
  for (const MovableWindow& window : windows_.movableWindows()) {
    // An id listed twice keeps its first occurrence only.
    if (ids.insert(window.id).second) list.push_back(placementOf(window));
  }
  {
    // Both containers are replaced under one lock so they always describe the same windows.
    std::lock_guard guard(lock_);
    placements_ = std::move(list);
    placement_ids_ = std::move(ids);
  }
  // Saved outside lock_, as save() takes save_mutex_ first.
  save();
}

void WindowCorral::corral(const CorralRect& target, double& cascade_offset) {
  for (const MovableWindow& window : windows_.movableWindows()) {
    // A window already wholly inside is neither moved nor recorded.
    if (target.contains(window.frame)) continue;
    bool recorded = false;
    {
      std::lock_guard guard(lock_);
      // Only the first sighting is recorded, so the position from before any corralling is the one
      // restored.
      if (placement_ids_.insert(window.id).second) {
        placements_.push_back(placementOf(window));
        recorded = true;
      }
    }
    // Saved before the window moves, so a run killed during the move still leaves its old place on
    // disk.
    if (recorded) save();

    // The window is asked to shrink to the target's size at most.
    const CorralSize requested{std::min(window.frame.width, target.width), std::min(window.frame.height, target.height)};
    // An unreadable size is taken to be the one requested.
    const CorralSize actual = windows_.setSize(window.id, requested).value_or(requested);
    const double spare_width = finiteOrZero(target.width - actual.width);
    const double spare_height = finiteOrZero(target.height - actual.height);
    // Centred horizontally; the vertical offset is capped by the spare height so the bottom stays
    // inside: target height 600, window 580, offset 56 gives y = target.y + 20.
    const CorralPoint position{target.x + std::max(0.0, spare_width * 0.5),
                               target.y + std::min(std::max(0.0, spare_height), cascade_offset)};
    windows_.setPosition(window.id, position);
    // With a target 100 high the limit is 50: offsets go 0, 28, then 56 would pass 50, so back to
    // 0.
    cascade_offset = cascade_offset + kCascadeStep > target.height * 0.5 ? 0 : cascade_offset + kCascadeStep;
  }
}

void WindowCorral::save() {
  if (!file_) return;
  // Held across copy and write: whichever save writes last also copied last.
  std::lock_guard saving(save_mutex_);
  const std::string text = encodeSavedPlacements(placements());
  platform::OwnDirectory::makeLast(file_->parent_path());  // the write below says what went wrong
  // A non-zero result is the error; the file is made readable and writable by its owner only.
  if (const int error = platform::replaceFileAtomically(*file_, text, 0600)) {
    platform::logError("machine", "window placements cannot be saved to {} ({})", file_->string(),
                       platform::fileErrorText(error));
  }
}

void WindowCorral::move(std::uint64_t id, CorralPoint position, CorralSize size) {
  const auto state = windows_.windowState(id);
  // Closed, minimised and full-screen windows are left alone.
  if (!state || state->minimized || state->fullscreen) return;
  // Nothing is sent when the window already has this position and size.
  if (state->position == position && state->size && *state->size == size) return;
  windows_.setPosition(id, position);
  windows_.setSize(id, size);
  // The position is checked again after resizing and set once more when it no longer matches or
  // cannot be read.
  const auto now = windows_.windowState(id);
  if (!now || !(now->position == position)) windows_.setPosition(id, position);
}

void WindowCorral::restorePlacements() {
  std::vector<Placement> copy;
  {
    std::lock_guard guard(lock_);
    // Copied so that window traffic runs outside the lock.
    copy = placements_;
  }
  // Newest record first.
  for (auto it = copy.rbegin(); it != copy.rend(); ++it) {
    move(it->id, {it->saved.x, it->saved.y}, {it->saved.width, it->saved.height});
  }
}

void WindowCorral::discardPlacements() {
  // Under the save lock, so that a save already copying cannot bring the file back.
  std::lock_guard saving(save_mutex_);
  {
    std::lock_guard guard(lock_);
    placements_.clear();
    placement_ids_.clear();
  }
  if (file_) platform::removeFileDurably(*file_);
}

void WindowCorral::restoreSavedPlacements() {
  if (!file_) return;
  const platform::FileContents contents = platform::readWholeFile(*file_);
  if (contents.error != 0) {
    // A missing file is the normal case; any other read error sets the file aside.
    if (contents.error != ENOENT) {
      // Out of the way, so that the next placements can be saved there again.
      platform::logError("machine", "window placements {} cannot be read ({}); set aside", file_->string(),
                         platform::fileErrorText(contents.error));
      platform::setAside(*file_);
    }
    return;
  }
  const auto saved = decodeSavedPlacements(contents.bytes);
  // An undecodable file stays in place until the next save replaces it.
  if (!saved) {
    platform::logError("machine", "window placements {} cannot be read (not window placements); ignored until the next save",
                       file_->string());
    return;
  }
  // Without trust the file is kept for a later start.
  if (!windows_.isTrusted()) return;
  {
    std::lock_guard saving(save_mutex_);
    // Removed before any window moves; these entries never enter placements_, so a save will not
    // write them back and a failed recovery is not tried again.
    platform::removeFileDurably(*file_);
  }

  std::map<std::int32_t, std::vector<MovableWindow>> candidates;
  // Only windows whose pid and bundle id match some entry are kept, grouped by pid in enumeration
  // order.
  for (MovableWindow& window : windows_.movableWindows()) {
    const bool wanted = std::any_of(saved->begin(), saved->end(), [&](const SavedPlacement& entry) {
      return entry.pid == window.pid && entry.bundle_id == window.bundle_id;
    });
    if (wanted) candidates[window.pid].push_back(std::move(window));
  }
  std::map<std::int32_t, std::vector<const SavedPlacement*>> groups;
  // Entries grouped by pid, in file order.
  for (const SavedPlacement& entry : *saved) groups[entry.pid].push_back(&entry);

  for (auto& [pid, entries] : groups) {
    auto found = candidates.find(pid);
    if (found == candidates.end()) continue;
    std::vector<MovableWindow>& remaining = found->second;
    std::vector<const SavedPlacement*> leftovers;
    for (const SavedPlacement* entry : entries) {
      // An entry without a title never matches by title and waits for the pairing below; each
      // window is used at most once.
      auto match = entry->title.empty() ? remaining.end()
                                        : std::find_if(remaining.begin(), remaining.end(),
                                                       [&](const MovableWindow& w) { return w.title == entry->title; });
      if (match == remaining.end()) {
        leftovers.push_back(entry);
        continue;
      }
      const std::uint64_t id = match->id;
      remaining.erase(match);
      move(id, {entry->x, entry->y}, {entry->width, entry->height});
    }
    // Leftover entries go in order to the windows no title claimed: entries "Mail" and untitled,
    // windows "Mail", "Notes", "Draft" give "Mail" to "Mail" and the untitled entry to "Notes",
    // while "Draft" stays where it is.
    const std::size_t pairs = std::min(leftovers.size(), remaining.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      move(remaining[i].id, {leftovers[i]->x, leftovers[i]->y}, {leftovers[i]->width, leftovers[i]->height});
    }
  }
}

}  // namespace kv::machine
