#include "app/machine/mac_display_modes.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>

#include "core/checked_round.h"

namespace kv::machine {
namespace {

std::string sizeKey(const DisplayMode& mode) { return std::to_string(mode.width) + "x" + std::to_string(mode.height); }

// Whether `candidate` should replace `kept`, two usable modes of the same size in points.
bool replaces(const DisplayMode& candidate, const DisplayMode& kept) {
  if (candidate.isHiDPI() != kept.isHiDPI()) return candidate.isHiDPI();
  const bool rates_differ =
      std::isnan(candidate.refresh_hz) || std::isnan(kept.refresh_hz) || candidate.refresh_hz != kept.refresh_hz;
  if (rates_differ) return candidate.refresh_hz > kept.refresh_hz;  // false whenever either is NaN
  return candidate.pixel_width > kept.pixel_width;
}

std::int64_t truncatedPoints(double value) {
  if (!std::isfinite(value)) return 0;
  return core::truncatedToInt64(value).value_or(0);
}

}  // namespace

std::size_t MacDisplayModes::HardwareDisplayHash::operator()(const HardwareDisplay& display) const noexcept {
  const std::size_t vendor = std::hash<std::uint32_t>{}(display.vendor);
  return vendor ^ (std::hash<std::uint32_t>{}(display.product) + 0x9e3779b97f4a7c15ULL + (vendor << 6) + (vendor >> 2));
}

MacDisplayModes::HardwareDisplays MacDisplayModes::hardwareDisplays(DisplaySystem& system) {
  HardwareDisplays result;
  if (auto panels = system.hardwarePanels()) {
    for (const auto& [vendor, product] : *panels) result.insert({vendor, product});
  }
  return result;
}

std::vector<core::MacDisplay> MacDisplayModes::displays(DisplaySystem& system) {
  const HardwareDisplays hardware = hardwareDisplays(system);
  std::vector<core::MacDisplay> result;
  for (const auto& screen : system.screens()) {
    if (!screen.display_id) continue;
    const bool is_own_virtual_display =
        screen.vendor == kVirtualDisplayVendor && screen.model == kVirtualDisplayProduct;
    const bool is_known_panel = hardware.count({screen.vendor, screen.model}) > 0;
    if (!screen.is_builtin && !is_own_virtual_display && !is_known_panel) continue;
    core::MacDisplay display;
    display.id = *screen.display_id;
    display.name = screen.localized_name;
    display.width = truncatedPoints(screen.bounds.width);
    display.height = truncatedPoints(screen.bounds.height);
    display.is_main = screen.is_main;
    result.push_back(std::move(display));
  }
  return result;
}

std::vector<DisplayMode> MacDisplayModes::selectModes(const std::vector<DisplayMode>& all,
                                                      const std::optional<DisplayMode>& current) {
  std::map<std::string, DisplayMode> kept;
  for (const auto& mode : all) {
    if (!mode.is_usable_for_desktop) continue;
    auto [it, inserted] = kept.try_emplace(sizeKey(mode), mode);
    if (!inserted && replaces(mode, it->second)) it->second = mode;
  }
  if (current) kept[sizeKey(*current)] = *current;

  std::vector<DisplayMode> result;
  result.reserve(kept.size());
  for (auto& [key, mode] : kept) result.push_back(mode);
  std::stable_sort(result.begin(), result.end(), [](const DisplayMode& a, const DisplayMode& b) {
    if (a.width != b.width) return a.width > b.width;
    return a.height > b.height;
  });
  return result;
}

std::vector<DisplayMode> MacDisplayModes::modes(DisplaySystem& system, std::uint32_t display_id) {
  auto all = system.allModes(display_id);
  if (!all) return {};
  return selectModes(*all, system.currentMode(display_id));
}

bool MacDisplayModes::switchMode(DisplaySystem& system, const DisplayMode& mode, std::uint32_t display_id) {
  return system.switchMode(display_id, mode);
}

core::DisplayModeOption displayModeOption(const DisplayMode& mode) {
  core::DisplayModeOption option;
  option.id = mode.io_mode_id;
  option.width = mode.width;
  option.height = mode.height;
  option.pixel_width = mode.pixel_width;
  option.pixel_height = mode.pixel_height;
  option.refresh_hz = std::isfinite(mode.refresh_hz) ? mode.refresh_hz : 0.0;
  return option;
}

}  // namespace kv::machine
