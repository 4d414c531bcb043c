#pragma once
// A packaged crash report as the event transport carries it: QCRReportAdapter reads a report
// directory once, at creation, and encodes it as the crash-report protocol buffer
// (proto/crashnest_report.proto) when the transport asks for its bytes.
//
// The message carries the identity, host and application facts of the report's
// "metadata.qcrrecord" and every ".qcrrecord" and ".symbolicated" file of the directory, in
// case-insensitive name order. Strings are always written, empty when their source is missing.
// The folder is not trusted: a file is read only when it is a regular file itself (never
// through a link) of at most kQCRRecordFileMaxSize bytes, and only its lines that read as
// records go out; a file that cannot be used (QCRRecordForUse: empty, or without a readable
// line) is left out, except the fatal on-demand marker, which goes out even when empty.
// Nothing fails the adapter: unreadable input gives empty fields, skipped lines or files left
// out, each with a log line.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/bytes.h"
#include "quenda/VelloranDataTransport/vdtcor_event_data_object.h"

namespace kv::quenda {

// The metadata sections the message uses; a missing key or section gives nothing.
struct QCRRecordIdentity {
  std::optional<std::string> build_version;
  std::optional<std::string> app_quality_session_id;
};
struct QCRRecordHost {
  std::optional<std::string> platform;
};
struct QCRRecordApplication {
  std::optional<std::string> build_version;
  std::optional<std::string> display_version;
};

struct QCRReportFile {
  std::string name;
  // Nothing: the field is left out.
  std::optional<Bytes> bytes;
};

class QCRReportAdapter : public VDTCOREventDataObject {
 public:
  QCRReportAdapter(std::string folder_path, std::string velloran_app_id, std::string install_id, std::string qiid,
                   std::string auth_token);

  // The encoded message (two passes: size, then bytes).
  Bytes transportBytes() const override;

  // Every non-empty line of the file parsed as JSON; lines that are not JSON are logged with
  // their number (counting from 1, empty lines included) and skipped.
  static std::vector<nlohmann::json> dictionariesFromEachLineOfFile(const std::string& path);
  // The line objects merged in order: a later line's key replaces an earlier one's.
  static nlohmann::json combinedDictionariesFromFilePath(const std::string& path);
  // Compared after lowercasing: "ios" 1, "tvos" 2, "mac" 5, anything else 0.
  static std::uint32_t protoPlatformFromString(const std::string& platform);

  // The record files of the directory, full paths, in case-insensitive order.
  std::vector<std::string> qcrRecordFilePaths() const;

  const QCRRecordIdentity& identity() const { return identity_; }
  const QCRRecordHost& host() const { return host_; }
  const QCRRecordApplication& application() const { return application_; }
  const std::vector<QCRReportFile>& files() const { return files_; }

 private:
  void loadMetaDataFile();
  std::vector<QCRReportFile> protoFilesPayload() const;

  std::string folder_path_;
  std::string velloran_app_id_;
  std::string install_id_;
  std::string qiid_;
  std::string auth_token_;
  QCRRecordIdentity identity_;
  QCRRecordHost host_;
  QCRRecordApplication application_;
  std::vector<QCRReportFile> files_;
};

}  // namespace kv::quenda
