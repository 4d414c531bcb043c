/*
 * Builds the upload report for one crash folder. The constructor reads metadata.qcrrecord into the
 * identity, host and application fields, then gathers the folder's record files into files_.
 * transportBytes sends those fields and files through nanopb callbacks that hold pointers to
 * strings and byte buffers, so every pointed-to object must stay alive until encoding ends.
 * Encoding runs twice: once to measure the size, then into a buffer of exactly that size.
 */
#include "quenda/crashnest/qcr_report_adapter.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>

#include <pb_encode.h>

#include "crashnest_report.pb.h"
#include "quenda/crashnest/qcr_file.h"
#include "quenda/crashnest/qcr_internal_report.h"
#include "quenda/crashnest/qcr_sdk_log.h"

namespace kv::quenda {

namespace fs = std::filesystem;

namespace {

std::string lowercase(std::string text) {
  // Each char is cast to unsigned char before std::tolower, because passing a negative char is
  // undefined; the conversion is byte by byte, so only single-byte letters change.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A string value of `section`; a null value is logged and read as missing.
std::optional<std::string> stringIn(const nlohmann::json& dictionary, const char* section, const char* key) {
  const auto s = dictionary.find(section);
  // A missing section, or one that is not an object, reads as missing without a log line.
  if (s == dictionary.end() || !s->is_object()) return std::nullopt;
  const auto value = s->find(key);
  if (value == s->end()) return std::nullopt;
  if (value->is_null()) {
    QCRErrorLog("Expected encodable string, but found NSNull instead. Set a symbolic breakpoint at QCREncodeString to debug.");
    return std::nullopt;
  }
  // A value of another type, such as a number, also reads as missing, but unlike null it is not
  // logged.
  if (!value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A record file's bytes as they go out: only its lines that read as records (a line cut short
// by a kill or damaged bytes is left out, with a log line); a file that cannot be used
// (QCRRecordForUse) is left out whole, with a log line.
std::optional<Bytes> recordBytesForUpload(const std::string& path) {
  QCRRecordForUse record = QCRReadRecordForUse(path);
  // Comparing the optional problem with "empty" is false when there is no problem, so an empty
  // file is logged at info level and every other problem at error level.
  if (record.problem == "empty") {
    QCRInfoLog("{} is empty; the file is left out of the report", path);
    return std::nullopt;
  }
  if (record.problem) {
    QCRErrorLog("{} cannot be used ({}); the file is left out of the report", path, *record.problem);
    return std::nullopt;
  }
  // Lines that do not read as records only cause a log line; the readable rest of the file is
  // still sent.
  if (record.unreadableLines > 0) {
    QCRErrorLog("{} lines of {} do not read as records; they are left out of the report", record.unreadableLines,
                path);
  }
  return bytesOf(record.bytes);
}

// --- Callbacks of the encoder ------------------------------------------------------------------

// A string field, always written (empty when missing).
bool encodeText(pb_ostream_t* stream, const pb_field_iter_t* field, void* const* arg) {
  // arg points at a std::string owned by the caller; it is only read here.
  const auto* text = static_cast<const std::string*>(*arg);
  return pb_encode_tag_for_field(stream, field) &&
         pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(text->data()), text->size());
}

// A byte field, left out when there are no bytes.
bool encodeOptionalBytes(pb_ostream_t* stream, const pb_field_iter_t* field, void* const* arg) {
  const auto* bytes = static_cast<const std::optional<Bytes>*>(*arg);
  // Returning true without writing anything leaves the field out of the message.
  if (!bytes->has_value()) return true;
  return pb_encode_tag_for_field(stream, field) && pb_encode_string(stream, (*bytes)->data(), (*bytes)->size());
}

bool encodeFiles(pb_ostream_t* stream, const pb_field_iter_t* field, void* const* arg) {
  const auto* files = static_cast<const std::vector<QCRReportFile>*>(*arg);
  for (const QCRReportFile& file : *files) {
    // Each entry starts zeroed and only gets callbacks. The const_casts exist because
    // pb_callback_t takes a non-const pointer; the callbacks only read.
    velloran_crashnest_FilesPayload_File entry = velloran_crashnest_FilesPayload_File_init_zero;
    entry.file_name.funcs.encode = encodeText;
    entry.file_name.arg = const_cast<std::string*>(&file.name);
    entry.file_bytes.funcs.encode = encodeOptionalBytes;
    entry.file_bytes.arg = const_cast<std::optional<Bytes>*>(&file.bytes);
    // A repeated submessage needs its tag before each element. pb_encode_submessage runs the
    // entry's callbacks once to size it and once to write it, so they must produce the same bytes
    // both times.
    if (!pb_encode_tag_for_field(stream, field)) return false;
    if (!pb_encode_submessage(stream, velloran_crashnest_FilesPayload_File_fields, &entry)) return false;
  }
  return true;
}

void setText(pb_callback_t& callback, const std::string& text) {
  callback.funcs.encode = encodeText;
  callback.arg = const_cast<std::string*>(&text);
}

std::string errorText(const pb_ostream_t& stream) { return PB_GET_ERROR(&stream) ? PB_GET_ERROR(&stream) : "(none)"; }

}  // namespace

QCRReportAdapter::QCRReportAdapter(std::string folder_path, std::string velloran_app_id, std::string install_id,
                                   std::string qiid, std::string auth_token)
    : folder_path_(std::move(folder_path)),
      velloran_app_id_(std::move(velloran_app_id)),
      install_id_(std::move(install_id)),
      qiid_(std::move(qiid)),
      auth_token_(std::move(auth_token)) {
  // Both steps run only here, so files added to the folder after construction are not reported.
  loadMetaDataFile();
  files_ = protoFilesPayload();
}

std::vector<nlohmann::json> QCRReportAdapter::dictionariesFromEachLineOfFile(const std::string& path) {
  std::vector<nlohmann::json> out;
  // A file that cannot be read gives an empty list.
  const std::optional<std::string> bytes = QCRFileReadRecordBytes(path, nullptr);
  if (!bytes) return out;
  const std::string& text = *bytes;
  std::size_t start = 0;
  int line_number = 0;
  // The `<=` also handles the text after the last newline. For "a\nb": end=1 gives "a", start=2,
  // find returns npos, which is clamped to 3 and gives "b", then start=4 ends the loop. A trailing
  // newline yields one final empty segment, which is skipped.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    // Empty lines are still counted, so logged line numbers match the file's 1-based lines.
    ++line_number;
    const std::string line = text.substr(start, end - start);
    if (!line.empty()) {
      // With exceptions disabled, bad JSON comes back as a discarded value instead of throwing.
      nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
      if (value.is_discarded()) {
        QCRErrorLog("Failed to read JSON from file ({}) line ({}) with error: {}", path, line_number, "not JSON");
      } else {
        out.push_back(std::move(value));
      }
    }
    start = end + 1;
  }
  return out;
}

nlohmann::json QCRReportAdapter::combinedDictionariesFromFilePath(const std::string& path) {
  nlohmann::json combined = nlohmann::json::object();
  for (const nlohmann::json& line : dictionariesFromEachLineOfFile(path)) {
    if (!line.is_object()) continue;
    // Later lines overwrite earlier ones key by key at the top level only; a nested object is
    // replaced whole, not merged. Lines that are not objects are skipped.
    for (const auto& [key, value] : line.items()) combined[key] = value;
  }
  return combined;
}

std::uint32_t QCRReportAdapter::protoPlatformFromString(const std::string& platform) {
  // The match ignores case, so "iOS" and "IOS" both give 1; any other text, including the empty
  // one, gives 0.
  const std::string lower = lowercase(platform);
  if (lower == "ios") return 1;
  if (lower == "tvos") return 2;
  if (lower == "mac") return 5;
  return 0;
}

void QCRReportAdapter::loadMetaDataFile() {
  // A missing or unreadable metadata file gives an empty object, which leaves every field below
  // unset.
  const nlohmann::json metadata = combinedDictionariesFromFilePath((fs::path(folder_path_) / "metadata.qcrrecord").string());
  identity_.build_version = stringIn(metadata, "identity", "build_version");
  identity_.app_quality_session_id = stringIn(metadata, "identity", "app_quality_session_id");
  host_.platform = stringIn(metadata, "host", "platform");
  application_.build_version = stringIn(metadata, "application", "build_version");
  application_.display_version = stringIn(metadata, "application", "display_version");
}

std::vector<std::string> QCRReportAdapter::qcrRecordFilePaths() const {
  std::vector<std::string> paths;
  std::error_code error;
  // The error_code overload reports a missing or unreadable folder through `error` instead of
  // throwing.
  fs::directory_iterator it(folder_path_, error);
  if (error) {
    QCRErrorLog("Failed to find .qcrrecords from {} with error: {}", folder_path_, error.message());
    return paths;
  }
  for (const fs::directory_entry& entry : it) {
    std::string extension = lowercase(entry.path().extension().string());
    // Only the last extension is compared, after lowercasing, so "x.QCRRecord" is taken but
    // "x.qcrrecord.tmp" is not.
    if (extension == ".qcrrecord" || extension == ".symbolicated") paths.push_back(entry.path().string());
  }
  // Paths are ordered case-insensitively, with exact comparison breaking ties, so the order is
  // fixed: "a.qcrrecord" sorts before "B.qcrrecord".
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    const std::string la = lowercase(a);
    const std::string lb = lowercase(b);
    return la != lb ? la < lb : a < b;
  });
  return paths;
}

std::vector<QCRReportFile> QCRReportAdapter::protoFilesPayload() const {
  std::vector<QCRReportFile> files;
  for (const std::string& path : qcrRecordFilePaths()) {
    std::optional<Bytes> bytes = recordBytesForUpload(path);
    if (!bytes) continue;
    // Only the file name goes into the report, not the folder.
    files.push_back(QCRReportFile{fs::path(path).filename().string(), std::move(bytes)});
  }
  return files;
}

Bytes QCRReportAdapter::transportBytes() const {
  // These locals live until both pb_encode calls return, which the text callbacks pointing at them
  // require.
  const std::string sdk_version = identity_.build_version.value_or("");
  const std::string session_id = identity_.app_quality_session_id.value_or("");
  const std::string build_version = application_.build_version.value_or("");
  const std::string display_version = application_.display_version.value_or("");

  velloran_crashnest_Report report = velloran_crashnest_Report_init_zero;
  setText(report.sdk_version, sdk_version);
  setText(report.gmp_app_id, velloran_app_id_);
  report.platform = protoPlatformFromString(host_.platform.value_or(""));
  setText(report.installation_uuid, install_id_);
  setText(report.quenda_installation_id, qiid_);
  setText(report.app_quality_session_id, session_id);
  setText(report.quenda_authentication_token, auth_token_);
  setText(report.build_version, build_version);
  setText(report.display_version, display_version);
  // Setting the flag makes the payload submessage be written even when files_ is empty.
  report.has_apple_payload = true;
  report.apple_payload.files.funcs.encode = encodeFiles;
  report.apple_payload.files.arg = const_cast<std::vector<QCRReportFile>*>(&files_);

  // The sizing stream counts bytes without storing them. Errors in either pass are only logged,
  // and the buffer is returned as it stands.
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  if (!pb_encode(&sizing, velloran_crashnest_Report_fields, &report)) {
    QCRErrorLog("Error in nanopb encoding for size: {}", errorText(sizing));
  }
  Bytes bytes(sizing.bytes_written);
  pb_ostream_t stream = pb_ostream_from_buffer(bytes.data(), bytes.size());
  if (!pb_encode(&stream, velloran_crashnest_Report_fields, &report)) {
    QCRErrorLog("Error in nanopb encoding for bytes: {}", errorText(stream));
  }
  return bytes;
}

}  // namespace kv::quenda
