#include "app/interface/desktop_hero.h"

#include <algorithm>
#include <cmath>

namespace kv::ui {

double heroTime(bool reduce_motion, Date now, Date start) {
  if (reduce_motion) return kHeroStillTime;
  const double t = now.since_reference - start.since_reference;
  return std::isfinite(t) ? std::max(t, 0.0) : 0.0;
}

double heroPhase(double t) { return std::fmod(t, kHeroLoopSeconds); }

HeroFit heroFit(double offered_width, double offered_height) {
  HeroFit fit;
  fit.width = std::max(0.0, std::min(offered_width, offered_height * 1.5));
  fit.height = fit.width / 1.5;
  fit.x = (offered_width - fit.width) / 2;
  fit.y = (offered_height - fit.height) / 2;
  fit.desktop_width = std::max(0.0, fit.width - 2 * kHeroMargin);
  fit.desktop_height = std::max(0.0, fit.height - 2 * kHeroMargin);
  return fit;
}

double heroCornerScale(double t) { return 1 + 0.012 * std::sin(1.6 * t); }

const std::vector<HeroScriptLine>& heroScript() {
  static const std::vector<HeroScriptLine> script = {
      {0.2, "\u276F", "agent refactor auth", palette::primary, palette::primary},
      {0.9, "\u270E", "editing 6 files", palette::secondary, palette::secondary},
      {1.6, "\u2713", "142 tests passed", palette::green, palette::secondary},
      {2.6, "\u276F", "deploy preview", palette::primary, palette::primary},
      {3.5, "\u2713", "ready in 38s", palette::green, palette::secondary},
  };
  return script;
}

int heroLinesShown(double p) {
  int shown = 0;
  for (const auto& line : heroScript()) shown += p >= line.at ? 1 : 0;
  return shown;
}

double heroTerminalOpacity(double p) { return p > 6.05 ? (kHeroLoopSeconds - p) / 0.45 : 1; }

bool heroBlockCursorVisible(double p) {
  const double blinks = std::floor(2.2 * p);
  return std::fmod(blinks, 2.0) == 0;
}

const std::vector<double>& heroWindowLines() {
  static const std::vector<double> lines = {0.7, 0.45, 0.85, 0.6, 0.5, 0.75};
  return lines;
}

HeroPointer heroPointer(double t, double desktop_width, double desktop_height) {
  HeroPointer pointer;
  const double c = std::fmod(0.6 + t, 3.4);
  pointer.x = (0.5 + 0.28 * std::sin(0.55 * t)) * desktop_width;
  pointer.y = (0.48 + 0.2 * std::sin(0.83 * t + 1.1)) * desktop_height;
  pointer.ring_visible = c < 0.55;
  if (pointer.ring_visible) {
    pointer.ring_diameter = 50 * c + 8;
    pointer.ring_opacity = (1 - c / 0.55) * 0.5;
  }
  pointer.scale = c < 0.12 ? 0.88 : 1;
  return pointer;
}

HeroPulse heroPulse(Date now) {
  double phase = std::fmod(now.since_reference, 1.4);
  if (!std::isfinite(phase)) phase = 0;
  if (phase < 0) phase += 1.4;
  HeroPulse pulse;
  pulse.q = phase / 1.4;
  pulse.halo_diameter = 5 + 8 * pulse.q;
  pulse.halo_opacity = (1 - pulse.q) * 0.35;
  return pulse;
}

}  // namespace kv::ui
