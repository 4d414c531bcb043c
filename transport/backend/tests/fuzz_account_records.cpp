// Feeds arbitrary bytes to every reader of account data that comes from the network or the
// secret store: presence packets, stored sessions, devices, users, update policies, service
// refusals and token lifetimes. None may crash, hang or leak, whatever arrives.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transport/backend/account_device.h"
#include "transport/backend/account_user.h"
#include "transport/backend/email_code_error.h"
#include "transport/backend/json_fields.h"
#include "transport/backend/presence_packet.h"
#include "transport/backend/quenda_session.h"
#include "transport/backend/token_lifetime.h"
#include "transport/backend/update_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kv;
  using namespace kv::backend;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto packet = PresencePacket::decode(text)) {
    (void)packet->toJson().dump(-1, ' ', false, core::Json::error_handler_t::replace);
    if (packet->devices)
      for (const auto& device : *packet->devices) (void)hashValue(device);
  }
  if (const auto session = QuendaSession::decode(Bytes(data, data + size))) (void)session->encoded();
  (void)UpdatePolicy::decode(text);

  const core::Json body = objectFromBody(text);
  (void)EmailCodeError::fromBody(body);
  for (const char* key : {"expiresIn", "expires_in"})
    if (body.contains(key)) (void)tokenLifetimeSeconds(&body.at(key));
  try {
    (void)AccountDevice::fromJson(body);
  } catch (const core::JsonError&) {
  }
  try {
    (void)AccountUser::fromJson(body);
  } catch (const core::JsonError&) {
  }
  return 0;
}
