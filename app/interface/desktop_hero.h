#pragma once

// The welcome illustration's arithmetic: a miniature desktop on which a terminal prints a short
// script, a pointer wanders and clicks, and a "LIVE" chip pulses. Everything drawn is a pure
// function of t (seconds since the illustration appeared), its loop phase p and, for the chip,
// the wall clock. Sizes are in points.

#include <string>
#include <vector>

#include "app/interface/presenters.h"
#include "platform/date.h"

namespace kv::ui {

inline constexpr double kHeroLoopSeconds = 6.5;
// The still picture drawn while the desktop asks for reduced motion.
inline constexpr double kHeroStillTime = 3.5;
inline constexpr double kHeroMargin = 18;

// t: the still time under reduced motion, else the seconds since `start`; never below 0, so a
// clock set back shows the first frame rather than negative sizes.
double heroTime(bool reduce_motion, Date now, Date start);
// p: t within the current 6.5 s loop.
double heroPhase(double t);

// The largest 3:2 rectangle that fits the space offered, centred in it, and the desktop inside
// it (18 smaller on every side).
struct HeroFit {
  double x = 0, y = 0, width = 0, height = 0;
  double desktop_width = 0, desktop_height = 0;
};
HeroFit heroFit(double offered_width, double offered_height);

// The viewfinder frame's breathing scale.
double heroCornerScale(double t);

struct HeroScriptLine {
  double at;
  std::string symbol;
  std::string text;
  Rgba symbol_color;
  Rgba text_color;  // the primary lines keep their colour; the others show grey text
};
const std::vector<HeroScriptLine>& heroScript();
// How many script lines are printed at phase p (a line shows once p reaches its time).
int heroLinesShown(double p);
// The printed lines' opacity: they fade out over the loop's last 0.45 s.
double heroTerminalOpacity(double p);
// The block cursor blinks every 1/2.2 s, visible first.
bool heroBlockCursorVisible(double p);
// The miniature window's placeholder lines, as fractions of its text width.
const std::vector<double>& heroWindowLines();

struct HeroPointer {
  double x = 0, y = 0;  // the pointer's tip in the desktop
  bool ring_visible = false;
  double ring_diameter = 0;
  double ring_opacity = 0;
  double scale = 1;  // 0.88 while pressed
};
HeroPointer heroPointer(double t, double desktop_width, double desktop_height);

// The LIVE chip's pulse, from the wall clock: q in [0, 1) with a 1.4 s period.
struct HeroPulse {
  double q = 0;
  double halo_diameter = 5;
  double halo_opacity = 0.35;
};
HeroPulse heroPulse(Date now);

}  // namespace kv::ui
