#include "transport/backend/apple_id_authorization.h"

#include "platform/text.h"
#include "transport/backend/account_flow_error.h"
#include "transport/signalling/transport_error.h"

namespace kv::backend {

std::optional<std::string> utf8Text(const Bytes& bytes) {
  std::string text(bytes.begin(), bytes.end());
  if (!platform::isValidUtf8(text)) return std::nullopt;
  return text;
}

void AppleAuthorizationRequest::perform(const std::string& nonce_hash, Completion<AppleIDCredential> done) {
  continuation_ = std::make_shared<Completion<AppleIDCredential>>(std::move(done));
  if (!authorizer_) {
    if (auto waiting = std::exchange(continuation_, nullptr); *waiting)
      (*waiting)(Outcome<AppleIDCredential>::failure(AccountFlowError(AccountFlowError::Kind::could_not_open)));
    return;
  }
  AppleIDRequest request;
  request.nonce = nonce_hash;
  authorizer_->perform(request, [weak = std::weak_ptr(continuation_)](AppleAuthorizationResult result) {
    const auto waiting = weak.lock();
    if (!waiting || !*waiting) return;
    auto finish = std::exchange(*waiting, nullptr);
    if (const auto* error = std::get_if<AppleAuthorizationError>(&result)) {
      if (error->code() == AppleAuthorizationError::kCanceled)
        finish(Outcome<AppleIDCredential>::failure(AccountFlowError(AccountFlowError::Kind::cancelled)));
      else
        finish(Outcome<AppleIDCredential>::failure(*error));
      return;
    }
    const auto& authorization = std::get<AppleAuthorization>(result);
    if (!authorization.apple_id_credential)
      finish(Outcome<AppleIDCredential>::failure(signalling::TransportError::authentication()));
    else
      finish(Outcome<AppleIDCredential>::success(*authorization.apple_id_credential));
  });
}

}  // namespace kv::backend
