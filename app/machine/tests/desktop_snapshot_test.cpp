#include "app/machine/desktop_snapshot.h"

#include <QColor>
#include <QImage>
#include <gtest/gtest.h>
#include <pthread.h>

#include <map>
#include <random>

#include "app/machine/fake_desktop_picture_source.h"
#include "platform/manual_run_loop.h"
#include "testing/wait_until.h"
#include "testing/x11_test_client.h"

namespace kv::machine {
namespace {

QImage gradient(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x * 255 / width, y * 255 / height, 128));
  return image;
}

QImage noise(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  std::mt19937 generator(11);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.setPixel(x, y, 0xff000000u | (generator() & 0xffffff));
  return image;
}

QImage decode(const Bytes& jpeg) {
  QImage image;
  image.loadFromData(jpeg.data(), static_cast<int>(jpeg.size()), "JPEG");
  return image;
}

TEST(DesktopSnapshotSizeTest, TheDesktopPictureIsCapturedAtTheTargetSize) {
  struct Row {
    double width, height;
    int max_width;
    core::IntSize expected;
  };
  const std::vector<Row> rows = {
      {1512, 982, 480, {480, 311}},    // the worked example
      {1512, 982, 4000, {1512, 982}},  // never enlarged
      {480, 270, 480, {480, 270}},
      {3840, 2160, 480, {480, 270}},
      {4000, 2, 480, {480, 2}},  // a side below 3 is raised to 2
      {0, 0, 480, {2, 2}},
      {1920, 1080, 0, {2, 2}},
      {1920, 1080, -5, {2, 2}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.width << "x" << row.height << " max " << row.max_width);
    EXPECT_EQ(desktopWindowsPictureSize(row.width, row.height, row.max_width), row.expected);
  }
}

TEST(DesktopSnapshotSizeTest, TheDesktopPictureFileIsScaledToTheMaximumWidth) {
  struct Row {
    int width, height, max_width;
    core::IntSize expected;
  };
  const std::vector<Row> rows = {
      {3000, 2000, 480, {480, 320}},
      {200, 100, 480, {200, 100}},  // never enlarged
      {1, 1, 480, {2, 2}},          // narrower than 2: factor 1, then raised
      {6000, 4, 480, {480, 2}},
  };
  for (const auto& row : rows) EXPECT_EQ(desktopPictureFileSize(row.width, row.height, row.max_width), row.expected);
}

TEST(DesktopSnapshotJpegTest, TheFirstQualityWithinTwentyThousandBytesWins) {
  struct Row {
    const char* name;
    std::map<double, std::optional<std::size_t>> sizes;  // by quality; none = the encoder fails
    std::optional<double> chosen;
  };
  const std::vector<Row> rows = {
      {"fits at once", {{0.7, 12'000}}, 0.7},
      {"too large at 0.7, fits at 0.4", {{0.7, 30'000}, {0.55, 24'000}, {0.4, 15'000}}, 0.4},
      {"exactly the budget fits", {{0.7, 20'000}}, 0.7},
      {"one byte over moves on", {{0.7, 20'001}, {0.55, 19'000}}, 0.55},
      {"a failing encoder moves on", {{0.7, std::nullopt}, {0.55, 10'000}}, 0.55},
      {"an empty result moves on", {{0.7, 0}, {0.55, 10'000}}, 0.55},
      {"too large even at 0.25", {{0.7, 90'000}, {0.55, 70'000}, {0.4, 50'000}, {0.25, 30'000}}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<double> tried;
    auto result = firstJPEGWithinBudget([&](double quality) -> std::optional<Bytes> {
      tried.push_back(quality);
      auto it = row.sizes.find(quality);
      if (it == row.sizes.end() || !it->second) return std::nullopt;
      return Bytes(*it->second, static_cast<std::uint8_t>(quality * 100));
    });
    if (!row.chosen) {
      EXPECT_FALSE(result.has_value());
      EXPECT_EQ(tried, (std::vector<double>{0.7, 0.55, 0.4, 0.25}));
      continue;
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ((*result)[0], static_cast<std::uint8_t>(*row.chosen * 100));
    EXPECT_EQ(tried.back(), *row.chosen);
  }
}

TEST(DesktopSnapshotTest, TheDesktopLevelPictureComesFirst) {
  FakeDesktopPictureSource source;
  source.frame_size = std::pair{1512.0, 982.0};
  source.windows_picture = gradient(1512, 982);
  source.picture_file = gradient(100, 100);
  auto jpeg = desktopSnapshotJPEG(source, 1, 480);
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_LE(jpeg->size(), kDesktopSnapshotMaxBytes);
  EXPECT_EQ(source.asked_width, 480);
  EXPECT_EQ(source.asked_height, 311);
  const QImage image = decode(*jpeg);
  EXPECT_EQ(image.size(), QSize(480, 311));
}

TEST(DesktopSnapshotTest, WithoutADesktopLevelPictureTheFileIsUsedScaledDown) {
  struct Row {
    const char* name;
    std::optional<std::pair<double, double>> frame;
    QSize file_size;
    QSize expected;
  };
  const std::vector<Row> rows = {
      {"no desktop-level picture", std::pair{1512.0, 982.0}, {3000, 2000}, {480, 320}},
      {"a small file is not enlarged", std::pair{1512.0, 982.0}, {200, 100}, {200, 100}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeDesktopPictureSource source;
    source.frame_size = row.frame;
    source.picture_file = gradient(row.file_size.width(), row.file_size.height());
    auto jpeg = desktopSnapshotJPEG(source, 1, 480);
    ASSERT_TRUE(jpeg.has_value());
    EXPECT_EQ(decode(*jpeg).size(), row.expected);
  }
}

TEST(DesktopSnapshotTest, NoPictureOrOneTooDetailedForTheBudgetGivesNothing) {
  FakeDesktopPictureSource nothing;
  nothing.frame_size = std::pair{1512.0, 982.0};
  EXPECT_FALSE(desktopSnapshotJPEG(nothing, 1, 480).has_value());

  FakeDesktopPictureSource detailed;
  detailed.frame_size = std::pair{1512.0, 982.0};
  detailed.windows_picture = noise(1512, 982);
  ASSERT_GT(encodeJPEG(noise(480, 311), 0.25)->size(), kDesktopSnapshotMaxBytes);
  EXPECT_FALSE(desktopSnapshotJPEG(detailed, 1, 480).has_value());
}

TEST(DesktopSnapshotterTest, CompletesOnTheMainLoop) {
  platform::ManualRunLoop loop;
  auto source = std::make_shared<FakeDesktopPictureSource>();
  source->frame_size = std::pair{1512.0, 982.0};
  source->windows_picture = gradient(1512, 982);
  DesktopSnapshotter snapshotter(loop, source);
  std::optional<std::optional<Bytes>> result;
  snapshotter.desktopSnapshotJPEG(1, 480, [&](std::optional<Bytes> jpeg) { result = std::move(jpeg); });
  ASSERT_TRUE(test_support::waitUntil(loop, [&] { return result.has_value(); }));
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(decode(**result).size(), QSize(480, 311));
}

// The snapshot's thread carries a name, so that a crash report tells what it was doing.
TEST(DesktopSnapshotterTest, SnapshotsAreTakenOnANamedThread) {
  struct NamingSource : FakeDesktopPictureSource {
    std::optional<std::pair<double, double>> displayFrameSize(std::uint32_t) override {
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      thread_name = name;
      return std::nullopt;
    }
    std::string thread_name;
  };
  platform::ManualRunLoop loop;
  auto source = std::make_shared<NamingSource>();
  {
    DesktopSnapshotter snapshotter(loop, source);
    snapshotter.desktopSnapshotJPEG(1, 480, [](std::optional<Bytes>) {});
  }  // waits for the worker
  EXPECT_EQ(source->thread_name, "snapshots");
}

TEST(DesktopSnapshotterTest, ACompletionQueuedForAGoneSnapshotterIsDropped) {
  platform::ManualRunLoop loop;
  auto source = std::make_shared<FakeDesktopPictureSource>();
  bool called = false;
  {
    DesktopSnapshotter snapshotter(loop, source);
    snapshotter.desktopSnapshotJPEG(1, 480, [&](std::optional<Bytes>) { called = true; });
  }  // waits for the worker, whose completion is now queued
  EXPECT_EQ(loop.runPending(), 1u);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace kv::machine
