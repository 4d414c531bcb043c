#include "quenda/crashnest/qcr_internal_report.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/atomic_file.h"
#include "platform/json_text.h"
#include "quenda/crashnest/qcr_file.h"
#include "quenda/crashnest/qcr_sdk_log.h"

namespace kv::quenda {

namespace {

// section 0 → section → key, as an unsigned number.
std::optional<std::uint64_t> firstSectionNumber(const std::optional<nlohmann::json>& sections, const char* section,
                                                const char* key) {
  if (!sections || sections->empty()) return std::nullopt;
  const nlohmann::json& first = (*sections)[0];
  if (!first.is_object() || !first.contains(section) || !first[section].is_object()) return std::nullopt;
  const nlohmann::json& values = first[section];
  const auto it = values.find(key);
  if (it == values.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

const std::vector<std::string>& eventFileNames() {
  static const std::vector<std::string> names = {
      "exception.qcrrecord",  "signal.qcrrecord", "custom_exception_a.qcrrecord", "custom_exception_b.qcrrecord",
      "mach_exception.qcrrecord", "errors_a.qcrrecord", "errors_b.qcrrecord"};
  return names;
}

constexpr const char* kMissing = "missing";

// Why the record file at `path` cannot be used: nothing for one that can, kMissing for none.
std::optional<std::string> recordProblem(const std::string& path) { return QCRReadRecordForUse(path).problem; }

}  // namespace

QCRRecordForUse QCRReadRecordForUse(const std::string& path) {
  QCRRecordForUse record;
  platform::FileContents contents = platform::readRegularFileNoFollow(path, kQCRRecordFileMaxSize);
  switch (contents.error) {
    case 0: break;
    case ENOENT: record.problem = kMissing; return record;
    case ELOOP: record.problem = "a link"; return record;
    case EISDIR: record.problem = "not a regular file"; return record;
    case EFBIG: record.problem = "larger than " + std::to_string(kQCRRecordFileMaxSize) + " bytes"; return record;
    default: record.problem = std::string(std::strerror(contents.error)); return record;
  }
  const bool marker = std::filesystem::path(path).filename() == kQCRCustomFatalMarkerFileName;
  if (contents.bytes.empty()) {
    if (!marker) record.problem = "empty";
    return record;
  }
  std::string kept;
  std::size_t lines = 0;
  const std::string_view text = contents.bytes;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    ++lines;
    const std::optional<nlohmann::json> parsed = platform::parseJsonText(line);
    if (!parsed || !parsed->is_object()) {
      ++record.unreadableLines;
      continue;
    }
    kept.append(line);
    kept.push_back('\n');
  }
  if (record.unreadableLines == lines && !marker) record.problem = "no readable line";
  record.bytes = record.unreadableLines == 0 ? std::move(contents.bytes) : std::move(kept);
  return record;
}

std::optional<nlohmann::json> QCRInternalReport::readQCRFileAtPath(const std::string& path) {
  auto sections = QCRFileReadSections(path, false);
  if (!sections || sections->empty()) return std::nullopt;
  return sections;
}

std::optional<QCRInternalReport> QCRInternalReport::reportWithPath(const std::string& path) {
  auto sections = readQCRFileAtPath(path + "/metadata.qcrrecord");
  const nlohmann::json* identifier = nullptr;
  if (sections && (*sections)[0].is_object()) {
    const nlohmann::json& first = (*sections)[0];
    if (const auto identity = first.find("identity"); identity != first.end() && identity->is_object()) {
      if (const auto id = identity->find("session_id"); id != identity->end() && id->is_string()) identifier = &*id;
    }
  }
  if (identifier == nullptr) {
    QCRErrorLog("Unable to read identifier at path {}", path);
    return std::nullopt;
  }
  QCRInternalReport report(path, identifier->get<std::string>());
  report.metadata_sections_ = std::move(sections);
  return report;
}

std::optional<QCRInternalReport> QCRInternalReport::reportWithPath(
    const std::optional<std::string>& path, const std::optional<std::string>& execution_identifier) {
  if (!path || !execution_identifier) return std::nullopt;
  return QCRInternalReport(*path, *execution_identifier);
}

const std::vector<std::string>& QCRInternalReport::crashFileNames() {
  static const std::vector<std::string> names = {"exception.qcrrecord", "mach_exception.qcrrecord", "signal.qcrrecord",
                                                 kQCRCustomFatalMarkerFileName};
  return names;
}

std::string QCRInternalReport::directoryName() const { return std::filesystem::path(path_).filename().string(); }

std::string QCRInternalReport::pathForContentFile(const std::string& name) const { return path_ + "/" + name; }

const nlohmann::json& QCRInternalReport::metadataSections() const {
  if (!metadata_sections_) {
    metadata_sections_ = readQCRFileAtPath(metadataPath()).value_or(nlohmann::json::array());
  }
  return *metadata_sections_;
}

bool QCRInternalReport::anyUsable(const std::vector<std::string>& names) const {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& name) { return !recordProblem(pathForContentFile(name)); });
}

bool QCRInternalReport::hasAnyEvents() const { return anyUsable(eventFileNames()); }

bool QCRInternalReport::isCrash() const { return anyUsable(crashFileNames()); }

std::vector<std::string> QCRInternalReport::unusableEventRecords() const {
  std::vector<std::string> unusable;
  for (const std::string& name : eventFileNames()) {
    const auto problem = recordProblem(pathForContentFile(name));
    if (problem && *problem != kMissing) unusable.push_back(name + " (" + *problem + ")");
  }
  return unusable;
}

void QCRInternalReport::enumerateSymbolicatableFilesInContent(const std::function<void(const std::string&)>& block) const {
  for (const std::string& name : crashFileNames()) block(pathForContentFile(name));
}

std::optional<Date> QCRInternalReport::dateCreated() const {
  const auto seconds = firstSectionNumber(metadataSections(), "identity", "started_at");
  if (!seconds) return std::nullopt;
  return Date::fromUnix(static_cast<double>(*seconds));
}

std::optional<Date> QCRInternalReport::crashedOnDate() const {
  if (!isCrash()) return std::nullopt;
  auto seconds = firstSectionNumber(readQCRFileAtPath(pathForContentFile("mach_exception.qcrrecord")),
                                    "mach_exception", "time");
  if (!seconds) {
    seconds = firstSectionNumber(readQCRFileAtPath(pathForContentFile("signal.qcrrecord")), "signal", "time");
  }
  if (!seconds) return std::nullopt;
  return Date::fromUnix(static_cast<double>(*seconds));
}

}  // namespace kv::quenda
