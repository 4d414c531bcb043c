#pragma once

// One device of the account, as the presence service lists it.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/wire_json.h"
#include "transport/signalling/network_report.h"

namespace kv::backend {

struct AccountDevice {
  enum class Kind { mac, ios };

  std::string id;    // this Mac's comes from the "kestrelvane.device_id" default
  std::string name;  // display name shown to the account's other devices
  Kind kind = Kind::mac;
  std::optional<signalling::NetworkReport> network;

  bool operator==(const AccountDevice&) const = default;

  // Reading needs "id", "name" and a "kind" of "mac" or "ios"; a "network" value that is not a
  // network report is dropped (the device still reads, without a report). Throws
  // core::JsonError.
  core::Json toJson() const;
  static AccountDevice fromJson(const core::Json& json);
};

std::size_t hashValue(const AccountDevice& device);

}  // namespace kv::backend

template <>
struct kv::core::JsonEnumCases<kv::backend::AccountDevice::Kind> {
  static constexpr std::array cases = {
      std::pair{kv::backend::AccountDevice::Kind::mac, std::string_view("mac")},
      std::pair{kv::backend::AccountDevice::Kind::ios, std::string_view("ios")},
  };
};

template <>
struct std::hash<kv::backend::AccountDevice> {
  std::size_t operator()(const kv::backend::AccountDevice& device) const noexcept {
    return kv::backend::hashValue(device);
  }
};
