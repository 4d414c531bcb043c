#include "app/interface/sign_in_presenters.h"

#include <algorithm>
#include <cmath>

#include "app/interface/presenters.h"
#include "transport/peer/status_lines.h"

namespace kv::ui {

SignedOutLayout signedOutLayout(double width, double height) {
  const double extra = height - 600;
  if (width >= 840 && extra < 130) return {true, 0, kSignedOutSideColumnWidth};
  const double hero = std::min(extra, 260.0);
  return {false, hero >= 130 ? hero : 0, 0};
}

std::string signedOutError(const std::optional<std::string>& account_error,
                           const std::optional<std::string>& session_error) {
  if (account_error) return *account_error;
  return session_error.value_or("");
}

void ErrorSlot::started(Action action) {
  account_stands_ = false;
  page_failure_.clear();
  // The session decides its sentence anew as the invitation starts; a sign-in or a page is not
  // its affair, and what it said of the last invitation goes.
  session_stands_ = action == Action::invitation;
}

std::string ErrorSlot::shown(const std::optional<std::string>& account_error,
                             const std::optional<std::string>& session_error) const {
  if (!page_failure_.empty()) return page_failure_;
  return signedOutError(account_stands_ ? account_error : std::nullopt, session_stands_ ? session_error : std::nullopt);
}

SignInPage signInPage(bool has_code_address, bool is_email_open) {
  if (has_code_address) return SignInPage::email_code;
  return is_email_open ? SignInPage::email_address : SignInPage::buttons;
}

std::string_view signInPageName(SignInPage page) {
  switch (page) {
    case SignInPage::buttons:
      return "buttons";
    case SignInPage::email_address:
      return "emailAddress";
    case SignInPage::email_code:
      return "emailCode";
  }
  return "buttons";
}

double signInButtonsOpacity(bool is_busy) { return is_busy ? 0.55 : 1; }
double noAccountRowOpacity(bool is_busy, bool is_hosting, std::string_view state) {
  namespace status = peer::status;
  static constexpr std::string_view kEndedUnreached[] = {status::timed_out, status::listener_failed,
                                                         status::listener_unavailable, status::invitation_failed};
  const bool ended = std::find(std::begin(kEndedUnreached), std::end(kEndedUnreached), state) != std::end(kEndedUnreached);
  return is_busy || (is_hosting && !ended) ? 0 : 1;
}

bool signedOutShowsSharingPanel(bool has_pending_peer, bool has_invitation, bool is_hosting) {
  return has_pending_peer || has_invitation || is_hosting;
}

std::string termsUrl() { return "https://" + std::string(kMakerDomain) + "/terms"; }
std::string privacyUrl() { return "https://" + std::string(kMakerDomain) + "/privacy"; }

std::string legalPageCouldNotOpen(std::string_view url) {
  if (url == termsUrl()) return "Terms of Use could not open.";
  if (url == privacyUrl()) return "Privacy Policy could not open.";
  return {};
}

SendButtonLook sendButtonLook(std::string_view email, bool is_sending_code) {
  return {!is_sending_code && !email.empty(), email.empty() ? 0.5 : 1.0, is_sending_code ? "Sending code" : "Send code"};
}

bool shouldSendCode(std::string_view email, bool is_sending_code) { return !is_sending_code && !email.empty(); }

std::string filterCode(std::string_view text) {
  std::string digits;
  // Bytes of multi-byte UTF-8 sequences are all above 0x7F, so other scripts' digits never
  // pass for ASCII ones.
  for (const char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
    if (digits.size() == kCodeLength) break;
  }
  return digits;
}

std::optional<std::string> CodeEntry::edit(std::string_view text, bool is_busy) {
  code_ = filterCode(text);
  if (code_.size() < kCodeLength) {
    last_submitted_.reset();
    return std::nullopt;
  }
  if (last_submitted_ == code_) return std::nullopt;
  if (is_busy) return std::nullopt;
  last_submitted_ = code_;
  return code_;
}

void CodeEntry::clear() {
  code_.clear();
  last_submitted_.reset();
}

bool CodeEntry::busyChanged(bool is_busy, bool has_code_address, bool has_error) {
  if (is_busy || !has_code_address || !has_error) return false;
  clear();
  return true;
}

std::string codeHeaderText(const std::optional<std::string>& address) {
  return "Enter the 6-digit code we sent to " + address.value_or("your email") + ".";
}

int highlightedCodeBox(std::size_t code_length, bool is_focused) {
  if (!is_focused) return -1;
  return static_cast<int>(std::min<std::size_t>(code_length, kCodeLength - 1));
}

ResendLine resendLine(const std::optional<Date>& resend_at, Date now, bool is_sending_code, bool is_busy) {
  // Without a date the earliest moment is the distant past.
  const double remaining = resend_at ? std::ceil(resend_at->since_reference - now.since_reference) : -1;
  const long long countdown = remaining >= 1 ? static_cast<long long>(remaining) : 0;
  const bool allowed = countdown == 0 && !is_sending_code && !is_busy;
  if (is_sending_code) return {"Sending code\u2026", allowed};
  if (countdown > 0) return {"Resend code in " + std::to_string(countdown) + "s", allowed};
  return {"Resend code", allowed};
}

}  // namespace kv::ui
