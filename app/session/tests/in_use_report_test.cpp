// What the watchdog reports of the machine in use, on its own: the way a session uses the
// machine, the settings line, and where the figures go.

#include "app/session/in_use_report.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "app/machine/in_use_status.h"
#include "app/session/tests/session_displays_bench.h"
#include "platform/fake_defaults.h"

namespace kv::session::in_use_tests {
namespace {

using Feature = backend::FeatureUsage::Feature;

// Keeps every figures set handed to it, in order, so a test can count the writes or see that none
// arrived when the report was built without a writer.
class RecordingWriter : public InUseStatusWriter {
 public:
  void write(const InUseFigures& figures) override { writes.push_back(figures); }
  std::vector<InUseFigures> writes;
};

// The report on the arrangement of the session's displays, with or without a status writer.
struct ReportBench : SessionDisplaysBench {
  // With false the report's writer is null, so show can fall back only on the overlay of a virtual
  // display; the report reads the arrangement of the bench's displays.
  explicit ReportBench(bool with_writer)
      : report(InUseReport::Services{&feature_usage, with_writer ? &writer : nullptr, &displays->arrangement()}) {}

  platform::FakeDefaults defaults;
  // Feature usage on fake defaults, with a callback that drops whatever JSON it is given.
  backend::FeatureUsage feature_usage{"macos", defaults, [](const core::Json&) {}};
  RecordingWriter writer;
  InUseReport report;
};

TEST(InUseReportTest, TheFeatureInUseFollowsTheVirtualDisplayAndNeedsASession) {
  const core::DynamicDisplayState beside{393, 852, core::DynamicDisplaySize::standard, core::DynamicScreens::beside_mac};
  const core::DynamicDisplayState only{393, 852, core::DynamicDisplaySize::standard, core::DynamicScreens::only_this};
  struct Row {
    bool in_session;
    std::optional<core::DynamicDisplayState> dynamic;
    std::optional<Feature> feature;
  };
  // Outside a session no feature is in use, whatever the virtual display; in one, no virtual
  // display means mirror, beside the Mac means extra screen, and only this screen means locked
  // away.
  for (const Row& row : {Row{false, std::nullopt, std::nullopt}, Row{false, only, std::nullopt},
                         Row{true, std::nullopt, Feature::mirror}, Row{true, beside, Feature::extra_screen},
                         Row{true, only, Feature::locked_away}}) {
    EXPECT_EQ(InUseReport::feature(row.in_session, row.dynamic), row.feature)
        << row.in_session << " " << (row.dynamic ? int(row.dynamic->screens) : -1);
  }

  // A counted second belongs to the session; none is counted between sessions.
  ReportBench b(true);
  // A second counted with a session id and a route leaves a current use; one counted with neither
  // clears it.
  b.report.countUse(platform::Uuid::random(), signalling::NetworkRoute::local, 1);
  EXPECT_TRUE(b.feature_usage.has_current_use());
  b.report.countUse(std::nullopt, std::nullopt, 2);
  EXPECT_FALSE(b.feature_usage.has_current_use());
}

TEST(InUseReportTest, TheSettingsLineNamesTheSizeAndTheRate) {
  struct Row {
    CaptureResolution resolution;
    std::int64_t fps;
    const char* text;
  };
  // Maximum is named with "(native)", the others by their height: quad_hd at 60 gives "1440p · up
  // to 60 fps".
  for (const Row& row : {Row{CaptureResolution::maximum, 120, "Maximum (native) · up to 120 fps"},
                         Row{CaptureResolution::quad_hd, 60, "1440p · up to 60 fps"},
                         Row{CaptureResolution::full_hd, 30, "1080p · up to 30 fps"}}) {
    EXPECT_EQ(InUseReport::settingsText(row.resolution, row.fps), row.text);
  }
}

TEST(InUseReportTest, TheFiguresGoToTheWriterElseToAnOverlayOnceThereIsOne) {
  InUseFigures figures;
  figures.viewer = "Pocket Viewer";
  figures.fps = 60;
  figures.settings = "1440p · up to 60 fps";

  // Before a virtual display exists, show succeeds only with a writer; once one exists it succeeds
  // either way. A writer takes both shows (two writes) and the overlay stays blank; without one,
  // the overlay gets the viewer and the settings.
  for (const bool with_writer : {true, false}) {
    SCOPED_TRACE(with_writer ? "with a writer" : "without");
    ReportBench b(with_writer);
    EXPECT_EQ(b.report.show(figures), with_writer);
    ASSERT_NO_FATAL_FAILURE(b.makeVirtualDisplay(core::DynamicScreens::only_this));
    ASSERT_TRUE(b.overlay);
    EXPECT_TRUE(b.report.show(figures));
    EXPECT_EQ(b.writer.writes.size(), with_writer ? 2u : 0u);
    EXPECT_EQ(b.overlay->status().viewer.get(), with_writer ? "" : "Pocket Viewer");
    EXPECT_EQ(b.overlay->status().settings.get(), with_writer ? "" : "1440p · up to 60 fps");
  }
}

}  // namespace
}  // namespace kv::session::in_use_tests
