#pragma once

// The signed-out screen's rules: its layout for the window's size, the error it shows, the
// sign-in page's dimming, and the two e-mail steps (the address's send button, the code's
// filter and submission, the resend line). Pure; sizes are in points.

#include <optional>
#include <string>
#include <string_view>

#include "platform/date.h"

namespace kv::ui {

// --- Layout ----------------------------------------------------------------------------------
struct SignedOutLayout {
  bool side_by_side = false;
  double hero_height = 0;      // 0: no illustration (stacked); side by side it takes the row's height
  double column_width = 0;     // the content column; 0: as wide as the root view's column
  bool operator==(const SignedOutLayout&) const = default;
};
// For a window content area of `width` × `height`: side by side (a 380-wide column) when at
// least 840 wide and less than 730 high; otherwise stacked, with the illustration min(H − 600,
// 260) high when that is at least 130, and none below.
SignedOutLayout signedOutLayout(double width, double height);
inline constexpr double kSignedOutSideColumnWidth = 380;
inline constexpr double kSignedOutRowSpacing = 48;
inline constexpr double kHeroBottomPadding = 26;
inline constexpr double kErrorSlotHeight = 44;
// The entrance effect: each element rises this far while it fades in, after its delay.
inline constexpr double kRevealOffset = 12;

// The error slot: the account's error wins over the session's; "" for none.
std::string signedOutError(const std::optional<std::string>& account_error,
                           const std::optional<std::string>& session_error);

// Which of the error slot's sentences still stand: a sentence about a failed action goes when
// the next action starts, and a sentence published after that start is shown. The account's
// sentences come new with each failure; the session's stand until the session changes them, and
// an invitation's start is where it decides them anew (so its own sentence of the last attempt
// is not hidden by a sign-in started since). A page of the legal line that could not open says
// so until the next action.
class ErrorSlot {
 public:
  enum class Action {
    sign_in,     // a sign-in button, the e-mail steps
    page,        // a page of the legal line
    invitation,  // "Create an invitation", or sharing started elsewhere
  };
  void started(Action action);
  void accountErrorPublished() { account_stands_ = true; }
  void sessionErrorPublished() { session_stands_ = true; }
  void pageFailed(std::string sentence) { page_failure_ = std::move(sentence); }
  std::string shown(const std::optional<std::string>& account_error, const std::optional<std::string>& session_error) const;

 private:
  bool account_stands_ = true;
  bool session_stands_ = true;
  std::string page_failure_;
};

// Which page the sign-in area shows: the code step while a code is pending, whatever else;
// the address step once the user chose e-mail; else the buttons.
enum class SignInPage { buttons, email_address, email_code };
SignInPage signInPage(bool has_code_address, bool is_email_open);
std::string_view signInPageName(SignInPage page);

// While a sign-in runs the buttons dim to this and the no-account row vanishes. The row also
// vanishes while sharing: a new invitation would end the running attempt or session unasked.
// An attempt that ended before any viewer reached it (`state`, the session's status line, says
// the invitation expired or could not be offered) has nothing left to end, and its status asks
// for a new invitation: the row offers one.
double signInButtonsOpacity(bool is_busy);
double noAccountRowOpacity(bool is_busy, bool is_hosting, std::string_view state);
// The sharing panel stands on the signed-out screen while any of these holds.
bool signedOutShowsSharingPanel(bool has_pending_peer, bool has_invitation, bool is_hosting);

// The legal line's pages on the product's web site.
std::string termsUrl();
std::string privacyUrl();
// What the window says when the browser could not open one of them ("Terms of Use could not
// open."); "" for another address.
std::string legalPageCouldNotOpen(std::string_view url);

// --- Address step ------------------------------------------------------------------------------
struct SendButtonLook {
  bool enabled = false;
  double opacity = 1;
  std::string accessibility_label;
  bool operator==(const SendButtonLook&) const = default;
};
SendButtonLook sendButtonLook(std::string_view email, bool is_sending_code);
// Whether the step's action asks for a code: not while sending, not for an empty field (a field
// of spaces goes to the service, which refuses it).
bool shouldSendCode(std::string_view email, bool is_sending_code);

// --- Code step ---------------------------------------------------------------------------------
inline constexpr std::size_t kCodeLength = 6;
// The first six ASCII digits of `text`, in order; every other character is dropped.
std::string filterCode(std::string_view text);

// The code step's own state: the code as filtered and the last complete code handed to
// verification. Built empty each time the step appears.
class CodeEntry {
 public:
  const std::string& code() const { return code_; }
  const std::optional<std::string>& last_submitted() const { return last_submitted_; }
  // An edit of the hidden field: stores the filtered text and returns the code to verify, if
  // any: a complete code, not the one just submitted, never while the service is busy.
  std::optional<std::string> edit(std::string_view text, bool is_busy);
  // Clears the code before another code is asked for, or after a failed verification.
  void clear();
  // The service's busy flag changed: after a failed verification (busy ended, the code step
  // still up, an error shown) the digits are cleared; returns whether it did.
  bool busyChanged(bool is_busy, bool has_code_address, bool has_error);

 private:
  std::string code_;
  std::optional<std::string> last_submitted_;
};

// The header: "Enter the 6-digit code we sent to <address>." ("your email" without one).
std::string codeHeaderText(const std::optional<std::string>& address);
// The box the next digit fills (the last one once all six are there), while the field has focus.
int highlightedCodeBox(std::size_t code_length, bool is_focused);

struct ResendLine {
  std::string title;
  bool enabled = false;  // also: underlined and in the primary colour
  bool operator==(const ResendLine&) const = default;
};
// "Sending code…" while sending; "Resend code in Ns" while the service's earliest moment lies
// N (rounded up) seconds ahead; else "Resend code", offered unless a request runs.
ResendLine resendLine(const std::optional<Date>& resend_at, Date now, bool is_sending_code, bool is_busy);

}  // namespace kv::ui
