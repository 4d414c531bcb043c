#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/date.h"

namespace kv::quenda {

// The network as the session event reports it.
class NetworkInfoProtocol {
 public:
  virtual ~NetworkInfoProtocol() = default;
  virtual int networkType() const = 0;
  virtual std::string mobileSubtype() const = 0;
};

// From the core's network facts (always "unknown" on this platform).
class NetworkInfo : public NetworkInfoProtocol {
 public:
  int networkType() const override;
  std::string mobileSubtype() const override;
};

// Where the run environment comes from: "prod" 0, "staging" 1, "autopush" 2.
enum class SessionsRunEnvironment : int { Prod = 0, Staging = 1, Autopush = 2 };

// Application and device facts for the session event and the settings download.
class ApplicationInfoProtocol {
 public:
  virtual ~ApplicationInfoProtocol() = default;
  virtual std::string appID() const = 0;
  virtual std::string sdkVersion() const = 0;
  virtual std::string osVersion() const = 0;
  virtual std::string deviceModel() const = 0;
  virtual std::string devicePlatform() const = 0;
  virtual std::string appBuildVersion() const = 0;
  virtual std::string appDisplayVersion() const = 0;
  virtual SessionsRunEnvironment environment() const = 0;
  virtual std::string mobileCode() const = 0;
  virtual const NetworkInfoProtocol& networkInfo() const = 0;
  // The main bundle's Info keys (a JSON object), for the local settings overrides.
  virtual nlohmann::json infoDictionary() const = 0;
};

class ApplicationInfo : public ApplicationInfoProtocol {
 public:
  // `infoDict` is the main bundle's Info dictionary (a JSON object, or null when there is none).
  ApplicationInfo(std::string appID, std::shared_ptr<NetworkInfoProtocol> networkInfo,
                  std::map<std::string, std::string> envParams, nlohmann::json infoDict);
  // With the process environment and the host's main bundle.
  static std::shared_ptr<ApplicationInfo> current(const std::string& appID);

  std::string appID() const override { return appID_; }
  std::string sdkVersion() const override;
  std::string osVersion() const override;
  std::string deviceModel() const override;
  std::string devicePlatform() const override;
  std::string appBuildVersion() const override;
  std::string appDisplayVersion() const override;
  SessionsRunEnvironment environment() const override;
  std::string mobileCode() const override { return {}; }
  const NetworkInfoProtocol& networkInfo() const override { return *networkInfo_; }
  nlohmann::json infoDictionary() const override;

 private:
  std::string appID_;
  std::shared_ptr<NetworkInfoProtocol> networkInfo_;
  std::map<std::string, std::string> envParams_;
  nlohmann::json infoDict_;
};

// The clock the event is stamped with.
class TimeProvider {
 public:
  virtual ~TimeProvider() = default;
  virtual Date now() const = 0;
};

class SystemTime : public TimeProvider {
 public:
  Date now() const override;
};

}  // namespace kv::quenda
