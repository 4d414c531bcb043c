#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kv::quenda {

// The app's identifiers and keys, read from "QuendaService-Info.plist". Once adopted by a
// QNDApp a copy is locked: its setters then throw QNDException ("com.quenda.core").
class QNDOptions {
 public:
  // The options of the file found in the host's bundles, read once per process; nothing (with
  // an error log) when there is none or it is not a dictionary.
  static std::optional<QNDOptions> defaultOptions();
  // Only for tests: forget the once-read default options.
  static void resetDefaultOptionsForTesting();
  // Nothing (with an error log) when the path is empty or the file is not a dictionary plist.
  static std::optional<QNDOptions> fromContentsOfFile(const std::filesystem::path& path);
  // Options with an app ID, a sender ID and the main bundle's identifier.
  QNDOptions(const std::string& velloran_app_id, const std::string& vcm_sender_id);
  // Options from a dictionary of string values.
  explicit QNDOptions(nlohmann::json options_dictionary);

  std::optional<std::string> APIKey() const { return stringValue("API_KEY"); }
  std::optional<std::string> clientID() const { return stringValue("CLIENT_ID"); }
  std::optional<std::string> VCMSenderID() const { return stringValue("VCM_SENDER_ID"); }
  std::optional<std::string> projectID() const { return stringValue("PROJECT_ID"); }
  std::optional<std::string> velloranAppID() const { return stringValue("VELLORAN_APP_ID"); }
  std::optional<std::string> databaseURL() const { return stringValue("DATABASE_URL"); }
  std::optional<std::string> storageBucket() const { return stringValue("STORAGE_BUCKET"); }
  std::optional<std::string> bundleID() const { return stringValue("BUNDLE_ID"); }
  const std::optional<std::string>& appGroupID() const { return app_group_id_; }

  void setAPIKey(std::optional<std::string> value) { setStringValue("API_KEY", std::move(value)); }
  void setClientID(std::optional<std::string> value) { setStringValue("CLIENT_ID", std::move(value)); }
  void setVCMSenderID(std::optional<std::string> value) { setStringValue("VCM_SENDER_ID", std::move(value)); }
  void setProjectID(std::optional<std::string> value) { setStringValue("PROJECT_ID", std::move(value)); }
  void setVelloranAppID(std::optional<std::string> value) { setStringValue("VELLORAN_APP_ID", std::move(value)); }
  void setDatabaseURL(std::optional<std::string> value) { setStringValue("DATABASE_URL", std::move(value)); }
  void setStorageBucket(std::optional<std::string> value) { setStringValue("STORAGE_BUCKET", std::move(value)); }
  void setBundleID(std::optional<std::string> value) { setStringValue("BUNDLE_ID", std::move(value)); }
  void setAppGroupID(std::optional<std::string> value);

  const nlohmann::json& optionsDictionary() const { return dictionary_; }
  // Each analytics key found first in the main bundle's Info dictionary, else in the options.
  nlohmann::json analyticsOptionsDictionary() const;
  bool isMeasurementEnabled() const;
  bool isAnalyticsCollectionEnabled() const;
  bool isAnalyticsCollectionExplicitlySet() const;
  bool isAnalyticsCollectionDeactivated() const;

  bool usingOptionsFromDefaultPlist() const { return using_default_plist_; }
  bool editingLocked() const { return editing_locked_; }
  void lockEditing() { editing_locked_ = true; }

  // The SDK version as "MMmmpp000".
  static std::string libraryVersionID();

  friend bool operator==(const QNDOptions& a, const QNDOptions& b);

 private:
  std::optional<std::string> stringValue(const char* key) const;
  void setStringValue(const char* key, std::optional<std::string> value);
  void checkEditingLocked() const;

  nlohmann::json dictionary_ = nlohmann::json::object();
  std::optional<std::string> app_group_id_;
  bool using_default_plist_ = false;
  bool editing_locked_ = false;
};

// The options file's resource name and type.
inline constexpr const char* kQNDServiceInfoFileName = "QuendaService-Info";
inline constexpr const char* kQNDServiceInfoFileType = "plist";

}  // namespace kv::quenda
