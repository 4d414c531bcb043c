#include "transport/backend/account_device.h"

#include "core/hash_combine.h"
#include "platform/log.h"

namespace kv::backend {

core::Json AccountDevice::toJson() const {
  return core::JsonObjectWriter().field("id", id).field("name", name).field("kind", kind).field("network", network).take();
}

AccountDevice AccountDevice::fromJson(const core::Json& json) {
  const core::JsonObjectReader reader(json);
  AccountDevice device;
  device.id = reader.required<std::string>("id");
  device.name = reader.required<std::string>("name");
  device.kind = reader.required<Kind>("kind");
  // Another device's report is carried, not relied on: one we cannot read must not hide the
  // device itself.
  if (reader.has("network")) {
    try {
      device.network = signalling::NetworkReport::fromJson(json.at("network"));
    } catch (const core::JsonError& e) {
      platform::logWarning("account", "network report of device {} not read: {}", device.id, e.what());
    }
  }
  return device;
}

std::size_t hashValue(const AccountDevice& device) {
  std::size_t seed = 0;
  core::hashCombine(seed, device.id);
  core::hashCombine(seed, device.name);
  core::hashCombine(seed, std::string(core::caseName(device.kind)));
  if (device.network) {
    core::hashCombine(seed, 1);
    core::hashCombine(seed, *device.network);
  } else {
    core::hashCombine(seed, 0);
  }
  return seed;
}

}  // namespace kv::backend
