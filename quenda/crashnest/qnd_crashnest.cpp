#include "platform/log.h"
#include "quenda/crashnest/qnd_crashnest.h"

#include <execinfo.h>

#include <chrono>

#include "quenda/QuendaSessions/sessions.h"
#include "quenda/QuendaSessions/sessions_dependencies.h"
#include "quenda/core/qnd_app.h"
#include "quenda/core/qnd_host_info.h"
#include "quenda/core/qnd_installations.h"
#include "platform/worker_queue.h"
#include "quenda/crashnest/qcr_byte_utilities.h"
#include "quenda/crashnest/qcr_context.h"
#include "quenda/crashnest/qcr_exception.h"
#include "quenda/crashnest/qcr_install_identifier_model.h"
#include "quenda/crashnest/qcr_sdk_log.h"
#include "quenda/crashnest/qcr_user_defaults.h"

namespace kv::quenda {

namespace {

std::atomic<std::uint8_t> g_instance_claimed{0};

const char* dupPath(std::vector<std::string>& keep, const std::string& path) {
  keep.push_back(path);
  return keep.back().c_str();
}

std::vector<std::uint64_t> callingThreadStack() {
  void* frames[128];
  const int count = ::backtrace(frames, 128);
  std::vector<std::uint64_t> out;
  for (int i = 0; i < count; ++i) out.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
  return out;
}

std::uint64_t secondsSince1970() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

// --- An unsent report --------------------------------------------------------------------------

QNDCrashnestReport::QNDCrashnestReport(QCRInternalReport report)
    : report_(std::move(report)),
      report_id_(report_.identifier()),
      date_created_(report_.dateCreated()),
      has_crash_(report_.isCrash()) {
  // The paths stay where they are: reserve so that the kept strings never move.
  paths_.reserve(6);
  const QCRUserLoggingReadOnlyState* live =
      QCRContextIsInitialized() && qcrContext.readonly != nullptr ? &qcrContext.readonly->logging : nullptr;
  log_storage_.aPath = dupPath(paths_, report_.pathForContentFile("log_a.qcrrecord"));
  log_storage_.bPath = dupPath(paths_, report_.pathForContentFile("log_b.qcrrecord"));
  log_storage_.restrictBySize = true;
  user_kv_storage_.incrementalPath = dupPath(paths_, report_.pathForContentFile("user_incremental_kv.qcrrecord"));
  user_kv_storage_.compactedPath = dupPath(paths_, report_.pathForContentFile("user_compacted_kv.qcrrecord"));
  internal_kv_storage_.incrementalPath = dupPath(paths_, report_.pathForContentFile("internal_incremental_kv.qcrrecord"));
  internal_kv_storage_.compactedPath = dupPath(paths_, report_.pathForContentFile("internal_compacted_kv.qcrrecord"));
  if (live != nullptr) {
    log_storage_.maxSize = live->logStorage.maxSize;
    user_kv_storage_.maxIncrementalCount = live->userKVStorage.maxIncrementalCount;
    user_kv_storage_.maxCount = live->userKVStorage.maxCount;
    internal_kv_storage_.maxIncrementalCount = live->internalKVStorage.maxIncrementalCount;
    internal_kv_storage_.maxCount = live->internalKVStorage.maxCount;
  }
  active_log_path_.store(log_storage_.aPath);
}

QNDCrashnestReport::~QNDCrashnestReport() {
  // Writes queued on the logging queue use the paths; let them finish first.
  QCRExecuteOnLoggingQueue([] {});
}

bool QNDCrashnestReport::checkContextInitialized(const char* method) const {
  if (QCRContextIsInitialized()) return true;
  QCRErrorLog("{} failed for QNDCrashnestReport because Crashnest context isn't initialized.", method);
  return false;
}

void QNDCrashnestReport::log(const std::string& message) {
  if (!checkContextInitialized("log:")) return;
  QCRLogInternal(&log_storage_, &active_log_path_, message);
}

void QNDCrashnestReport::setUserID(const std::optional<std::string>& user_id) {
  if (!checkContextInitialized("setUserID:")) return;
  QCRUserLoggingRecordKeyValue("com.crashnest.user-id", user_id ? nlohmann::json(*user_id) : nlohmann::json(),
                               &internal_kv_storage_, &internal_kv_count_);
}

void QNDCrashnestReport::setCustomValue(const nlohmann::json& value, const std::string& key) {
  if (!checkContextInitialized("setCustomValue:forKey:")) return;
  QCRUserLoggingRecordKeyValue(key, value, &user_kv_storage_, &user_kv_count_);
}

void QNDCrashnestReport::setCustomKeysAndValues(const QCRKeyValues& keys_and_values) {
  if (!checkContextInitialized("setCustomKeysAndValues:")) return;
  QCRUserLoggingRecordKeysAndValues(keys_and_values, &user_kv_storage_, &user_kv_count_);
}

// --- Registration ------------------------------------------------------------------------------

QNDLibraryClass QNDCrashnest::libraryClass() {
  QNDLibraryClass library;
  library.class_name = "QNDCrashnest";
  library.components_to_register = [] {
    return std::vector<QNDComponent>{QNDComponent::componentWithProtocol<QNDCrashnestInstanceProvider>(
        QNDInstantiationTiming::eagerInDefaultApp,
        [](QNDComponentContainer& container, bool& is_cacheable) -> std::shared_ptr<QNDCrashnestInstanceProvider> {
          std::shared_ptr<QNDApp> app = container.app();
          if (!app || !app->isDefaultApp()) {
            QCRErrorLog("Crashnest must be used with the default Quenda app.");
            return nullptr;
          }
          std::shared_ptr<QNDSessionsProvider> sessions = container.instanceFor<QNDSessionsProvider>();
          is_cacheable = true;
          return makeForApp(*app, std::move(sessions));
        })};
  };
  return library;
}

void QNDCrashnest::registerLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Nothing stored by an earlier run may be uploaded before this run's collection decision.
    QCRHoldTransportUploads();
    QNDApp::registerInternalLibrary(libraryClass(), "quenda-crashnest");
    SessionsDependencies::addDependency(SessionsSubscriberName::Crashnest);
  });
}

std::shared_ptr<QNDCrashnest> QNDCrashnest::crashnest() {
  std::shared_ptr<QNDApp> app = QNDApp::defaultAppIfConfigured();
  if (!app) return nullptr;
  return std::static_pointer_cast<QNDCrashnest>(app->container().instanceFor<QNDCrashnestInstanceProvider>());
}

std::shared_ptr<QNDCrashnest> QNDCrashnest::makeForApp(QNDApp& app, std::shared_ptr<QNDSessionsProvider> sessions) {
  Dependencies dependencies;
  dependencies.velloranAppID = app.options().velloranAppID().value_or(std::string());
  dependencies.appInfo = QNDCurrentHostInfo()->main_bundle.info_dictionary;
  std::weak_ptr<QNDApp> weak_app = app.shared_from_this();
  dependencies.appSwitch = [weak_app] {
    std::shared_ptr<QNDApp> strong = weak_app.lock();
    return strong ? strong->isDataCollectionDefaultEnabled() : true;
  };
  dependencies.installations = std::make_shared<QNDInstallationsAdapter>(QNDInstallations::installationsWithApp(app));
  dependencies.sessions = std::move(sessions);
  return make(std::move(dependencies));
}

void QNDCrashnest::releaseInstanceForTesting() { g_instance_claimed.store(0); }

// --- Start-up ----------------------------------------------------------------------------------

std::shared_ptr<QNDCrashnest> QNDCrashnest::make(Dependencies dependencies) {
  std::uint8_t expected = 0;
  if (!g_instance_claimed.compare_exchange_strong(expected, 1)) {
    QCRErrorLog("Cannot instantiate more than one instance of Crashnest.");
    return nullptr;
  }
  std::shared_ptr<QNDCrashnest> crashnest(new QNDCrashnest(std::move(dependencies)));
  crashnest->start();
  return crashnest;
}

void QNDCrashnest::start() {
  Dependencies& d = dependencies_;
  platform::logInfo(kQCRLogComponent, "Version {}", QCRSDKVersion());
  QCRDebugLog("[Crashnest] Running on {}, {} ({})", QCRHostModelInfo(), QCRHostOSDisplayVersion(),
              QCRHostOSBuildVersion().value_or(""));

  std::shared_ptr<QCRReportTransport> transport = d.transport ? d.transport : QCRMakeVelloranReportTransport();
  file_manager_ = std::make_shared<QCRFileManager>();
  QCRDataCollectionArbiter::AppSwitch app_switch = d.appSwitch ? d.appSwitch : [] { return true; };
  data_arbiter_ = std::make_shared<QCRDataCollectionArbiter>(app_switch, d.appInfo, QCRUserDefaults::standardUserDefaults());

  auto data = std::make_shared<QCRManagerData>();
  data->velloranAppID = d.velloranAppID;
  data->transport = transport;
  data->analytics = d.analytics;
  data->fileManager = file_manager_;
  data->dataArbiter = data_arbiter_;
  data->appIDModel = QCRApplicationIdentifierModel::create();
  data->settings = std::make_shared<QCRSettings>(*file_manager_, data->appIDModel, d.appInfo);
  std::shared_ptr<QCRSettings> settings = data->settings;
  QCROnDemandModel::Environment on_demand;
  on_demand.settings = [settings] { return QCROnDemandSettings::from(*settings); };
  data->onDemandModel = std::make_shared<QCROnDemandModel>(*file_manager_, std::move(on_demand));
  data->installIDModel = d.installations
                             ? std::make_shared<QCRInstallIdentifierModel>(d.installations,
                                                                           QCRUserDefaults::standardUserDefaults())
                             : nullptr;
  data->executionIDModel = std::make_shared<QCRExecutionIdentifierModel>();
  data->contextManager = std::make_shared<QCRContextManager>();
  data->queue = std::make_shared<platform::SerialQueue>("com.velloran.quenda.crashnest.startup");
  data->settingsOptions = d.settingsOptions;
  manager_data_ = data;

  if (d.sessions) {
    QCRDebugLog("Registering Sessions SDK subscription for session data");
    d.sessions->registerWithSubscriber(shared_from_this());
  }

  report_uploader_ = std::make_shared<QCRReportUploader>(data);
  existing_report_manager_ = std::make_shared<QCRExistingReportManager>(data, report_uploader_);
  analytics_manager_ = std::make_shared<QCRAnalyticsManager>(d.analytics);
  report_manager_ = std::make_shared<QCRReportManager>(data, existing_report_manager_, analytics_manager_);

  did_previously_crash_ = file_manager_->didCrashOnPreviousExecution();
  if (did_previously_crash_) {
    const std::string marker = file_manager_->rootPath() + "/previously-crashed";
    std::shared_ptr<QCRFileManager> files = file_manager_;
    platform::globalUtilityQueue().post([files, marker] { files->removeItemAtPath(marker); });
  }

  context_init_promise_ = report_manager_->startWithProfiling()
                              .then([](const bool& started) {
                                if (!started) QCRErrorLog("Crash reporting could not be initialized");
                                return started;
                              })
                              .catchError([](const QNDError& error) {
                                QCRErrorLog("Crash reporting failed to initialize with error: {}",
                                            error.localizedDescription());
                              });
}

void QNDCrashnest::waitForContextInit(const std::string& message, std::function<void()> callback) {
  if (!context_init_promise_) {
    QCRErrorLog("Crashnest method called before SDK was initialized: {}", message);
    return;
  }
  context_init_promise_->then([callback = std::move(callback)](const bool&) {
    callback();
    return Empty{};
  });
}

// --- Public operations -------------------------------------------------------------------------

void QNDCrashnest::setCrashnestCollectionEnabled(bool enabled) { data_arbiter_->setCrashnestCollectionEnabled(enabled); }

bool QNDCrashnest::isCrashnestCollectionEnabled() const { return data_arbiter_->isCrashnestCollectionEnabled(); }

void QNDCrashnest::log(const std::string& message) {
  waitForContextInit("log", [message] { QCRLog(message); });
}

void QNDCrashnest::setUserID(const std::optional<std::string>& user_id) {
  waitForContextInit("setUserID", [user_id] {
    QCRUserLoggingRecordInternalKeyValue("com.crashnest.user-id",
                                         user_id ? nlohmann::json(*user_id) : nlohmann::json());
  });
}

void QNDCrashnest::setCustomValue(const nlohmann::json& value, const std::string& key) {
  waitForContextInit("setCustomValue", [value, key] { QCRUserLoggingRecordUserKeyValue(key, value); });
}

void QNDCrashnest::setCustomKeysAndValues(const QCRKeyValues& keys_and_values) {
  waitForContextInit("setCustomKeysAndValues",
                     [keys_and_values] { QCRUserLoggingRecordUserKeysAndValues(keys_and_values); });
}

void QNDCrashnest::setDevelopmentPlatformName(const std::string& name) {
  waitForContextInit(name, [name] {
    QCRUserLoggingRecordInternalKeyValue("com.crashnest.development-platform-name", name);
  });
}

void QNDCrashnest::setDevelopmentPlatformVersion(const std::string& version) {
  waitForContextInit(version, [version] {
    QCRUserLoggingRecordInternalKeyValue("com.crashnest.development-platform-version", version);
  });
}

std::optional<std::string> QNDCrashnest::developmentPlatformName() const {
  QCRErrorLog("developmentPlatformName is write-only");
  return std::nullopt;
}

std::optional<std::string> QNDCrashnest::developmentPlatformVersion() const {
  QCRErrorLog("developmentPlatformVersion is write-only");
  return std::nullopt;
}

void QNDCrashnest::recordError(const std::optional<QNDError>& error, const nlohmann::json& user_info) {
  if (!error) return;
  // Taken now, not when the context becomes ready.
  const std::vector<std::uint64_t> stack = callingThreadStack();
  const std::uint64_t timestamp = secondsSince1970();
  waitForContextInit("recordError", [error, user_info, stack, timestamp] {
    QCRUserLoggingRecordError(error, user_info.is_null() ? nlohmann::json::object() : user_info, std::nullopt, stack,
                              timestamp * 1000);
  });
}

void QNDCrashnest::recordExceptionModel(const QNDExceptionModel& model) {
  waitForContextInit("recordExceptionModel", [model] { QCRExceptionRecordModel(model, nullptr); });
}

void QNDCrashnest::recordOnDemandExceptionModel(const QNDExceptionModel& model) {
  std::weak_ptr<QNDCrashnest> weak = weak_from_this();
  waitForContextInit("recordOnDemandExceptionModel", [weak, model] {
    std::shared_ptr<QNDCrashnest> self = weak.lock();
    if (!self) return;
    self->manager_data_->onDemandModel->recordOnDemandExceptionIfQuota(model, self->isCrashnestCollectionEnabled(),
                                                                      *self->existing_report_manager_);
  });
}

void QNDCrashnest::checkForUnsentReportsWithCompletion(std::function<void(bool)> completion) {
  report_manager_->checkForUnsentReports().observe(
      defaultPromiseQueue(),
      [completion](const std::optional<QCRInternalReport>& report) { completion(report.has_value()); },
      [completion](const QNDError&) { completion(false); });
}

void QNDCrashnest::checkAndUpdateUnsentReportsWithCompletion(
    std::function<void(std::shared_ptr<QNDCrashnestReport>)> completion) {
  report_manager_->checkForUnsentReports().observe(
      defaultPromiseQueue(),
      [completion](const std::optional<QCRInternalReport>& report) {
        completion(report ? std::make_shared<QNDCrashnestReport>(*report) : nullptr);
      },
      [completion](const QNDError&) { completion(nullptr); });
}

void QNDCrashnest::sendUnsentReports() { report_manager_->sendUnsentReports(); }

void QNDCrashnest::deleteUnsentReports() { report_manager_->deleteUnsentReports(); }

void QNDCrashnest::onSessionChanged(const QNDSessionDetails& details) {
  QCRDebugLog("Session ID changed: {}", details.sessionId.value_or(""));
  manager_data_->contextManager->setAppQualitySessionId(details.sessionId.value_or(""));
}

}  // namespace kv::quenda
