/*
 * Checks how StaleRows turns reported row changes into bands for a rectangle 720 rows tall. Each
 * change is a from/to pair, and an empty or inverted pair adds nothing. Changes are cut to the
 * rectangle and merged with their neighbours, and the two closest bands are joined when a new one
 * would make too many. addAll marks the whole height stale, and clear drops every band.
 */
#include "app/machine/stale_rows.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace kv::machine {
namespace {

using Band = StaleRows::Band;

// Each case starts from a fresh 720-row StaleRows, adds its pairs in order and compares the
// resulting sorted bands. A gap of 16 rows still joins two bands (120 to 136), while 17 rows keeps
// them apart (120 to 137). In the last case there are five bands, and the closest pair, 210 to 250
// with a gap of 40, is merged into {200, 260}.
TEST(StaleRowsTest, ChangesBecomeFewDisjointBandsCutToTheRectangle) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> added;
    std::vector<Band> bands;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"one change", {{100, 120}}, {{100, 120}}},
      {"cut to the rectangle", {{-10, 5}, {710, 900}}, {{0, 5}, {710, 720}}},
      {"outside or empty: nothing", {{-30, -10}, {800, 900}, {50, 50}, {60, 40}}, {}},
      {"far apart: two bands", {{600, 620}, {395, 420}}, {{395, 420}, {600, 620}}},
      {"overlapping: one", {{100, 150}, {140, 200}}, {{100, 200}}},
      {"within the join gap: one", {{100, 120}, {136, 140}}, {{100, 140}}},
      {"just beyond it: two", {{100, 120}, {137, 140}}, {{100, 120}, {137, 140}}},
      {"one that spans others takes them in", {{10, 20}, {100, 110}, {300, 310}, {0, 200}}, {{0, 200}, {300, 310}}},
      {"a fifth far band joins the two closest", {{0, 10}, {100, 110}, {200, 210}, {250, 260}, {500, 510}},
       {{0, 10}, {100, 110}, {200, 260}, {500, 510}}},
  };
  for (const auto& c : cases) {
    StaleRows stale(720);
    for (const auto& [from, to] : c.added) stale.add(from, to);
    EXPECT_EQ(stale.bands(), c.bands) << c.what;
    EXPECT_EQ(stale.empty(), c.bands.empty()) << c.what;
  }
}

TEST(StaleRowsTest, AllIsTheWholeRectangleAndClearLeavesNothing) {
  StaleRows stale(720);
  stale.add(300, 310);
  stale.addAll();
  EXPECT_EQ(stale.bands(), (std::vector<Band>{{0, 720}}));
  stale.clear();
  EXPECT_TRUE(stale.empty());
}

}  // namespace
}  // namespace kv::machine
