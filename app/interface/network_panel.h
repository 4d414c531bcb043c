#pragma once

// The network panel's state and its checks of this machine's network, without any view.
//
// Each showing of the panel starts with empty state (no report, no check time, not checking)
// and runs one check bound to that showing. When the panel leaves the screen, the bound check
// is cancelled: whatever it brings back afterwards is neither shown nor handed to `on_report`,
// because a check cut short measures nothing (an interrupted probe reads as "offline" or "UDP
// blocked") and must not reach the account's other devices as this machine's network. A check
// the user asked for ("Check Again") is not bound: it runs to its end and its report is shared
// even when the panel is gone by then. At most one check runs per showing; a request while one
// runs is dropped.
//
// Main thread only. The checker's answer may arrive after the panel is gone: it is dropped.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/date.h"
#include "platform/liveness.h"
#include "transport/signalling/network_report.h"

namespace kv::ui {

class NetworkPanel {
 public:
  // Runs one check bounded by `timeout` seconds and answers on the main thread.
  using Checker = std::function<void(double timeout, std::function<void(signalling::NetworkReport)> done)>;

  NetworkPanel(Checker checker, std::function<Date()> clock);
  ~NetworkPanel();
  NetworkPanel(const NetworkPanel&) = delete;
  NetworkPanel& operator=(const NetworkPanel&) = delete;

  // Every completed check's report of this machine (the main window shares it with the
  // account's devices).
  std::function<void(const signalling::NetworkReport&)> on_report;
  // The state below changed.
  std::function<void()> on_change;

  // The panel came on screen: fresh state and a check bound to this showing.
  void appear();
  // The panel left the screen: its bound check is cancelled.
  void disappear();
  // "Check Again": a check that runs to its end.
  void checkAgain();

  bool is_shown() const { return shown_; }
  bool is_checking() const { return is_checking_; }
  const std::optional<signalling::NetworkReport>& report() const { return report_; }
  const std::optional<Date>& checked_at() const { return checked_at_; }

 private:
  void runCheck(bool bound);
  void changed();

  Checker checker_;
  std::function<Date()> clock_;
  bool shown_ = false;
  std::uint64_t showing_ = 0;             // which showing the state belongs to
  std::shared_ptr<bool> bound_cancelled_;  // the running bound check's flag
  bool is_checking_ = false;
  std::optional<signalling::NetworkReport> report_;
  std::optional<Date> checked_at_;
  platform::Liveness alive_;
};

}  // namespace kv::ui
