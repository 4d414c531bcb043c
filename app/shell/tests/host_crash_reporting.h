#pragma once

// The host program's crash reporting under a test: the reporting options file among its
// resources and the environment that points the reporting stack at a tenant of the stand-in.

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quenda/VelloranDataTransport/tests/vdt_test_support.h"
#include "quenda/core/plist_reader.h"
#include "quenda/core/tests/quenda_test_support.h"

namespace kv::shell::testing {

inline constexpr const char* kReportingAppID = "1:123456789012:ios:0a1b2c3d4e5f6a7b";

// Writes "QuendaService-Info.plist" into `resources` (created when missing).
inline void writeReportingOptionsFile(const std::filesystem::path& resources) {
  std::filesystem::create_directories(resources);
  const Bytes plist = quenda::writeXMLPropertyList(nlohmann::json{{"VELLORAN_APP_ID", kReportingAppID},
                                                                  {"API_KEY", "AIzaTestKey-0123456789_abcdefghijklmnop"},
                                                                  {"PROJECT_ID", "kestrelvane-test"},
                                                                  {"GCM_SENDER_ID", "123456789012"}});
  std::ofstream(resources / "QuendaService-Info.plist", std::ios::binary)
      .write(reinterpret_cast<const char*>(plist.data()), static_cast<std::streamsize>(plist.size()));
}

// The variables that send the reporting stack's uploads, installations, crash settings and
// sessions settings requests to the stand-in's tenant of `standin`.
inline std::vector<std::pair<std::string, std::string>> reportingEnvironment(const quenda::testing::LogStandIn& standin) {
  const std::string base = standin.baseURL();
  const std::string origin = base.substr(0, base.size() - ("/t/" + standin.tenant()).size());
  return {{"QUENDA_LOG_UPLOAD_URL", base},
          {"QUENDA_SETTINGS_URL", base},
          {"QUENDA_CA_FILE", standin.caFile()},
          {"QUENDA_INSTALLATIONS_URL", quenda::testing::StandIn::shared().installationsBaseURL(standin.tenant())},
          {"KV_CRASHNEST_SETTINGS_HOST",
           origin.substr(std::string("https://").size()) + "/crashnest/t/" + standin.tenant()}};
}

}  // namespace kv::shell::testing
