// The e-mail code sign-in end to end against the stand-in: code request, verification,
// custom-token sign-in, the saved session, the presence socket, and a relaunch.

#include "transport/backend/quenda_session.h"
#include "transport/backend/tests/standin_test.h"

namespace kv::backend {
namespace {

using core::Json;
using testing_support::StandInTest;

// The fixture adds nothing of its own. Every test uses StandInTest's loop, tenant, standin,
// secrets, config and makeService, so each one starts from what StandInTest sets up.
class EmailSignIn : public StandInTest {};

// Runs the whole sign-in, then destroys the service and builds a new one over the same secrets.
// Anything the service kept only in memory is gone after that relaunch.
TEST_F(EmailSignIn, FullFlowSavesTheSessionOpensPresenceAndSurvivesARelaunch) {
  auto service = makeService();
  service->sendEmailCode("  Person@Example.COM \n");
  // is_sending_code turns true inside sendEmailCode itself, before the loop is pumped.
  EXPECT_TRUE(service->is_sending_code.get());
  ASSERT_TRUE(pumpUntil([&] { return !service->is_sending_code.get(); }));
  EXPECT_EQ(service->email_code_address.get(), "person@example.com");
  // With no retry_after in the answer, the resend time defaults to 60 seconds from loop.now().
  // Exact equality holds only while pumping leaves loop.now() where it was.
  EXPECT_EQ(service->email_resend_at.get(), loop.now().adding(60));
  EXPECT_FALSE(service->error_text.get());

  service->verifyEmailCode("123456");
  // verifyEmailCode sets is_busy synchronously. This is the same flag that makes a later
  // sendEmailCode do nothing in SendWaitsForAVerificationInFlight.
  EXPECT_TRUE(service->is_busy.get());
  ASSERT_TRUE(pumpUntil([&] { return !service->is_busy.get(); }));
  // On failure, error_text is streamed into the assertion message so the reason shows.
  ASSERT_TRUE(service->user.get()) << service->error_text->value_or("");
  const AccountUser user = *service->user.get();
  EXPECT_EQ(user.email, "person@example.com");
  // A successful sign-in clears the pending address and leaves the code step. Failed verifications
  // keep it, as VerifyFailuresKeepTheCodeStep shows.
  EXPECT_FALSE(service->email_code_address.get());

  // The session is in the secret store (the ID token is not).
  const auto stored = QuendaSession::decode(*secrets.item(AccountSessionStore::sessionQuery()));
  // Only an item that decodes passes, so a readable session was written.
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->user, user);
  EXPECT_EQ(textOf(*secrets.item(AccountSessionStore::sessionQuery())).find("id-"), std::string::npos);

  // What the service was sent on the way.
  const Json send = standin.requests(loop, tenant, "v1/auth/email/send");
  // Exactly one send request was made, and it already carried the normalised address.
  ASSERT_EQ(send.size(), 1u);
  EXPECT_EQ(send[0]["json"], (Json{{"email", "person@example.com"}}));
  EXPECT_EQ(send[0]["headers"]["Content-Type"], "application/json");
  EXPECT_FALSE(send[0]["headers"].contains("X-Ios-Bundle-Identifier"));
  const Json verify = standin.requests(loop, tenant, "v1/auth/email/verify");
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_EQ(verify[0]["json"], (Json{{"email", "person@example.com"}, {"code", "123456"}}));
  const Json custom = standin.requests(loop, tenant, "v1/accounts:signInWithCustomToken");
  ASSERT_EQ(custom.size(), 1u);
  // The web API key must be the only query parameter; any extra key breaks this equality.
  EXPECT_EQ(custom[0]["query"], (Json{{"key", config.web_api_key}}));
  EXPECT_EQ(custom[0]["headers"]["X-Ios-Bundle-Identifier"], "com.quillbright.kestrelvane");
  EXPECT_EQ(custom[0]["json"]["returnSecureToken"], true);
  // Only the token's type is checked, because its value is whatever the verify answer returned.
  EXPECT_TRUE(custom[0]["json"]["token"].is_string());

  // Presence: Bearer token, and this device in the query.
  ASSERT_TRUE(pumpUntil([&] { return service->is_online.get(); }));
  Json open = connections();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_TRUE(open[0]["authorization"].get<std::string>().starts_with("Bearer id-"));
  // The query must hold exactly device, kind and name.
  EXPECT_EQ(open[0]["query"], (Json{{"device", service->device().id}, {"kind", "mac"}, {"name", "Studio Mac"}}));
  EXPECT_EQ(open[0]["uid"], user.uid);
  // The device list from presence holds one entry, and that entry is this device.
  ASSERT_EQ(service->devices->size(), 1u);
  EXPECT_EQ(service->devices.get()[0].id, service->device().id);
  // Saved so the relaunch can be shown to use a different token.
  const std::string first_token = open[0]["authorization"];

  // Relaunch: the session comes back from the store, the ID token is fetched again and
  // presence reconnects with it.
  service.reset();
  // Destroying the service must close its socket. Waiting for connections() to empty keeps the old
  // socket out of the count below.
  ASSERT_TRUE(pumpUntil([&] { return connections().empty(); }));
  auto relaunched = makeService();
  // user is already set before any pumping, so it is read at construction from the stored session.
  ASSERT_TRUE(relaunched->user.get());
  EXPECT_EQ(*relaunched->user.get(), user);
  ASSERT_TRUE(pumpUntil([&] { return relaunched->is_online.get(); }));
  // The relaunch exchanges the stored refresh token exactly once.
  const Json refresh = standin.requests(loop, tenant, "v1/token");
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0]["headers"]["Content-Type"], "application/x-www-form-urlencoded");
  EXPECT_TRUE(refresh[0]["body"].get<std::string>().starts_with("grant_type=refresh_token&refresh_token=refresh-"));
  open = connections();
  ASSERT_EQ(open.size(), 1u);
  // The new socket uses a newly fetched ID token, not the first one.
  EXPECT_NE(open[0]["authorization"], first_token);
  EXPECT_EQ(open[0]["query"]["device"], relaunched->device().id);
}

// Each address is refused synchronously with one message and never sets is_sending_code. The last
// address is 243 + 12 = 255 characters long.
TEST_F(EmailSignIn, InvalidAddressesAreRefusedWithoutARequest) {
  auto service = makeService();
  const std::string too_long = std::string(243, 'a') + "@example.com";
  for (const std::string& address : {std::string("person@example"), std::string("per son@example.com"), too_long}) {
    service->sendEmailCode(address);
    EXPECT_EQ(service->error_text.get(), "Enter a valid email address.") << address;
    EXPECT_FALSE(service->is_sending_code.get());
  }
  // No refused address produced a request.
  EXPECT_TRUE(standin.requests(loop, tenant, "v1/auth/email/send").empty());
}

// One scripted answer from the send endpoint, paired with what the service should show afterwards.
struct SendCase {
  const char* name;
  Json answer;  // the stand-in's scripted answer
  std::optional<std::string> error;
  // resend_after is in seconds from loop.now(). nullopt means email_resend_at stays unset.
  std::optional<double> resend_after;  // seconds from now; nothing: unchanged (unset)
  // code_step is true when email_code_address is set afterwards.
  bool code_step;
};

// Only the 2xx rows reach the code step. A 429 sets the resend time without it: retry_after 30
// gives "Wait 30 seconds" and now+30, a missing retry_after falls back to 60, and 300 switches to
// the "Too many codes" text. The other failures leave the resend time unset.
TEST_F(EmailSignIn, SendAnswersTable) {
  const SendCase rows[] = {
      {"2xx without retry_after", {{"status", 200}, {"json", Json::object()}}, std::nullopt, 60, true},
      {"2xx with retry_after", {{"status", 202}, {"json", {{"retry_after", 45}}}}, std::nullopt, 45, true},
      {"slow_down 30", {{"status", 429}, {"json", {{"error", "slow_down"}, {"retry_after", 30}}}},
       "Wait 30 seconds before asking for another code.", 30, false},
      {"slow_down without wait", {{"status", 429}, {"json", {{"error", "slow_down"}}}},
       "Wait 60 seconds before asking for another code.", 60, false},
      {"slow_down 300", {{"status", 429}, {"json", {{"error", "slow_down"}, {"retry_after", 300}}}},
       "Too many codes for this address. Try again later.", 300, false},
      {"invalid_email", {{"status", 400}, {"json", {{"error", "invalid_email"}}}}, "Enter a valid email address.",
       std::nullopt, false},
      {"no body", {{"status", 500}, {"raw", ""}}, "Couldn't send a code right now. Try again in a minute.",
       std::nullopt, false},
      {"connection dropped", {{"drop", true}, {"times", 10}}, "No connection. Check your internet and try again.",
       std::nullopt, false},
  };
  for (const auto& row : rows) {
    // Each row gets a new service, so no resend time or code step carries over from an earlier
    // row.
    auto service = makeService();
    Json script = row.answer;
    // The script applies only to the send path.
    script["path"] = "v1/auth/email/send";
    standin.script(loop, tenant, script);
    service->sendEmailCode("someone@example.com");
    ASSERT_TRUE(pumpUntil([&] { return !service->is_sending_code.get(); })) << row.name;
    EXPECT_EQ(service->error_text.get(), row.error) << row.name;
    EXPECT_EQ(service->email_code_address.get().has_value(), row.code_step) << row.name;
    // Clears this row's script before the next row adds its own.
    standin.clearScripts(loop, tenant, "v1/auth/email/send");
    if (row.resend_after) {
      EXPECT_EQ(service->email_resend_at.get(), loop.now().adding(*row.resend_after)) << row.name;
    } else {
      EXPECT_FALSE(service->email_resend_at.get()) << row.name;
    }
  }
}

TEST_F(EmailSignIn, UnreachableServiceSaysNoConnection) {
  // Set before makeService so the new service is built with the unreachable configuration.
  config = standin.unreachableConfig();
  auto service = makeService();
  service->sendEmailCode("someone@example.com");
  ASSERT_TRUE(pumpUntil([&] { return !service->is_sending_code.get(); }));
  // This is the same text as the dropped-connection row of SendAnswersTable.
  EXPECT_EQ(service->error_text.get(), "No connection. Check your internet and try again.");
}

struct VerifyCase {
  const char* name;
  Json answer;
  std::string error;
};

// All rows share one service and one pending address. No failure, including a 200 answer missing
// custom_token or uid, clears the code step or signs in.
TEST_F(EmailSignIn, VerifyFailuresKeepTheCodeStep) {
  const VerifyCase rows[] = {
      {"two tries left", {{"status", 400}, {"json", {{"error", "wrong_code"}, {"attempts_left", 2}}}},
       "That code isn't right. 2 tries left."},
      {"one try left", {{"status", 400}, {"json", {{"error", "wrong_code"}, {"attempts_left", 1}}}},
       "That code isn't right. 1 try left."},
      {"no count", {{"status", 400}, {"json", {{"error", "wrong_code"}}}}, "That code isn't right."},
      {"expired", {{"status", 410}, {"json", {{"error", "expired"}}}}, "That code has expired. Send a new one."},
      {"answer without custom token", {{"status", 200}, {"json", {{"uid", "u1"}}}}, "Sign-in failed. Try again."},
      {"answer without uid", {{"status", 200}, {"json", {{"custom_token", "t"}}}}, "Sign-in failed. Try again."},
  };
  auto service = makeService();
  service->sendEmailCode("someone@example.com");
  ASSERT_TRUE(pumpUntil([&] { return !service->is_sending_code.get(); }));
  for (const auto& row : rows) {
    Json script = row.answer;
    script["path"] = "v1/auth/email/verify";
    standin.script(loop, tenant, script);
    // The code's value is irrelevant here, because the scripted answer decides the result.
    service->verifyEmailCode("000000");
    ASSERT_TRUE(pumpUntil([&] { return !service->is_busy.get(); })) << row.name;
    EXPECT_EQ(service->error_text.get(), row.error) << row.name;
    EXPECT_EQ(service->email_code_address.get(), "someone@example.com") << row.name;
    EXPECT_FALSE(service->user.get()) << row.name;
  }
  // The stand-in's own wrong-code answer counts down.
  service->verifyEmailCode("999999");
  ASSERT_TRUE(pumpUntil([&] { return !service->is_busy.get(); }));
  // This matches the format of the first row's scripted attempts_left of 2.
  EXPECT_EQ(service->error_text.get(), "That code isn't right. 2 tries left.");
}

// With no pending address, verifyEmailCode returns without setting is_busy. pumpBriefly gives any
// stray request time to arrive before the empty check.
TEST_F(EmailSignIn, VerifyWithoutPendingAddressDoesNothing) {
  auto service = makeService();
  service->verifyEmailCode("123456");
  EXPECT_FALSE(service->is_busy.get());
  pumpBriefly();
  EXPECT_TRUE(standin.requests(loop, tenant, "v1/auth/email/verify").empty());
}

// The verify succeeds but the custom-token sign-in drops. Retrying with the same code skips the
// verify endpoint, which stays at one request, and signs in with the token kept from the first
// attempt.
TEST_F(EmailSignIn, SameCodeAfterALostConnectionReusesTheVerifiedToken) {
  auto service = makeService();
  service->sendEmailCode("someone@example.com");
  ASSERT_TRUE(pumpUntil([&] { return !service->is_sending_code.get(); }));
  standin.scriptDrops(loop, tenant, "v1/accounts:signInWithCustomToken");
  service->verifyEmailCode("123456");
  ASSERT_TRUE(pumpUntil([&] { return !service->is_busy.get(); }));
  EXPECT_EQ(service->error_text.get(), "No connection. Check your internet and try again.");
  EXPECT_FALSE(service->user.get());
  standin.clearScripts(loop, tenant, "v1/accounts:signInWithCustomToken");

  service->verifyEmailCode("123456");
  ASSERT_TRUE(pumpUntil([&] { return !service->is_busy.get(); }));
  ASSERT_TRUE(service->user.get()) << service->error_text->value_or("");
  EXPECT_EQ(standin.requests(loop, tenant, "v1/auth/email/verify").size(), 1u);
}

// The kept token goes with the code. A different code therefore calls verify a second time.
TEST_F(EmailSignIn, DifferentCodeAfterALostConnectionVerifiesAgain) {
  auto service = makeService();
  service->sendEmailCode("someone@example.com");
  ASSERT_TRUE(pumpUntil([&] { return !service->is_sending_code.get(); }));
  standin.scriptDrops(loop, tenant, "v1/accounts:signInWithCustomToken");
  service->verifyEmailCode("123456");
  ASSERT_TRUE(pumpUntil([&] { return !service->is_busy.get(); }));
  standin.clearScripts(loop, tenant, "v1/accounts:signInWithCustomToken");
  service->verifyEmailCode("654321");
  ASSERT_TRUE(pumpUntil([&] { return !service->is_busy.get(); }));
  EXPECT_EQ(standin.requests(loop, tenant, "v1/auth/email/verify").size(), 2u);
}

// Unlike a dropped connection, a 400 from the custom-token sign-in discards the kept token. The
// same code then goes through verify again, giving two requests.
TEST_F(EmailSignIn, RefusedCustomTokenForgetsTheVerification) {
  auto service = makeService();
  service->sendEmailCode("someone@example.com");
  ASSERT_TRUE(pumpUntil([&] { return !service->is_sending_code.get(); }));
  standin.script(loop, tenant, Json{{"path", "v1/accounts:signInWithCustomToken"}, {"status", 400}, {"json", Json::object()}});
  service->verifyEmailCode("123456");
  ASSERT_TRUE(pumpUntil([&] { return !service->is_busy.get(); }));
  EXPECT_EQ(service->error_text.get(), "Sign-in failed. Try again.");
  service->verifyEmailCode("123456");
  ASSERT_TRUE(pumpUntil([&] { return !service->is_busy.get(); }));
  EXPECT_EQ(standin.requests(loop, tenant, "v1/auth/email/verify").size(), 2u);
}

TEST_F(EmailSignIn, SendWaitsForAVerificationInFlight) {
  auto service = makeService();
  service->sendEmailCode("someone@example.com");
  ASSERT_TRUE(pumpUntil([&] { return !service->is_sending_code.get(); }));
  service->verifyEmailCode("123456");
  service->sendEmailCode("other@example.com");  // ignored: a verification is busy
  // The ignored send never sets is_sending_code.
  EXPECT_FALSE(service->is_sending_code.get());
  ASSERT_TRUE(pumpUntil([&] { return !service->is_busy.get(); }));
  // Only the first send reached the service.
  EXPECT_EQ(standin.requests(loop, tenant, "v1/auth/email/send").size(), 1u);
}

TEST_F(EmailSignIn, CancelLeavesTheCodeStepAndSignOutClearsIt) {
  auto service = makeService();
  service->sendEmailCode("someone@example.com");
  ASSERT_TRUE(pumpUntil([&] { return !service->is_sending_code.get(); }));
  const auto resend_at = service->email_resend_at.get();
  // Cancel clears the address only; the resend time stays exactly as it was.
  service->cancelEmailCode();
  EXPECT_FALSE(service->email_code_address.get());
  EXPECT_EQ(service->email_resend_at.get(), resend_at);

  // Sign-in and sign-out both leave the code step clear.
  signIn(*service, "someone@example.com");
  service->signOut();
  EXPECT_FALSE(service->email_code_address.get());
  EXPECT_TRUE(service->email_resend_at.get());  // survives sign-out
}

}  // namespace
}  // namespace kv::backend
