#include "app/interface/desktop_hero.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace kv::ui {
namespace {

TEST(HeroClock, ReducedMotionStopsAtTheStillTimeAndAClockSetBackShowsTheFirstFrame) {
  const Date start{500};
  EXPECT_EQ(heroTime(true, start.adding(100), start), 3.5);
  EXPECT_EQ(heroTime(false, start.adding(7.25), start), 7.25);
  EXPECT_EQ(heroTime(false, start.adding(-30), start), 0);
  EXPECT_EQ(heroTime(false, Date{std::nan("")}, start), 0);
  // With the clock set back the click ring never gets a negative size.
  for (double back : {0.1, 1.0, 0.8, 3.0}) {
    const HeroPointer pointer = heroPointer(heroTime(false, start.adding(-back), start), 414, 264);
    EXPECT_GE(pointer.ring_diameter, 0) << back;
  }
  EXPECT_DOUBLE_EQ(heroPhase(7.0), 0.5);
  EXPECT_DOUBLE_EQ(heroPhase(3.5), 3.5);
}

TEST(HeroStill, AtThreeAndAHalfSeconds) {
  const double t = 3.5, p = heroPhase(t);
  EXPECT_EQ(heroLinesShown(p), 5);
  EXPECT_EQ(heroTerminalOpacity(p), 1);
  EXPECT_FALSE(heroBlockCursorVisible(p));
  const HeroPointer pointer = heroPointer(t, 1000, 1000);
  EXPECT_FALSE(pointer.ring_visible);
  EXPECT_EQ(pointer.scale, 1);
  EXPECT_NEAR(pointer.x, 763, 0.5);
  EXPECT_NEAR(pointer.y, 328, 0.5);
  EXPECT_NEAR(heroCornerScale(t), 0.99242, 0.000005);
}

TEST(HeroFitting, TheLargestThreeByTwoRectangleCentred) {
  struct Case {
    double w, h;
    HeroFit fit;
  };
  for (const Case& c : {Case{600, 300, {75, 0, 450, 300, 414, 264}}, Case{300, 600, {0, 200, 300, 200, 264, 164}},
                        Case{450, 300, {0, 0, 450, 300, 414, 264}}, Case{0, 0, {0, 0, 0, 0, 0, 0}}}) {
    const HeroFit fit = heroFit(c.w, c.h);
    EXPECT_DOUBLE_EQ(fit.x, c.fit.x) << c.w << "x" << c.h;
    EXPECT_DOUBLE_EQ(fit.y, c.fit.y);
    EXPECT_DOUBLE_EQ(fit.width, c.fit.width);
    EXPECT_DOUBLE_EQ(fit.height, c.fit.height);
    EXPECT_DOUBLE_EQ(fit.desktop_width, c.fit.desktop_width);
    EXPECT_DOUBLE_EQ(fit.desktop_height, c.fit.desktop_height);
  }
}

TEST(HeroTerminal, LinesFadeAndCursorByPhase) {
  struct Case {
    double p;
    int lines;
    double opacity;
    bool cursor;
  };
  for (const Case& c : {Case{0, 0, 1, true}, Case{0.1, 0, 1, true}, Case{0.2, 1, 1, true}, Case{0.45, 1, 1, true},
                        Case{0.46, 1, 1, false}, Case{0.9, 2, 1, false}, Case{0.91, 2, 1, true}, Case{1.6, 3, 1, false},
                        Case{2.6, 4, 1, false}, Case{3.49, 4, 1, false}, Case{6.05, 5, 1, false}, Case{6.275, 5, 0.5, false}}) {
    EXPECT_EQ(heroLinesShown(c.p), c.lines) << c.p;
    EXPECT_NEAR(heroTerminalOpacity(c.p), c.opacity, 1e-9) << c.p;
    EXPECT_EQ(heroBlockCursorVisible(c.p), c.cursor) << c.p;
  }
  // Wrapping past 6.5 empties the terminal at once.
  EXPECT_EQ(heroLinesShown(heroPhase(6.55)), 0);
  // Check-mark lines show a green mark beside grey text.
  EXPECT_EQ(heroScript()[2].symbol_color, palette::green);
  EXPECT_EQ(heroScript()[2].text_color, palette::secondary);
  EXPECT_EQ(heroScript()[3].text_color, palette::primary);
}

TEST(HeroPointerClick, TheRingGrowsAndFadesAndThePointerPresses) {
  struct Case {
    double t;
    bool ring;
    double diameter, opacity, scale;
  };
  for (const Case& c : {Case{2.8, true, 8, 0.5, 0.88}, Case{2.9, true, 13, 0.5 * (1 - 0.1 / 0.55), 0.88},
                        Case{2.93, true, 14.5, 0.5 * (1 - 0.13 / 0.55), 1}, Case{3.34, true, 35, 0.5 * (0.01 / 0.55), 1},
                        Case{3.36, false, 0, 0, 1}, Case{2.7, false, 0, 0, 1}}) {
    const HeroPointer pointer = heroPointer(c.t, 414, 264);
    EXPECT_EQ(pointer.ring_visible, c.ring) << c.t;
    EXPECT_NEAR(pointer.ring_diameter, c.diameter, 1e-6) << c.t;
    EXPECT_NEAR(pointer.ring_opacity, c.opacity, 1e-6) << c.t;
    EXPECT_EQ(pointer.scale, c.scale) << c.t;
  }
}

TEST(HeroPulseTest, FollowsTheWallClockEveryOnePointFourSeconds) {
  EXPECT_NEAR(heroPulse(Date{0}).halo_diameter, 5, 1e-9);
  EXPECT_NEAR(heroPulse(Date{0}).halo_opacity, 0.35, 1e-9);
  EXPECT_NEAR(heroPulse(Date{1.4 * 1000 + 0.7}).halo_diameter, 9, 1e-6);
  EXPECT_NEAR(heroPulse(Date{-0.35}).q, 0.75, 1e-9);
}

}  // namespace
}  // namespace kv::ui
