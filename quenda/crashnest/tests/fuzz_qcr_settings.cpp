// Downloaded settings are whatever the server sent: any bytes as settings.json must load or be
// dropped, and the on-demand values the limiter divides by must stay finite and positive.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/executor.h"
#include "quenda/crashnest/qcr_file_manager.h"
#include "quenda/crashnest/qcr_settings.h"

namespace {

// Runs every posted task at once on the calling thread, delayed ones included, so whatever the
// settings post is done before the checks below read them.
class InlineExecutor : public kv::platform::Executor {
 public:
  void post(Task task) override { task(); }
  void post_after(double, Task task) override { task(); }
  bool isCurrent() const override { return false; }
};

}  // namespace

// Runs once before any input: it points XDG_CACHE_HOME at a fresh temporary directory, so that the
// static file manager built later keeps its files there, and aborts if that directory can't be
// made.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/kv-fuzz-qcr-settings-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  ::setenv("XDG_CACHE_HOME", pattern, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kv::quenda;
  // Built once and shared by every input, after the initializer has set the cache directory.
  static QCRFileManager file_manager;
  static auto model = std::make_shared<QCRApplicationIdentifierModel>(
      std::map<std::string, std::string>{{"x86_64", "00112233445566778899aabbccddeeff"}});
  static InlineExecutor inline_executor;

  std::filesystem::create_directories(file_manager.settingsDirectoryPath());
  // The fuzz bytes become settings.json unchanged; the cache key next to them holds the app ID
  // "1:app" and the creation time 1000 that the reload below is given, and the model's build
  // instance ID.
  std::ofstream(file_manager.settingsFilePath(), std::ios::binary).write(reinterpret_cast<const char*>(data), size);
  std::ofstream(file_manager.settingsCacheKeyPath())
      << R"({"created_at":1000,"velloran_app_id":"1:app","build_instance_id":")" << model->buildInstanceID()
      << R"x(","app_version":"(null) ((null))"})x";

  QCRSettings settings(file_manager, model, nlohmann::json::object(), &inline_executor);
  settings.reloadFromCacheWithVelloranAppID("1:app", 1000);
  const double rate = settings.onDemandUploadRate();
  const double base = settings.onDemandBackoffBase();
  // The limiter divides by the rate and the base, so NaN, infinity, zero or a negative value in
  // either traps, as does a zero step duration.
  if (!std::isfinite(rate) || rate <= 0 || !std::isfinite(base) || base <= 0) __builtin_trap();
  if (settings.onDemandBackoffStepDuration() == 0) __builtin_trap();
  (void)settings.cacheDurationSeconds();
  (void)settings.collectReportsEnabled();
  (void)settings.errorReportingEnabled();
  (void)settings.metricKitCollectionEnabled();
  (void)settings.logBufferSize();
  (void)settings.maxCustomExceptions();
  (void)settings.maxCustomKeys();
  (void)settings.onDemandThreadSuspensionEnabled();
  (void)settings.isCacheExpired();
  return 0;
}
