// The account service's pure rules: error sentences, form bodies, the address rule, token
// lifetimes and shortened device names.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "transport/backend/account_error_text.h"
#include "transport/backend/email_address.h"
#include "transport/backend/email_code_error.h"
#include "transport/backend/form_encoding.h"
#include "transport/backend/http_client.h"
#include "transport/backend/token_lifetime.h"
#include "transport/signalling/transport_error.h"

namespace kv::backend {
namespace {

// One row of the error-text table: a thrown error and the sentence accountErrorText must give for
// it. A null pointer stands for no error at all.
struct ErrorTextCase {
  std::exception_ptr error;
  std::string text;
};

// Wraps an EmailCodeError with the service's refusal code and an optional retry delay and attempts
// count, the two numbers that change the sentence.
std::exception_ptr refusal(std::string code, std::optional<std::int64_t> retry = std::nullopt,
                           std::optional<std::int64_t> attempts = std::nullopt) {
  return std::make_exception_ptr(EmailCodeError(std::move(code), retry, attempts));
}

TEST(AccountErrorText, SentenceForEveryKindOfFailure) {
  // For slow_down, a missing delay reads as 60 seconds, delays up to 120 are named, and anything
  // above 120 gives the too-many-codes sentence. wrong_code adds the tries left, singular for 1,
  // and unknown codes share the unavailable sentence. Network errors have their own text; every
  // other failure, null included, gets the generic sign-in text.
  const ErrorTextCase rows[] = {
      {refusal("invalid_email"), "Enter a valid email address."},
      {refusal("slow_down", 30), "Wait 30 seconds before asking for another code."},
      {refusal("slow_down"), "Wait 60 seconds before asking for another code."},
      {refusal("slow_down", 120), "Wait 120 seconds before asking for another code."},
      {refusal("slow_down", 121), "Too many codes for this address. Try again later."},
      {refusal("slow_down", 300), "Too many codes for this address. Try again later."},
      {refusal("wrong_code"), "That code isn't right."},
      {refusal("wrong_code", std::nullopt, 2), "That code isn't right. 2 tries left."},
      {refusal("wrong_code", std::nullopt, 1), "That code isn't right. 1 try left."},
      {refusal("wrong_code", std::nullopt, 0), "That code isn't right. 0 tries left."},
      {refusal("expired"), "That code has expired. Send a new one."},
      {refusal("unavailable"), "Couldn't send a code right now. Try again in a minute."},
      {refusal("something_new"), "Couldn't send a code right now. Try again in a minute."},
      {std::make_exception_ptr(NetworkError("no connection")), "No connection. Check your internet and try again."},
      {std::make_exception_ptr(signalling::TransportError::authentication()), "Sign-in failed. Try again."},
      {std::make_exception_ptr(signalling::TransportError::unavailable()), "Sign-in failed. Try again."},
      {std::make_exception_ptr(std::runtime_error("missing field")), "Sign-in failed. Try again."},
      {nullptr, "Sign-in failed. Try again."},
  };
  for (const auto& row : rows) EXPECT_EQ(accountErrorText(row.error), row.text);
}

// formEncode joins name=value pairs with & in the given order and percent-encodes all but letters,
// digits and -._~. So '+' becomes %2B and a space becomes %20, never '+'. A non-ASCII letter is
// encoded byte by byte, é as %C3%A9.
TEST(FormEncoding, PlusAndSpaceArePercentEncodedAndOrderIsKept) {
  const struct {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
  } rows[] = {
      {{{"grant_type", "refresh_token"}, {"refresh_token", "a+b c"}}, "grant_type=refresh_token&refresh_token=a%2Bb%20c"},
      {{{"b", "1"}, {"a", "2"}}, "b=1&a=2"},
      {{{"k", "x&y=z#w%"}}, "k=x%26y%3Dz%23w%25"},
      {{{"k", "é"}}, "k=%C3%A9"},
      {{{"k", "-._~"}}, "k=-._~"},
      {{}, ""},
  };
  for (const auto& row : rows) EXPECT_EQ(formEncode(row.fields), row.body);
}

TEST(EmailAddress, NormalisedByTrimmingAndLowerCasing) {
  EXPECT_EQ(normalizedEmailAddress("  Person@Example.COM \n"), "person@example.com");
  // Trimming covers Unicode whitespace such as the no-break space and line separator. Lower-casing
  // reaches non-ASCII letters, so É becomes é.
  EXPECT_EQ(normalizedEmailAddress("\t\u00a0ÉVA@Example.com\u2028"), "éva@example.com");
  EXPECT_EQ(normalizedEmailAddress(""), "");
}

// An address may be at most 254 characters. It needs text before a single @, no spaces, and text
// between the @ and some later dot.
TEST(EmailAddress, RuleTable) {
  const std::string local(243, 'a');  // 243 + "@example.com" (12) = 255
  const struct {
    std::string address;
    bool valid;
  } rows[] = {
      {"person@example.com", true},
      {"person@mail.example.co.uk", true},
      {"a@b.c", true},
      {"a@b.c.", true},  // the part after the dot may itself hold dots
      {"person@example", false},
      {"per son@example.com", false},
      {"person@exa mple.com", false},
      {"person@@example.com", false},
      {"@example.com", false},
      {"person@.com", false},
      {"a@b..c", true},  // any dot after the "@" may be the one the pattern needs
      {local.substr(1) + "@example.com", true},  // 254 characters
      {local + "@example.com", false},           // 255 characters
      {"", false},
  };
  // The address is streamed on failure so a failing row names itself.
  for (const auto& row : rows) EXPECT_EQ(isValidEmailAddress(row.address), row.valid) << row.address;
}

// tokenLifetimeSeconds reads the lifetime text and subtracts 120 seconds, so "3600" gives 3600 −
// 120 = 3480 and "0" gives −120. Only an optional sign, digits and one optional point pass. A JSON
// number, blanks, exponents, hex, infinity, NaN or a value past any finite double all give 3480.
TEST(TokenLifetime, OnlyAPlainFiniteDecimalCounts) {
  const struct {
    core::Json value;
    double seconds;
  } rows[] = {
      {"3600", 3480},
      {"60", -60},
      {"3600.5", 3480.5},
      {"+100", -20},
      {"-5", -125},
      {".5", -119.5},
      {"0", -120},
      {3600, 3480},  // a JSON number is not the text the service sends
      {"", 3480},
      {"inf", 3480},
      {"infinity", 3480},
      {"nan", 3480},
      {"NaN", 3480},
      {"0x10", 3480},
      {"1e3", 3480},
      {" 3600", 3480},
      {"3600 ", 3480},
      {"36,00", 3480},
      {"1.2.3", 3480},
      {"+", 3480},
      {".", 3480},
      {std::string(400, '9'), 3480},  // beyond any finite double
      {nullptr, 3480},
  };
  for (const auto& row : rows) EXPECT_EQ(tokenLifetimeSeconds(&row.value), row.seconds) << row.value.dump();
  // A null pointer, not only a null JSON value, must give the default constant.
  EXPECT_EQ(tokenLifetimeSeconds(nullptr), kDefaultTokenLifetimeSeconds);
}

}  // namespace
}  // namespace kv::backend
