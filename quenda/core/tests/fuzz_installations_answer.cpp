// Answers of the installations service and stored installation records: parsed or refused.
#include <cstddef>
#include <cstdint>

#include "quenda/core/qnd_installations_api_service.h"
#include "quenda/core/qnd_installations_item.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every reader below gets the same fuzz bytes; its result is dropped, so only a crash counts as
  // a failure.
  const kv::Bytes input(data, data + size);
  // A fixed unregistered request, so the registration answer is parsed as the reply to a known
  // item.
  kv::quenda::QNDInstallationsItem sent("1:1:ios:ab", "app");
  sent.quendaInstallationID = "fAAAAAAAAAAAAAAAAAAAAA";
  sent.registrationStatus = kv::quenda::kQNDInstallationsStatusUnregistered;
  (void)sent.registeredInstallationWithJSONData(input, kv::Date{0});
  (void)kv::quenda::QNDInstallationsItem::authTokenWithGenerateTokenAPIJSONData(input, kv::Date{0});
  (void)kv::quenda::QNDInstallationsStoredItem::unarchive(input);
  (void)kv::quenda::QNDInstallationsAPIService::redactedBody(input);
  return 0;
}
