#pragma once

// The test programs that need the crash-time context in their own process set it up once, before
// their first test, for a report directory in a temporary home.

#include <filesystem>
#include <string>

namespace kv::quenda::testing {

const std::filesystem::path& contextReportDirectory();
// What the SDK log holds so far.
std::string sdkLogContents();

}  // namespace kv::quenda::testing
