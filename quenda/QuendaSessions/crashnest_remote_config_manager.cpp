/*
 * Keeps the rollout assignments that crash reports carry and turns them into JSON.
 * updateRolloutsState copies at most 128 assignments under the mutex and shortens parameter values
 * longer than 256 characters. It then releases the lock and hands the persistence-ordered encoding
 * to the persistence delegate. Both encoders work from a locked copy of the list and hex-encode
 * every text field. Notices about shortened values go to a process-wide print sink, which is
 * stdout unless setPrintSink has replaced it.
 */
#include "quenda/QuendaSessions/crashnest_remote_config_manager.h"

#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/text.h"

namespace kv::quenda {
namespace {

struct PrintSink {
  std::mutex mutex;
  std::function<void(const std::string&)> sink;
};

PrintSink& printSink() {
  // Allocated and never deleted, so the sink still exists if a notice is printed while static
  // objects are being destroyed.
  static auto* sink = new PrintSink;
  return *sink;
}

void printLine(const std::string& line) {
  // The sink is copied under the mutex and called outside it. A sink that calls setPrintSink, or
  // prints slowly, therefore never holds up or deadlocks other callers.
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(printSink().mutex);
    sink = printSink().sink;
  }
  if (sink) {
    sink(line);
  } else {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
}

// A quoted, escaped rendering of a string, as a debug print shows it.
std::string debugQuoted(const std::string& text) {
  std::string out = "\"";
  // Only quote, backslash, newline, carriage return and tab are escaped; every other byte,
  // including non-ASCII, is copied unchanged.
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  return out + "\"";
}

template <typename Json>
std::optional<std::string> encode(const std::vector<RolloutAssignment>& assignments) {
  // With nlohmann::json, object keys come out sorted alphabetically. With ordered_json they keep
  // the insertion order used below.
  Json rollouts = Json::array();
  for (const RolloutAssignment& assignment : assignments) {
    Json item = Json::object();
    item["rollout_id"] = stringToHexConverterFor(assignment.rolloutId);
    item["variant_id"] = stringToHexConverterFor(assignment.variantId);
    item["template_version"] = assignment.templateVersion;
    item["parameter_key"] = stringToHexConverterFor(assignment.parameterKey);
    item["parameter_value"] = stringToHexConverterFor(assignment.parameterValue);
    rollouts.push_back(std::move(item));
  }
  Json state = Json::object();
  state["rollouts"] = std::move(rollouts);
  // A dump that throws is reported as nothing instead of escaping to the caller.
  try {
    return state.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string stringToHexConverterFor(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    // High nibble first, then low: "é" (UTF-8 bytes 0xC3 0xA9) gives "c3a9".
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

std::size_t userPerceivedLength(const std::string& text) { return platform::graphemeCount(text); }

std::string prefixOnCodePointBoundary(const std::string& text, std::size_t max_utf16) {
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  int32_t end = static_cast<int32_t>(std::min<std::size_t>(max_utf16, static_cast<std::size_t>(unicode.length())));
  // Ending between the two halves of a surrogate pair would leave half a character.
  if (end > 0 && end < unicode.length() && U16_IS_LEAD(unicode.charAt(end - 1)) && U16_IS_TRAIL(unicode.charAt(end))) {
    --end;
  }
  std::string out;
  unicode.tempSubString(0, end).toUTF8String(out);
  return out;
}

RolloutsState::RolloutsState(const std::vector<std::shared_ptr<RolloutAssignment>>& assignmentList) {
  std::set<const RolloutAssignment*> seen;
  for (const auto& assignment : assignmentList) {
    // Null entries are dropped. Duplicates are detected by object identity, not by content: two
    // separate objects with equal fields are both kept, in their first-seen order.
    if (assignment && seen.insert(assignment.get()).second) assignments_.push_back(assignment);
  }
}

CrashnestRemoteConfigManager::CrashnestRemoteConfigManager(std::shared_ptr<QNDRemoteConfigInterop> remoteConfig,
                                                           std::shared_ptr<QCRPersistenceLog> persistenceDelegate)
    : remoteConfig_(std::move(remoteConfig)), persistenceDelegate_(std::move(persistenceDelegate)) {}

std::vector<RolloutAssignment> CrashnestRemoteConfigManager::rolloutAssignment() const {
  std::lock_guard lock(lock_);
  return rolloutAssignment_;
}

void CrashnestRemoteConfigManager::updateRolloutsState(const RolloutsState& state, const std::string& reportID) {
  {
    std::lock_guard lock(lock_);
    std::vector<RolloutAssignment> kept;
    const auto& assignments = state.assignments();
    if (assignments.size() > maxRolloutAssignments && persistenceDelegate_) {
      persistenceDelegate_->debugLog("Rollouts excess the maximum number of assignments can pass to Crashnest");
    }
    for (std::size_t i = 0; i < assignments.size() && i < maxRolloutAssignments; ++i) {
      // A copy: the caller's assignment objects are never changed.
      RolloutAssignment assignment = *assignments[i];
      // The test counts grapheme clusters, while the cut counts UTF-16 units. So 200 emoji (400
      // units) pass untouched, but 300 emoji are cut to 256 units, that is 128 emoji, and 300
      // ASCII letters are cut to 256.
      if (userPerceivedLength(assignment.parameterValue) > maxParameterValueLength) {
        printLine(debugQuoted("Rollouts excess the maximum length of parameter value can pass to Crashnest") + " " +
              debugQuoted(assignment.parameterValue) + "\n");
        assignment.parameterValue = prefixOnCodePointBoundary(assignment.parameterValue, maxParameterValueLength);
      }
      kept.push_back(std::move(assignment));
    }
    rolloutAssignment_ = std::move(kept);
  }
  // Encoding happens after the lock is released, because encodedForPersistence takes lock_ again
  // through rolloutAssignment() and std::mutex is not recursive.
  std::optional<std::string> encoded = encodedForPersistence();
  if (encoded && persistenceDelegate_) persistenceDelegate_->updateRolloutsStateToPersistence(*encoded, reportID);
}

std::optional<std::string> CrashnestRemoteConfigManager::getRolloutAssignmentsEncodedJsonString() const {
  // rolloutAssignment() copies the list under the lock, so the lock is not held while the JSON is
  // built.
  std::optional<std::string> encoded = encode<nlohmann::json>(rolloutAssignment());
  if (!encoded && persistenceDelegate_) persistenceDelegate_->debugLog("Failed to serialize rollouts: nil");
  return encoded;
}

std::optional<std::string> CrashnestRemoteConfigManager::encodedForPersistence() const {
  return encode<nlohmann::ordered_json>(rolloutAssignment());
}

void CrashnestRemoteConfigManager::setPrintSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(printSink().mutex);
  // Passing an empty function sends notices back to stdout.
  printSink().sink = std::move(sink);
}

}  // namespace kv::quenda
