/*
 * Drives an InvitationRegistry through scripted stories of registrations and consumptions and
 * checks the PairingError case each call raises. Each call is stamped at a second offset from
 * kNow. The stories pin the registry's rules: a token can be registered only while it is unknown,
 * and consuming redeems it once. Expiry is judged against the clock passed to each call, and the
 * calls shown failing leave nothing stored or spent. A last test checks that consume hands back
 * the whole registered invitation.
 */
#include "core/invitation_registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kv::core {
namespace {

const std::string kKey = "Gb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=";
const Date kNow = Date::fromUnix(1'700'000'000);

// Tokens are canonical base64url of 32 bytes; these two differ only in the case of one letter.
const std::string kTokenA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string kTokenALowerCase = "aAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string kTokenB = "__________________________________________8";

// Builds an invitation that expires expires_in seconds after kNow; with the default of 120, any
// consume at offset 120 or later meets the expiry.
PairingInvitation invitation(const std::string& token, double expires_in = 120) {
  return {"192.168.1.20", 50123, token, kKey, kNow.adding(expires_in)};
}

// Runs the action and reports which PairingError case it threw, or nullopt if it returned
// normally; any other exception escapes and fails the test.
std::optional<PairingError::Case> errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const PairingError& e) {
    return e.kind();
  }
  return std::nullopt;
}

// One call on a registry: register an invitation or consume a token, at an offset from kNow.
struct Call {
  enum Op { registers, consumes } op;
  PairingInvitation invitation;  // for registers
  std::string token;             // for consumes
  // Seconds after kNow, passed as the call's now; offsets need not grow, as
  // expired_consume_leaves_entry_unconsumed steps back from 130 to 10.
  double at = 0;
  // The case the call must raise; nullopt means the call must succeed.
  std::optional<PairingError::Case> error;
};

Call reg(PairingInvitation i, double at, std::optional<PairingError::Case> error = std::nullopt) {
  return {Call::registers, std::move(i), {}, at, error};
}
Call use(std::string token, double at, std::optional<PairingError::Case> error = std::nullopt) {
  return {Call::consumes, {}, std::move(token), at, error};
}

struct Story {
  const char* name;
  std::vector<Call> calls;
};

class InvitationRegistryStory : public testing::TestWithParam<Story> {};

// All calls of a story run in order against one registry, so each expectation depends on what
// earlier calls stored or spent; the index in the message names the failing call.
TEST_P(InvitationRegistryStory, RedeemsEachTokenOnce) {
  InvitationRegistry registry;
  const auto& calls = GetParam().calls;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    const Date now = kNow.adding(call.at);
    if (call.op == Call::registers) {
      EXPECT_EQ(errorOf([&] { registry.registerInvitation(call.invitation, now); }), call.error) << "call " << i;
    } else {
      std::optional<PairingInvitation> redeemed;
      EXPECT_EQ(errorOf([&] { redeemed = registry.consume(call.token, now); }), call.error) << "call " << i;
      // The returned invitation is checked only when the call succeeds, and it must carry the
      // token that was asked for.
      if (!call.error && redeemed) {
        EXPECT_EQ(redeemed->token, call.token) << "call " << i;
      }
    }
  }
}

constexpr auto kConsumed = PairingError::consumedInvitation;
constexpr auto kUnknown = PairingError::unknownInvitation;
constexpr auto kExpired = PairingError::expiredInvitation;
constexpr auto kMalformed = PairingError::malformedInvitation;

// In consume_at_expiry, an invitation registered at 0 with 120 seconds is already expired at
// offset 120 exactly, and still at 121. In consume_after_expiry_of_consumed_token, expiry outranks
// consumption: a spent token asked for after its expiry reports expired, not consumed. Registering
// a token the registry already holds reports consumed, whether it was spent or not and whatever
// its other fields.
const Story kStories[] = {
    {"register_twice", {reg(invitation(kTokenA), 0), reg(invitation(kTokenA), 1, kConsumed), use(kTokenA, 2)}},
    {"register_same_token_with_other_fields",
     {reg(invitation(kTokenA), 0), reg(invitation(kTokenA, 60), 1, kConsumed)}},
    {"consume_unregistered", {use(kTokenA, 0, kUnknown)}},
    {"consume_differs_in_letter_case", {reg(invitation(kTokenA), 0), use(kTokenALowerCase, 1, kUnknown)}},
    {"consume_once_then_again", {reg(invitation(kTokenA), 0), use(kTokenA, 1), use(kTokenA, 2, kConsumed)}},
    {"consume_at_expiry", {reg(invitation(kTokenA), 0), use(kTokenA, 120, kExpired), use(kTokenA, 121, kExpired)}},
    {"consume_after_expiry_of_consumed_token",
     {reg(invitation(kTokenA), 0), use(kTokenA, 1), use(kTokenA, 121, kExpired)}},
    {"expired_consume_leaves_entry_unconsumed",
     // The clock may run back (a wall clock); the entry was not spent by the failed call.
     {reg(invitation(kTokenA), 0), use(kTokenA, 130, kExpired), use(kTokenA, 10)}},
    {"register_expired_stores_nothing",
     {reg(invitation(kTokenA, 120), 120, kExpired), use(kTokenA, 0, kUnknown), reg(invitation(kTokenA), 0)}},
    {"register_malformed_stores_nothing",
     {reg(invitation("short"), 0, kMalformed), use("short", 0, kUnknown)}},
    {"register_after_consume", {reg(invitation(kTokenA), 0), use(kTokenA, 1), reg(invitation(kTokenA), 2, kConsumed)}},
    {"tokens_are_independent",
     {reg(invitation(kTokenA), 0), reg(invitation(kTokenB), 0), use(kTokenB, 1), use(kTokenA, 2),
      use(kTokenB, 3, kConsumed)}},
};
INSTANTIATE_TEST_SUITE_P(Rows, InvitationRegistryStory, testing::ValuesIn(kStories),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(InvitationRegistry, ConsumeReturnsTheRegisteredInvitation) {
  InvitationRegistry registry;
  // create draws a fresh token, so this checks that consume returns the whole equal invitation,
  // not just an entry with a matching token.
  const auto created = PairingInvitation::create("10.0.0.5", 7000, kKey, kNow, 120);
  registry.registerInvitation(created, kNow);
  EXPECT_EQ(registry.consume(created.token, kNow.adding(60)), created);
}

}  // namespace
}  // namespace kv::core
