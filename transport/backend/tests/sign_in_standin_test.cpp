// Apple sign-in and account deletion against the stand-in: a raw nonce holding "+" reaches the
// identity toolkit intact, and the e-mail re-authentication of a deletion survives a
// wrong code and deletes the account.

#include "platform/encoding.h"
#include "transport/backend/sign_in_values.h"
#include "transport/backend/tests/standin_test.h"
#include "transport/signalling/transport_error.h"

namespace kv::backend {
namespace {

using testing_support::StandInTest;

class SignInStandIn : public StandInTest {
 protected:
  // A service whose random bytes are all `fill`.
  std::unique_ptr<AccountService> serviceWithRandom(std::uint8_t fill) {
    AccountService::Context context{loop, defaults, secrets, http, sockets, config, network_check};
    context.random = [fill](std::size_t count) { return std::optional<Bytes>(Bytes(count, fill)); };
    return std::make_unique<AccountService>(AccountDevice::Kind::mac, "Studio Mac", context);
  }
};

TEST_F(SignInStandIn, NativeAppleNonceWithPlusAndSlashReachesTheIdentityToolkitIntact) {
  // 32 bytes of 0xFB read "++++...+w=" in base64.
  auto service = serviceWithRandom(0xFB);
  const std::string raw_nonce = platform::base64Encode(Bytes(32, 0xFB));
  ASSERT_NE(raw_nonce.find('+'), std::string::npos);
  AppleIDRequest request;
  service->prepareAppleRequest(request);
  ASSERT_EQ(request.nonce, sha256Hex(raw_nonce));

  AppleIDCredential credential;
  credential.identity_token = bytesOf(standin.appleIdentityToken(loop, tenant, *request.nonce));
  service->completeApple(AppleAuthorization{credential});
  ASSERT_TRUE(pumpUntil([&] { return service->user.get() || service->error_text.get(); }));
  ASSERT_TRUE(service->user.get()) << service->error_text.get().value_or("");
  EXPECT_EQ(service->user.get()->uid.rfind("apple-", 0), 0u);

  // The same sign-in with the nonce put into the body as it is: the server reads its "+" as
  // spaces, the nonce no longer matches, and the sign-in is refused.
  const std::string token = standin.appleIdentityToken(loop, tenant, *request.nonce);
  std::optional<Outcome<core::Json>> unescaped;
  service->signInWithIdp("id_token=" + token + "&providerId=apple.com&nonce=" + raw_nonce,
                         [&](Outcome<core::Json> outcome) { unescaped = std::move(outcome); });
  ASSERT_TRUE(pumpUntil([&] { return unescaped.has_value(); }));
  EXPECT_FALSE(unescaped->ok());
  EXPECT_TRUE(unescaped->errorAs<signalling::TransportError>());
}

TEST_F(SignInStandIn, EmailDeletionAsksAgainAfterAWrongCodeThenDeletesTheAccount) {
  auto service = makeService();
  signIn(*service);
  const std::string uid = service->user.get()->uid;
  int deleted = 0;
  service->on_account_deleted = [&] { ++deleted; };

  service->deleteAccount();
  ASSERT_TRUE(pumpUntil([&] { return service->deletion_code_prompt.get() == 1; }));
  service->confirmDeletion("000000");
  ASSERT_TRUE(pumpUntil([&] { return service->deletion_code_prompt.get() == 2; }));
  EXPECT_EQ(service->error_text.get(), "That code isn't right. 2 tries left.");
  EXPECT_TRUE(service->is_deleting.get());

  service->confirmDeletion("123456");
  ASSERT_TRUE(pumpUntil([&] { return !service->is_deleting.get(); }));
  EXPECT_FALSE(service->error_text.get());
  EXPECT_FALSE(service->user.get());
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(standin.state(loop, tenant)["users"][uid]["deleted"], true);
}

}  // namespace
}  // namespace kv::backend
