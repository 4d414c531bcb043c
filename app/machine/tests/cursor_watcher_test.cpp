/*
 * Tests for CursorWatcher, driven by a manual run loop and a fake cursor source, so each tick()
 * runs exactly one sample. The fixture places a 16-point arrow at the centre of a 1000×500 display
 * region and collects every report on_cursor delivers. The tests cover the full-image first
 * report, movement thresholds, image size limits, clamping to the display, empty bounds, and the
 * single empty report on stop. A final test reads the pointer on a serial queue and checks that
 * reports still arrive on the loop's thread.
 */
#include "app/machine/cursor_watcher.h"

#include <QImage>
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "app/machine/fake_cursor_source.h"
#include "app/machine/tests/sent_cursor.h"
#include "platform/manual_run_loop.h"
#include "platform/worker_queue.h"

namespace kv::machine {
namespace {


// Builds a square cursor of a single colour with hotspot (1, 2); pixels holds size×size values, so
// the default gives 256 pixels.
CursorImage arrow(int size = 16, std::uint32_t colour = 0xff000000) {
  CursorImage image;
  image.width = size;
  image.height = size;
  image.hotspot_x = 1;
  image.hotspot_y = 2;
  image.pixels.assign(static_cast<std::size_t>(size) * size, colour);
  return image;
}

// Random opaque pixels: nothing for PNG to compress.
CursorImage noise(int size) {
  CursorImage image = arrow(size);
  // The fixed seed makes the noise identical on every run, so the size-limit cases do not change
  // between runs.
  std::mt19937 generator(7);
  for (auto& pixel : image.pixels) pixel = 0xff000000u | (generator() & 0xffffff);
  return image;
}

class CursorWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source->cursor = arrow();
    // With bounds {100, 50, 1000, 500}, x = (600 − 100) / 1000 = 0.5 and y = (300 − 50) / 500 =
    // 0.5.
    source->location = core::DesktopPoint{100 + 500, 50 + 250};  // the middle of the display
    watcher.bounds = {100, 50, 1000, 500};
    watcher.on_cursor = [this](const CursorSample& cursor) { reports.push_back(cursor); };
  }
  // Advancing by exactly one interval fires the sampling timer once.
  void tick() { loop.advance(CursorWatcher::kSampleInterval); }

  platform::ManualRunLoop loop;
  std::shared_ptr<FakeCursorSource> source = std::make_shared<FakeCursorSource>();
  CursorWatcher watcher{loop, source};
  std::vector<CursorSample> reports;
};

TEST_F(CursorWatcherTest, TheFirstTickReportsImageAndPosition) {
  watcher.start();
  EXPECT_TRUE(reports.empty());
  tick();
  ASSERT_EQ(reports.size(), 1u);
  const auto& report = reports[0];
  EXPECT_TRUE(report.is_drawn_by_viewer);
  ASSERT_TRUE(report.image.has_value());
  EXPECT_EQ(report.width, 16);
  EXPECT_EQ(report.height, 16);
  EXPECT_EQ(report.hotspot_x, 1);
  EXPECT_EQ(report.hotspot_y, 2);
  EXPECT_DOUBLE_EQ(*report.x, 0.5);
  EXPECT_DOUBLE_EQ(*report.y, 0.5);
  // The report must also be valid once asSent converts it.
  EXPECT_TRUE(testing::asSent(report).isValid());
}

TEST_F(CursorWatcherTest, TheFirstTickAfterARestartSendsTheSameCursorAgain) {
  watcher.start();
  tick();
  watcher.stop();
  reports.clear();
  watcher.start();
  tick();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].image.has_value());
  EXPECT_TRUE(reports[0].x.has_value());
}

TEST_F(CursorWatcherTest, OnlyMovementAboveTheThresholdIsSent) {
  struct Row {
    double fraction_of_width;
    bool sent;
  };
  // On a 1000-wide region, 0.0004 is a 0.4-point move and 0.0006 a 0.6-point move, so the
  // threshold lies between them; a zero move must stay silent.
  for (const Row row : {Row{0.0004, false}, Row{0.0006, true}, Row{0.0, false}}) {
    SCOPED_TRACE(row.fraction_of_width);
    reports.clear();
    // Restarting puts the last sent position back at the centre, so each row measures its move
    // from 0.5.
    watcher.stop();
    source->location = core::DesktopPoint{600, 300};
    watcher.start();
    tick();
    reports.clear();
    source->location->x += row.fraction_of_width * watcher.bounds.width;
    tick();
    ASSERT_EQ(reports.size(), row.sent ? 1u : 0u);
    if (row.sent) {
      // A move alone carries the position but no image.
      EXPECT_FALSE(reports[0].image.has_value());
      EXPECT_DOUBLE_EQ(*reports[0].x, 0.5 + row.fraction_of_width);
    }
  }
}

TEST_F(CursorWatcherTest, ACursorChangeWithoutMotionSendsTheImageAndTheSamePosition) {
  watcher.start();
  tick();
  // A second tick with nothing changed reports nothing, so the count stays at one.
  tick();
  EXPECT_EQ(reports.size(), 1u);
  source->cursor = arrow(24, 0xffffffff);
  tick();
  ASSERT_EQ(reports.size(), 2u);
  ASSERT_TRUE(reports[1].image.has_value());
  EXPECT_EQ(reports[1].width, 24);
  // Only the image changed, so the new report repeats the earlier position.
  EXPECT_EQ(reports[1].x, reports[0].x);
  EXPECT_EQ(reports[1].y, reports[0].y);
}

TEST_F(CursorWatcherTest, ImagesTooLargeAreNeverSentAndPositionsGoOn) {
  struct Row {
    const char* name;
    CursorImage image;
  };
  const std::vector<Row> rows = {
      {"wider than 128 points", arrow(129)},
      {"taller than 128 points", [] {
         CursorImage tall = arrow(8);
         tall.height = 200;
         // The pixel count is kept at width×height, so the height alone is what breaks the limit.
         tall.pixels.assign(8 * 200, 0xff000000);
         return tall;
       }()},
      {"a PNG over 24,000 bytes", noise(128)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    watcher.stop();
    reports.clear();
    source->cursor = row.image;
    source->location = core::DesktopPoint{600, 300};
    watcher.start();
    tick();
    // The first tick gives the first report and the move gives the second; the third tick sees no
    // change, so exactly two are expected.
    source->location->x += 100;
    tick();
    tick();
    ASSERT_EQ(reports.size(), 2u);  // the first position and the move
    for (const auto& report : reports) {
      EXPECT_FALSE(report.image.has_value());
      EXPECT_TRUE(report.x.has_value());
    }
  }
}

TEST_F(CursorWatcherTest, AnImageThatCouldNotBeSentIsTriedAgainOnceItFits) {
  source->cursor = noise(128);
  watcher.start();
  tick();
  ASSERT_EQ(reports.size(), 1u);
  // The oversized image is dropped but the position is still reported.
  EXPECT_FALSE(reports[0].image.has_value());
  source->cursor = arrow();
  tick();
  ASSERT_EQ(reports.size(), 2u);
  // The position is unchanged, so this report comes only from the new image now fitting.
  EXPECT_TRUE(reports[1].image.has_value());
}

TEST_F(CursorWatcherTest, AnImageWithoutPixelsSendsNoImage) {
  CursorImage unreadable = arrow();
  unreadable.pixels.clear();
  source->cursor = unreadable;
  watcher.start();
  tick();
  ASSERT_EQ(reports.size(), 1u);  // the position only
  EXPECT_FALSE(reports[0].image.has_value());
  tick();
  EXPECT_EQ(reports.size(), 1u);

  // After a real image, an unreadable one counts as a change, but cannot be sent either.
  source->cursor = arrow();
  tick();
  ASSERT_EQ(reports.size(), 2u);
  source->cursor = unreadable;
  tick();
  // The change to an unreadable image has no image to send and the position is unchanged, so
  // nothing is reported.
  EXPECT_EQ(reports.size(), 2u);
}

TEST_F(CursorWatcherTest, APointerOffTheDisplayIsReportedAtTheNearestEdge) {
  struct Row {
    core::DesktopPoint location;
    double x, y;
  };
  const std::vector<Row> rows = {
      {{-2000, 300}, 0.0, 0.5}, {{5000, 300}, 1.0, 0.5}, {{600, -10}, 0.5, 0.0},
      {{600, 9000}, 0.5, 1.0},  {{1100, 550}, 1.0, 1.0},
  };
  watcher.start();
  for (const auto& row : rows) {
    source->location = row.location;
    tick();
    ASSERT_FALSE(reports.empty());
    EXPECT_DOUBLE_EQ(*reports.back().x, row.x);
    EXPECT_DOUBLE_EQ(*reports.back().y, row.y);
  }
}

TEST_F(CursorWatcherTest, AnUnreadableLocationCountsAsTheOrigin) {
  source->location.reset();
  // The origin (0, 0) in bounds starting at (−100, −100) with size 200 maps to (0 + 100) / 200 =
  // 0.5 on both axes.
  watcher.bounds = {-100, -100, 200, 200};
  watcher.start();
  tick();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_DOUBLE_EQ(*reports[0].x, 0.5);
  EXPECT_DOUBLE_EQ(*reports[0].y, 0.5);
}

TEST_F(CursorWatcherTest, EmptyBoundsSendNothing) {
  watcher.bounds = {0, 0, 0, 500};
  watcher.start();
  tick();
  tick();
  EXPECT_TRUE(reports.empty());
  // With zero width no sample is taken at all, not even a cursor read.
  EXPECT_EQ(source->cursor_reads, 0);
}

TEST_F(CursorWatcherTest, StopSendsExactlyOneEmptyReport) {
  watcher.start();
  tick();
  reports.clear();
  watcher.stop();
  // The second stop must not add a second empty report.
  watcher.stop();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], CursorSample{});
  EXPECT_FALSE(reports[0].is_drawn_by_viewer);
  EXPECT_FALSE(reports[0].x.has_value());
  EXPECT_FALSE(reports[0].image.has_value());
  // A whole second after stopping, no timer is left to fire.
  loop.advance(1.0);
  EXPECT_EQ(reports.size(), 1u);  // no more samples
}

TEST_F(CursorWatcherTest, SamplesThirtyTimesASecondAndStartingTwiceChangesNothing) {
  watcher.start();
  watcher.start();
  // 30 reads in one second means one read per thirtieth of a second; the extra 1e-9 lets the 30th
  // tick, due at exactly 1.0, fire despite rounding, and the second start must not add a second
  // timer.
  loop.advance(1.0 + 1e-9);
  EXPECT_EQ(source->cursor_reads, 30);
}

TEST_F(CursorWatcherTest, AWatcherThatIsGoneLeavesNoTimerBehind) {
  {
    // Destroying the started watcher at the end of this scope must cancel its timer.
    CursorWatcher local(loop, source);
    local.bounds = watcher.bounds;
    local.start();
  }
  EXPECT_EQ(loop.pendingTimerCount(), 0u);
}

TEST(CursorPngTest, RendersAtTwiceTheSizeInPoints) {
  // A 16-point image becomes a 32-pixel PNG. 0x80800000 is premultiplied ARGB: alpha 0x80 with red
  // 0x80.
  auto png = CursorWatcher::cursorPNG(arrow(16, 0x80800000));  // half-transparent dark red
  ASSERT_TRUE(png.has_value());
  QImage decoded;
  ASSERT_TRUE(decoded.loadFromData(png->data(), static_cast<int>(png->size()), "PNG"));
  EXPECT_EQ(decoded.width(), 32);
  EXPECT_EQ(decoded.height(), 32);
  EXPECT_TRUE(decoded.hasAlphaChannel());
  const QColor pixel = decoded.pixelColor(10, 10);
  // Allow small rounding from the premultiplied-to-straight conversion.
  EXPECT_NEAR(pixel.alpha(), 128, 2);
  EXPECT_NEAR(pixel.red(), 255, 3);  // premultiplied 0x80 at alpha 0x80: full red
}

TEST(CursorPngTest, RefusesEmptyOversizedAndPixelLessImages) {
  CursorImage empty;
  CursorImage no_pixels = arrow();
  no_pixels.pixels.clear();
  for (const auto& image : {empty, arrow(129), no_pixels}) EXPECT_FALSE(CursorWatcher::cursorPNG(image).has_value());
  // 128 points is still accepted, while 129 is refused.
  EXPECT_TRUE(CursorWatcher::cursorPNG(arrow(128)).has_value());
}

// A pointer that tells on which thread it was last read.
class ThreadNotingCursorSource : public FakeCursorSource {
 public:
  std::optional<core::DesktopPoint> pointerLocation() override {
    // Records the calling thread so the test can tell where the pointer was read.
    read_on = std::this_thread::get_id();
    return location;
  }
  std::thread::id read_on;
};

// The reads are round trips to the display server: they go to the sampling queue, and the
// report comes back on the main loop; a read still out when the watcher stops reports nothing.
TEST(CursorWatcherQueueTest, ThePointerIsReadOffTheMainThreadAndReportedOnIt) {
  platform::ManualRunLoop loop;
  platform::SerialQueue queue("kestrelvane.cursor.test");
  auto source = std::make_shared<ThreadNotingCursorSource>();
  source->cursor = arrow();
  source->location = core::DesktopPoint{600, 300};
  CursorWatcher watcher(loop, source, &queue);
  watcher.bounds = {100, 50, 1000, 500};
  std::vector<CursorSample> reports;
  std::vector<std::thread::id> reported_on;
  watcher.on_cursor = [&](const CursorSample& cursor) {
    reports.push_back(cursor);
    reported_on.push_back(std::this_thread::get_id());
  };
  // The readings come back on the loop, whether while it advances or after.
  const auto waitForReports = [&](std::size_t count) {
    // Polls for up to 100 turns of 0.1 s, running whatever the queue has posted back to the loop.
    for (int turn = 0; turn < 100 && reports.size() < count; ++turn) {
      loop.waitForPost(0.1);
      loop.runPending();
    }
    return reports.size() >= count;
  };
  watcher.start();
  loop.advance(CursorWatcher::kSampleInterval);
  ASSERT_TRUE(waitForReports(1)) << "no reading came back";
  ASSERT_EQ(reports.size(), 1u);
  // The read ran on the queue's thread, while the callback ran on this one.
  EXPECT_NE(source->read_on, std::this_thread::get_id()) << "the pointer was read on the main thread";
  EXPECT_EQ(reported_on[0], std::this_thread::get_id());
  EXPECT_TRUE(reports[0].image.has_value());
  EXPECT_DOUBLE_EQ(reports[0].x.value_or(-1), 0.5);

  // Moved, then stopped before the reading is back: the stop's empty report is the last.
  source->location = core::DesktopPoint{900, 300};
  loop.advance(CursorWatcher::kSampleInterval);
  // The reading for the move is still on the queue or in transit when stop runs.
  watcher.stop();
  const std::size_t stopped = reports.size();
  EXPECT_EQ(reports.back(), CursorSample{});
  // A reading still out comes back after the queue's last task; it reports nothing.
  bool drained = false;
  // The serial queue runs this after the pending read, and its loop post lands after the read's.
  // Once drained is true, the late reading has already been handled.
  queue.post([&loop, &drained] { loop.post([&drained] { drained = true; }); });
  for (int turn = 0; turn < 100 && !drained; ++turn) {
    loop.waitForPost(0.1);
    loop.runPending();
  }
  EXPECT_TRUE(drained);
  // The late reading reported nothing, so the stop's empty report is still the last one.
  EXPECT_EQ(reports.size(), stopped);
  EXPECT_EQ(reports.back(), CursorSample{});
}

}  // namespace
}  // namespace kv::machine
