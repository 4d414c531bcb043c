/*
 * Answers questions about the host on Linux by reading system files: the DMI product name for the
 * model, /proc/sys for sysctl-style entries, and the distribution's version files or uname for the
 * system version. Receipt answers come from the host's bundle info and receipt URL. Most answers
 * are computed once per process in function-local statics, so later changes to those files are not
 * seen. isFromAppStore returns false on every path.
 */
#include "quenda/core/vul_app_environment_util.h"

#include <sys/utsname.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "quenda/core/qnd_host_info.h"

namespace kv::quenda {
namespace {

// Gives the first line with trailing whitespace trimmed, so "12.8\n" becomes "12.8"; nullopt when
// the file cannot be opened or that line is empty.
std::optional<std::string> firstLineOf(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  if (line.empty()) return std::nullopt;
  return line;
}

std::string hardwareModel() {
  return firstLineOf("/sys/devices/virtual/dmi/id/product_name").value_or(std::string());
}

// Reads up to three dot-separated leading numbers of `text`; false when it does not start with one.
bool parseVersion(const std::string& text, long& major, long& minor, long& patch) {
  long parts[3] = {0, 0, 0};
  std::size_t index = 0;
  int count = 0;
  while (count < 3) {
    std::size_t start = index;
    long value = 0;
    // Each part is capped at nine digits so it stays below 10^9 and cannot overflow; a tenth digit
    // is not '.', so parsing stops there.
    while (index < text.size() && std::isdigit(static_cast<unsigned char>(text[index])) && index - start < 9) {
      value = value * 10 + (text[index] - '0');
      ++index;
    }
    if (index == start) break;
    parts[count++] = value;
    if (index >= text.size() || text[index] != '.') break;
    ++index;
  }
  // The outputs are untouched on false; "bookworm/sid" fails, while "6.1.0-18-amd64" gives 6, 1,
  // 0.
  if (count == 0) return false;
  major = parts[0];
  minor = parts[1];
  patch = parts[2];
  return true;
}

}  // namespace

bool VULAppEnvironmentUtil::receiptIsSandbox(const std::optional<bool>& receipt_check_enabled,
                                             const std::optional<std::string>& receipt_url) {
  // Only an explicit false disables the check; an absent setting counts as enabled.
  if (receipt_check_enabled.has_value() && !*receipt_check_enabled) return false;
  if (!receipt_url) return false;
  std::string path = *receipt_url;
  while (!path.empty() && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return last == "sandboxReceipt";
}

bool VULAppEnvironmentUtil::isAppStoreReceiptSandbox() {
  static const bool value = [] {
    const auto host = QNDCurrentHostInfo();
    std::optional<bool> check;
    const auto& info = host->main_bundle.info_dictionary;
    if (auto found = info.find("QuendaAppStoreReceiptURLCheckEnabled"); found != info.end()) {
      if (found->is_boolean()) check = found->get<bool>();
      // A nonzero number counts as true; any other type leaves the check unset, which means
      // enabled.
      if (found->is_number()) check = found->get<double>() != 0;
    }
    return receiptIsSandbox(check, host->app_store_receipt_url);
  }();
  return value;
}

bool VULAppEnvironmentUtil::isFromAppStore() {
  static const bool value = [] {
    if (isSimulator() || isAppStoreReceiptSandbox()) return false;
    // Store encryption is a property of Mach-O executables; an ELF executable has none.
    return false;
  }();
  return value;
}

std::string VULAppEnvironmentUtil::deviceModel() {
  static const std::string value = [] {
    // Falls back to uname's machine field when the DMI name is missing, then to an empty string.
    std::string model = hardwareModel();
    if (!model.empty()) return model;
    struct utsname names {};
    if (uname(&names) == 0) return std::string(names.machine);
    return std::string();
  }();
  return value;
}

std::string VULAppEnvironmentUtil::deviceSimulatorModel() {
  static const std::string value = hardwareModel();
  return value;
}

std::optional<std::string> VULAppEnvironmentUtil::getSysctlEntry(const std::string& name) {
  // Rejects names that could reach outside /proc/sys; dots become slashes, so "kernel.ostype"
  // reads /proc/sys/kernel/ostype.
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) return std::nullopt;
  std::string path = "/proc/sys/";
  for (char c : name) path += c == '.' ? '/' : c;
  return firstLineOf(path);
}

std::string VULAppEnvironmentUtil::formatSystemVersion(long major, long minor, long patch) {
  std::string text = std::to_string(major) + "." + std::to_string(minor);
  // A zero patch is dropped: (12, 8, 0) gives "12.8", and (6, 1, 3) gives "6.1.3".
  if (patch != 0) text += "." + std::to_string(patch);
  return text;
}

std::string VULAppEnvironmentUtil::systemVersion() {
  long major = 0, minor = 0, patch = 0;
  // The distribution's point release first ("12.8"), then os-release, then the kernel.
  if (auto debian = firstLineOf("/etc/debian_version"); debian && parseVersion(*debian, major, minor, patch)) {
    return formatSystemVersion(major, minor, patch);
  }
  std::ifstream os_release("/etc/os-release");
  std::string line;
  while (std::getline(os_release, line)) {
    if (line.rfind("VERSION_ID=", 0) != 0) continue;
    std::string value = line.substr(11);
    // Only the opening quote is removed; parseVersion stops at the closing one, so
    // VERSION_ID="22.04" gives "22.04".
    if (!value.empty() && value.front() == '"') value = value.substr(1);
    if (parseVersion(value, major, minor, patch)) return formatSystemVersion(major, minor, patch);
  }
  struct utsname names {};
  // The kernel release, such as "6.1.0-18-amd64", gives "6.1".
  if (uname(&names) == 0 && parseVersion(names.release, major, minor, patch)) {
    return formatSystemVersion(major, minor, patch);
  }
  // Falls back to "0.0" when no source yields a number.
  return formatSystemVersion(0, 0, 0);
}

}  // namespace kv::quenda
