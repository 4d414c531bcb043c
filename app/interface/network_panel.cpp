#include "app/interface/network_panel.h"

#include "app/interface/network_presenters.h"

namespace kv::ui {

NetworkPanel::NetworkPanel(Checker checker, std::function<Date()> clock)
    : checker_(std::move(checker)), clock_(std::move(clock)) {}

NetworkPanel::~NetworkPanel() {
  alive_.end();
  if (bound_cancelled_) *bound_cancelled_ = true;
}

void NetworkPanel::appear() {
  if (shown_) return;
  shown_ = true;
  ++showing_;
  is_checking_ = false;
  report_.reset();
  checked_at_.reset();
  changed();
  runCheck(true);
}

void NetworkPanel::disappear() {
  if (!shown_) return;
  shown_ = false;
  if (bound_cancelled_) *bound_cancelled_ = true;
  bound_cancelled_.reset();
}

void NetworkPanel::checkAgain() {
  if (shown_) runCheck(false);
}

void NetworkPanel::runCheck(bool bound) {
  if (is_checking_ || !checker_) return;
  is_checking_ = true;
  changed();
  auto cancelled = std::make_shared<bool>(false);
  if (bound) bound_cancelled_ = cancelled;
  const std::uint64_t showing = showing_;
  checker_(kNetworkCheckTimeout,
           alive_.whileAlive([this, showing, cancelled](signalling::NetworkReport report) {
             if (*cancelled) return;  // cut short with its showing: not a measurement
             if (bound_cancelled_ == cancelled) bound_cancelled_.reset();
             const bool current = shown_ && showing == showing_;
             if (current) {
               report_ = report;
               checked_at_ = clock_();
             }
             if (on_report) on_report(report);
             if (current) {
               is_checking_ = false;
               changed();
             }
           }));
}

void NetworkPanel::changed() {
  if (on_change) on_change();
}

}  // namespace kv::ui
