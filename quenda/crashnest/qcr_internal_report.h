#pragma once

// One report directory as the report manager sees it: its identifier (the "session_id" of the
// "identity" section of its metadata record), where it lies now, and what its record files say.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/date.h"

namespace kv::quenda {

// Written empty, on purpose, into the report of a fatal on-demand exception: it counts by being
// there.
inline constexpr char kQCRCustomFatalMarkerFileName[] = "custom_fatal.qcrrecord";

// A record file as it can be used, read once. A record file that cannot be used is no record:
// an empty one (a disk that was full when the process crashed), one with bytes but no line that
// reads as a record (damaged bytes, a first line cut short), one larger than a record file can
// be, or anything but a regular file itself in its place (a folder, a link). The fatal
// on-demand marker is exempt from the rules on its content: empty, or without a readable line,
// it is usable.
struct QCRRecordForUse {
  // Why the file cannot be used: "missing", "a link", "not a regular file", "larger than <n>
  // bytes", "empty", "no readable line" or the error of reading it; nothing when it can.
  std::optional<std::string> problem;
  // Its lines that read as records (each a JSON object), each with its line feed: the file's
  // bytes as they are when every line reads.
  std::string bytes;
  // Lines, empty ones not counted, that do not read as records and are left out of `bytes`.
  std::size_t unreadableLines = 0;
};
QCRRecordForUse QCRReadRecordForUse(const std::string& path);

class QCRInternalReport {
 public:
  // Reads the identifier from the directory's metadata record; nothing (logged) without one.
  static std::optional<QCRInternalReport> reportWithPath(const std::string& path);
  // Nothing unless both are given.
  static std::optional<QCRInternalReport> reportWithPath(const std::optional<std::string>& path,
                                                         const std::optional<std::string>& execution_identifier);

  // "exception.qcrrecord", "mach_exception.qcrrecord", "signal.qcrrecord", "custom_fatal.qcrrecord".
  static const std::vector<std::string>& crashFileNames();
  // The sections of a record file; nothing when there are none.
  static std::optional<nlohmann::json> readQCRFileAtPath(const std::string& path);

  const std::string& identifier() const { return identifier_; }
  const std::string& path() const { return path_; }
  void setPath(std::string path) { path_ = std::move(path); }

  std::string directoryName() const;
  std::string pathForContentFile(const std::string& name) const;
  std::string metadataPath() const { return pathForContentFile("metadata.qcrrecord"); }
  std::string binaryImagePath() const { return pathForContentFile("binary_images.qcrrecord"); }
  // The metadata sections, read once.
  const nlohmann::json& metadataSections() const;

  // A record file that cannot be used (QCRRecordForUse) is never read nor sent; a report that
  // has no usable record of an event is removed unsent.

  // Any usable crash, exception or error record.
  bool hasAnyEvents() const;
  // Any usable crash file.
  bool isCrash() const;
  // The event records present that cannot be used, each as "<name> (<why>)".
  std::vector<std::string> unusableEventRecords() const;
  // The full path of each crash file name, whether or not it exists.
  void enumerateSymbolicatableFilesInContent(const std::function<void(const std::string&)>& block) const;
  // "identity" "started_at".
  std::optional<Date> dateCreated() const;
  // For a crash: the time of the Mach exception, else of the signal.
  std::optional<Date> crashedOnDate() const;

 private:
  QCRInternalReport(std::string path, std::string identifier) : identifier_(std::move(identifier)), path_(std::move(path)) {}
  bool anyUsable(const std::vector<std::string>& names) const;

  std::string identifier_;
  std::string path_;
  mutable std::optional<nlohmann::json> metadata_sections_;
};

}  // namespace kv::quenda
