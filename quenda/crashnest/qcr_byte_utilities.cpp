/*
 * Turns bytes into lowercase hex text, both into caller-owned buffers without allocating and as
 * strings, and hashes byte runs with SHA-1 or SHA-256, returning each digest as hex. It also
 * gathers host facts for crash reports: the SDK version and generator name, the operating-system
 * version parsed from the environment helper's text, the kernel release from uname, the device
 * model, and UUID text forms.
 */
#include "quenda/crashnest/qcr_byte_utilities.h"

#include <openssl/sha.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "platform/encoding.h"
#include "quenda/core/qnd_version.h"
#include "quenda/core/vul_app_environment_util.h"

namespace kv::quenda {

void QCRHexFromByte(std::uint8_t byte, char* output) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (output == nullptr) return;
  // The high nibble comes first, so byte 0xa7 writes 'a' then '7'; the caller's output must hold
  // two chars.
  output[0] = kDigits[byte >> 4];
  output[1] = kDigits[byte & 0x0f];
}

void QCRSafeHexToString(const std::uint8_t* bytes, std::size_t length, char* output) {
  if (output == nullptr) return;
  // Zeroing happens before the null-bytes check, so a null input still leaves an empty,
  // NUL-terminated string; the buffer must hold 2 x length + 1 bytes.
  std::memset(output, 0, 2 * length + 1);
  if (bytes == nullptr) return;
  for (std::size_t i = 0; i < length; ++i) QCRHexFromByte(bytes[i], output + 2 * i);
}

std::string QCRNSDataPrettyDescription(const Bytes& data) { return platform::hexEncode(data); }

std::string QCRHashBytes(const void* bytes, std::size_t length) {
  Bytes digest(SHA_DIGEST_LENGTH);
  // A null pointer is hashed as zero bytes whatever `length` says, giving the digest of empty
  // input.
  SHA1(static_cast<const unsigned char*>(bytes), bytes ? length : 0, digest.data());
  return platform::hexEncode(digest);
}

std::string QCRHashNSData(const Bytes& data) { return QCRHashBytes(data.data(), data.size()); }

std::string QCR256HashBytes(const void* bytes, std::size_t length) {
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(static_cast<const unsigned char*>(bytes), bytes ? length : 0, digest.data());
  return platform::hexEncode(digest);
}

std::string QCR256HashNSData(const Bytes& data) { return QCR256HashBytes(data.data(), data.size()); }

void QCREnumerateByteRangesOfNSDataUsingBlock(
    const Bytes& data, const std::function<void(const std::uint8_t*, std::size_t, std::size_t, bool&)>& block) {
  bool stop = false;
  // The stop flag is never read after the call: the whole buffer is always one range at offset 0.
  block(data.data(), 0, data.size(), stop);
}

std::string QCRSDKVersion() { return QNDQuendaVersion(); }

std::string QCRSDKGeneratorName() { return fmt::format("{}/{}", "Crashnest macOS SDK", QCRSDKVersion()); }

QCROperatingSystemVersion QCRHostGetOSVersion() {
  QCROperatingSystemVersion version;
  const std::string text = VULAppEnvironmentUtil::systemVersion();
  // Fewer than one parsed field returns all zeros; fields missing after the first stay 0, so "6.1"
  // gives 6, 1, 0.
  if (std::sscanf(text.c_str(), "%ld.%ld.%ld", &version.major, &version.minor, &version.patch) < 1) return {};
  return version;
}

std::optional<std::string> QCRHostOSBuildVersion() {
  struct utsname names {};
  if (::uname(&names) != 0) return std::nullopt;
  char buffer[128] = {};
  // At most 127 bytes are copied, so the last byte of the zeroed buffer stays NUL and the text is
  // always terminated.
  std::strncpy(buffer, names.release, sizeof buffer - 1);
  return std::string(buffer);
}

std::string QCRHostOSDisplayVersion() {
  const QCROperatingSystemVersion version = QCRHostGetOSVersion();
  return fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
}

std::string QCRHostModelInfo() { return VULAppEnvironmentUtil::deviceModel(); }

std::string QCRGenerateUUID() { return platform::Uuid::random().text(); }

std::string QCRUUIDToNSString(const std::array<std::uint8_t, 16>& uuid) {
  return platform::hexEncode(Bytes(uuid.begin(), uuid.end()));
}

}  // namespace kv::quenda
