#include "app/session/pairing_decision.h"

#include <stdexcept>
#include <utility>

#include "platform/main_thread.h"
#include "platform/off_loop.h"

namespace kv::session {

namespace {

platform::RunLoop& loopOf(platform::RunLoop* loop) {
  if (!loop) throw std::invalid_argument("PairingDecision needs a run loop");
  return *loop;
}

}  // namespace

PairingDecision::PairingDecision(Services services, Hooks hooks)
    : loop_(loopOf(services.run_loop)),
      secret_work_(services.secret_work),
      trusted_viewers_(std::move(services.trusted_viewers)),
      auto_approval_(std::move(services.auto_approval)),
      hooks_(std::move(hooks)) {}

void PairingDecision::request(const signalling::PairingRequest& request) {
  const auto generation = state_.generation.advance();
  const auto signed_in = hooks_.account();
  if (!hooks_.from_account_device() || !signed_in) {
    decide(request, false);
    return;
  }
  platform::runOffLoop(
      secret_work_, loop_,
      [viewers = trusted_viewers_, identity = request.identity, account = *signed_in] {
        return viewers->isTrusted(identity, account);
      },
      alive_.whileAlive([this, generation, request](bool trusted) {
        if (state_.generation.isCurrent(generation)) decide(request, trusted);
      }));
}

void PairingDecision::decide(const signalling::PairingRequest& request, bool trusted) {
  if (trusted) {
    approve();
    return;
  }
  state_.pending = request;
  hooks_.publish_pending(request.name);
  state_.is_new_device = hooks_.from_account_device();
  hooks_.publish_new_device(state_.is_new_device);
  if (state_.is_new_device && hooks_.account() && auto_approval_->isOn(loop_.now())) {
    approve();
    return;
  }
  if (state_.is_new_device) hooks_.attention();
}

void PairingDecision::approve() {
  KV_ASSERT_MAIN_THREAD();
  if (!hooks_.permitted()) {
    decline();
    hooks_.refused();
    return;
  }
  if (state_.is_new_device && state_.pending) {
    updateViewers([request = *state_.pending, now = loop_.now()](signalling::TrustedViewers& viewers,
                                                                 const std::string& account) {
      viewers.trust(request, account, now);
    });
  }
  hooks_.accept();
}

void PairingDecision::decline() {
  KV_ASSERT_MAIN_THREAD();
  state_.generation.advance();
  hooks_.reject();
  clear(false);
}

void PairingDecision::clear(bool advance) {
  if (advance) state_.generation.advance();
  hooks_.publish_pending(std::nullopt);
  state_.pending.reset();
  state_.is_new_device = false;
  hooks_.publish_new_device(false);
}

void PairingDecision::refreshAutoApproval() {
  KV_ASSERT_MAIN_THREAD();
  state_.auto_approve_timer.cancel();
  const auto until = auto_approval_->until(loop_.now());
  hooks_.publish_auto_approve_until(until);
  if (until) {
    const double delay = until->since_reference - loop_.now().since_reference + 1;
    state_.auto_approve_timer = loop_.schedule(delay, alive_.whileAlive([this] { refreshAutoApproval(); }));
  }
}

void PairingDecision::updateViewers(
    std::function<void(signalling::TrustedViewers&, const std::string& account)> work) {
  const auto signed_in = hooks_.account();
  if (!signed_in) return;
  platform::runOffLoop(
      secret_work_, loop_,
      [viewers = trusted_viewers_, account = *signed_in, work = std::move(work)] {
        if (work) work(*viewers, account);
        return viewers->viewers(account);
      },
      alive_.whileAlive([this, account = *signed_in](std::vector<signalling::TrustedViewer> list) {
        if (hooks_.account() == account) hooks_.publish_viewers(std::move(list));
      }));
}

void PairingDecision::forget(const Bytes& identity) {
  KV_ASSERT_MAIN_THREAD();
  updateViewers([identity](signalling::TrustedViewers& viewers, const std::string& account) {
    viewers.remove(identity, account);
  });
}

}  // namespace kv::session
