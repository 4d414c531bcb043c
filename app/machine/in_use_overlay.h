#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QPointer>

#include "app/machine/in_use_status.h"
#include "app/machine/screen_overlay.h"
#include "platform/date.h"
#include "platform/run_loop.h"

class QObject;
class QQmlEngine;
class QQuickView;
class QQuickWindow;
class QScreen;

namespace kv::machine {

class InUseStatusQml;

// Covers the machine's own screens while a viewer uses it from afar, with a black window per
// screen that says who uses it (the views of qml/InUseView.qml, in the kv.machine QML module).
// Screens it is told to leave uncovered (the virtual display that the viewer sees) get no
// window. Follows changes of the screen set while shown. During an away hold the windows take clicks, so the person at the
// machine can press "End Dynamic Mode"; otherwise clicks pass through them. Local input is
// blocked separately (LocalInputBlocker); the overlay only draws.
//
// The windows are borderless, kept above all others and left alone by the window manager.
// X has no way to keep a window out of screen capture: the covering windows appear in
// captures of the screens they cover (never in those of an uncovered display).
//
// Needs a QGuiApplication; main thread only.
class InUseOverlay : public ScreenOverlay {
 public:
  // The display id of a screen, as the display list numbers displays; nothing for a screen
  // without one (it is never covered).
  using ScreenIdOf = std::function<std::optional<std::uint32_t>(const QScreen&)>;

  static constexpr double kFadeInSeconds = 0.3;
  static constexpr double kFadeOutSeconds = 0.35;

  // Screen ids on X11: the id of the RandR monitor a screen shows (the atom of its name), as
  // the display system reports it. `display_name` is the display the application shows on.
  static ScreenIdOf x11ScreenIds(const std::string& display_name);

  // `loop` gives the wall clock for the hold's countdown and the Escape progress.
  InUseOverlay(platform::RunLoop& loop, ScreenIdOf screen_id_of);
  ~InUseOverlay() override;
  InUseOverlay(const InUseOverlay&) = delete;
  InUseOverlay& operator=(const InUseOverlay&) = delete;

  // The model all covering windows show; the host session writes it.
  InUseStatus& status() override { return status_; }

  // on_end_dynamic (ScreenOverlay) is called when the person at the machine presses "End
  // Dynamic Mode".

  // Covers every screen not in `uncovered` and keeps doing so as screens come, go or change,
  // until hide(). Windows that exist are re-framed, not re-made (they keep the name they were
  // made with); new ones show `viewer_name` and fade in when `animated`.
  void show(const std::string& viewer_name, std::set<std::uint32_t> uncovered, bool animated) override;
  // Starts the away hold that ends at `until`: the views count down, and the windows take clicks.
  void showAwayHold(Date until) override;
  // Ends the away hold: the views go back, and clicks pass through the windows again.
  void clearAwayHold() override;
  // Takes every window away (fading out when `animated`), ends an away hold and stops following
  // screen changes. Harmless when nothing is shown.
  void hide(bool animated) override;
  // Leaves one more display uncovered from now on, taking its window away at once (the virtual
  // display that appeared after show()).
  void uncover(std::uint32_t display_id) override;

  const std::set<std::uint32_t>& uncovered() const { return uncovered_; }
  // The displays that have a covering window, in id order.
  std::vector<std::uint32_t> coveredDisplays() const;
  // The covering window of a display, or nullptr.
  QQuickWindow* window(std::uint32_t display_id) const;
  const std::string& viewerName() const { return viewer_name_; }
  bool isFollowingScreens() const { return screen_observer_ != nullptr; }

 private:
  void syncWindows(bool animated);
  void scheduleSync();
  void watchScreen(QScreen* screen);
  QQuickView* makeWindow(QScreen& screen, bool animated);
  void retire(QQuickView* view);
  void keepTrack(QQuickView* view);
  void setTakesClicks(bool takes);

  platform::RunLoop& loop_;
  ScreenIdOf screen_id_of_;
  InUseStatus status_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<InUseStatusQml> status_qml_;
  std::map<std::uint32_t, QQuickView*> windows_;  // owned
  std::set<std::uint32_t> uncovered_;
  std::string viewer_name_;
  std::unique_ptr<QObject> screen_observer_;  // set while following screen changes
  std::set<QScreen*> watched_screens_;
  bool sync_pending_ = false;
  // Windows on their way out, until they are deleted.
  std::unique_ptr<std::vector<QPointer<QQuickView>>> retired_;
};

}  // namespace kv::machine
