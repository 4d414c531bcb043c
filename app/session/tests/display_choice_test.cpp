// The choice of what is shared on its own, on the manual loop with faked capture, displays and
// permissions: the display shared first, which viewer requests change the stream and when they
// are dropped, the virtual display ended by the user in and between sessions, and the list of
// displays offered.

#include "app/session/display_choice.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/session/session_texts.h"
#include "app/session/tests/session_displays_bench.h"

namespace kv::session::choice_tests {
namespace {

using Action = core::DisplayRequest::Action;
using Bench = SessionDisplaysBench;
constexpr std::uint32_t kDisplay = Bench::kDisplay;
constexpr std::uint32_t kSecond = Bench::kSecond;

core::DisplayRequest scaleRequest(core::StreamScale scale) {
  core::DisplayRequest request;
  request.action = Action::set_stream_scale;
  request.stream_scale = scale;
  return request;
}

core::DisplayRequest displayRequest(std::uint32_t display_id) {
  core::DisplayRequest request;
  request.action = Action::set_display;
  request.display_id = display_id;
  return request;
}

core::DisplayRequest holdRequest(std::int64_t seconds) {
  core::DisplayRequest request;
  request.action = Action::hold_dynamic;
  request.hold_seconds = seconds;
  return request;
}

TEST(DisplayChoiceTest, TheFirstChoiceIsTheMainScreenElseTheFirstNumberedOne) {
  const auto screen = [](std::optional<std::uint32_t> id, bool is_main) {
    machine::SystemScreen made;
    made.display_id = id;
    made.is_main = is_main;
    return made;
  };
  struct Row {
    const char* name;
    std::vector<machine::SystemScreen> screens;
    std::uint32_t chosen;
  };
  const std::vector<Row> rows = {
      {"no screens", {}, 0},
      {"the main one", {screen(3, false), screen(5, true)}, 5},
      {"no main one", {screen(3, false), screen(4, false)}, 3},
      {"a main one without a number", {screen(std::nullopt, true), screen(4, false)}, 4},
      {"none numbered", {screen(std::nullopt, false)}, 0},
  };
  for (const Row& row : rows) EXPECT_EQ(DisplayChoice::firstChoice(row.screens), row.chosen) << row.name;
}

TEST(DisplayChoiceTest, ARequestChangesTheStreamOnlyInASessionWhoseCaptureRunsSteady) {
  enum class Moment { no_session, before_capture, reconfiguring, streaming };
  struct Row {
    const char* name;
    Moment moment;
    core::DisplayRequest request;
    std::vector<std::string> calls;
    bool hold_asked = false;
  };
  core::DisplayRequest end_dynamic;
  end_dynamic.action = Action::end_dynamic;
  const std::vector<Row> rows = {
      {"another scale", Moment::streaming, scaleRequest(core::StreamScale::native),
       {"scale native", "pause input", "started 2"}},
      {"the scale in use", Moment::streaming, scaleRequest(core::StreamScale::balanced), {}},
      {"another offered display", Moment::streaming, displayRequest(kSecond), {"select 8", "pause input", "started 2"}},
      {"a display not offered", Moment::streaming, displayRequest(77), {}},
      {"the display shared", Moment::streaming, displayRequest(kDisplay), {}},
      {"another scale outside a session", Moment::no_session, scaleRequest(core::StreamScale::native), {}},
      {"another scale before capture runs", Moment::before_capture, scaleRequest(core::StreamScale::native), {}},
      {"another display while reconfiguring", Moment::reconfiguring, displayRequest(kSecond), {}},
      {"ending a virtual display there is not", Moment::streaming, end_dynamic, {}},
      {"a hold before capture runs", Moment::before_capture, holdRequest(60), {}, true},
      {"a hold outside a session", Moment::no_session, holdRequest(60), {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bench b;
    if (row.moment == Moment::streaming || row.moment == Moment::reconfiguring) {
      ASSERT_NO_FATAL_FAILURE(b.startStream());
    }
    SessionStream& stream = b.displays->stream();
    if (row.moment == Moment::reconfiguring) stream.setReconfiguring(true);
    if (row.moment == Moment::no_session) b.epoch.reset();
    const auto revision = stream.state().geometry_revision;

    b.displays->choice().request(row.request);
    b.loop.runPending();

    EXPECT_EQ(b.calls, row.calls);
    EXPECT_EQ(b.displays->hold().state().asked_until.has_value(), row.hold_asked);
    const bool restarted = !row.calls.empty();
    EXPECT_EQ(stream.state().geometry_revision, restarted ? revision + 1 : revision);
    if (restarted) {
      EXPECT_EQ(stream.state().geometry->display_id, b.selected);
    }
  }
}

TEST(DisplayChoiceTest, AnEndedVirtualDisplayRestartsTheStreamAMomentLaterOnlyInASession) {
  for (const bool in_session : {true, false}) {
    SCOPED_TRACE(in_session ? "in a session" : "between sessions");
    Bench b;
    if (in_session) {
      ASSERT_NO_FATAL_FAILURE(b.startStream());
    }
    ASSERT_NO_FATAL_FAILURE(b.makeVirtualDisplay());
    SessionStream& stream = b.displays->stream();
    if (!in_session) {
      b.epoch.reset();
      stream.setReconfiguring(true);  // as while a display is held for a viewer away
    }
    b.calls.clear();
    const auto revision = stream.state().geometry_revision;

    b.displays->choice().endVirtualDisplay();
    EXPECT_FALSE(b.displays->arrangement().hasVirtualDisplay());
    core::HostDisplayState told;
    b.displays->arrangement().describe(told);
    EXPECT_EQ(told.dynamic_cancelled, std::optional<bool>(true));
    // Letting the display go begins a reconfiguration of its own, which the restart joins.
    if (!in_session) {
      EXPECT_EQ(b.calls, std::vector<std::string>{"release input"});
      EXPECT_FALSE(stream.isReconfiguring());
      continue;
    }
    EXPECT_EQ(b.calls, (std::vector<std::string>{"pause input", "release input"}));
    EXPECT_TRUE(stream.isReconfiguring());
    b.loop.advance(0.79);
    EXPECT_EQ(stream.state().geometry_revision, revision);
    b.loop.advance(0.02);
    b.loop.runPending();
    EXPECT_EQ(stream.state().geometry_revision, revision + 1);
    EXPECT_FALSE(stream.isReconfiguring());
  }

  Bench none;  // no virtual display: nothing to end
  ASSERT_NO_FATAL_FAILURE(none.startStream());
  none.displays->choice().endVirtualDisplay();
  none.loop.advance(1);
  EXPECT_TRUE(none.calls.empty());
}

TEST(DisplayChoiceTest, TheListChangesOnlyWhenItsDisplaysDoAndTheChoiceLeavesAGoneDisplay) {
  Bench b;
  DisplayChoice& choice = b.displays->choice();
  b.probe.capture = false;
  choice.refreshDisplays();
  b.loop.runPending();
  EXPECT_EQ(b.capture_source->fetch_count, 0) << "not read without the capture permission";
  EXPECT_TRUE(b.calls.empty());

  b.probe.capture = true;
  b.selected = 9;  // no longer there
  choice.refreshDisplays();
  b.loop.runPending();
  EXPECT_EQ(b.calls, (std::vector<std::string>{"displays 7 8", "select 7"}));

  b.calls.clear();
  choice.refreshDisplays();  // the same displays
  b.loop.runPending();
  EXPECT_TRUE(b.calls.empty());

  b.capture_source->content.displays.erase(b.capture_source->content.displays.begin());
  choice.refreshDisplays();
  b.loop.runPending();
  EXPECT_EQ(b.calls, (std::vector<std::string>{"displays 8", "select 8"}));

  b.calls.clear();
  b.capture_source->fetch_error = machine::CapturePlatformError{"no"};
  choice.refreshDisplays();
  b.loop.runPending();
  EXPECT_EQ(b.calls, std::vector<std::string>{std::string("error ") + texts::kCouldNotListDisplays});

  // A list read that completes once the choice is gone is dropped.
  b.calls.clear();
  b.capture_source->fetch_error.reset();
  b.capture_source->content.displays.push_back(machine::CaptureDisplay{kDisplay, Bench::kBounds});
  choice.refreshDisplays();
  b.displays.reset();
  b.loop.runPending();
  EXPECT_TRUE(b.calls.empty());
}

}  // namespace
}  // namespace kv::session::choice_tests
