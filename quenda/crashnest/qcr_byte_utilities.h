#pragma once

// Small shared routines of the crash reporter: lowercase hex text (the byte-level forms are
// async-signal-safe), SHA-1 and SHA-256 digests as hex text, the SDK's name and version, host
// operating-system facts and UUID text forms.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/bytes.h"

namespace kv::quenda {

struct QCROperatingSystemVersion {
  long major = 0;
  long minor = 0;
  long patch = 0;
};

// Writes the two lowercase hex digits of `byte`; nothing for a null output. Async-signal-safe.
void QCRHexFromByte(std::uint8_t byte, char* output);
// Zeroes `output` whole (2 x length + 1 bytes, the caller's), then writes the hex text of the
// bytes, NUL-terminated. Null bytes or length 0 leave it empty; a null output does nothing.
// Async-signal-safe.
void QCRSafeHexToString(const std::uint8_t* bytes, std::size_t length, char* output);
// The bytes as hex text.
std::string QCRNSDataPrettyDescription(const Bytes& data);

// SHA-1 as 40 hex characters.
std::string QCRHashBytes(const void* bytes, std::size_t length);
std::string QCRHashNSData(const Bytes& data);
// SHA-256 as 64 hex characters.
std::string QCR256HashBytes(const void* bytes, std::size_t length);
std::string QCR256HashNSData(const Bytes& data);
// Calls `block` (bytes, offset, length, stop flag) per stored range: once for the whole.
void QCREnumerateByteRangesOfNSDataUsingBlock(
    const Bytes& data, const std::function<void(const std::uint8_t*, std::size_t, std::size_t, bool&)>& block);

// The SDK version ("13.1.1").
std::string QCRSDKVersion();
// "Crashnest macOS SDK/" and the SDK version.
std::string QCRSDKGeneratorName();

// The operating system's version (major, minor, patch); all zero when unknown.
QCROperatingSystemVersion QCRHostGetOSVersion();
// The kernel's release string (at most 127 bytes); nothing when uname fails.
std::optional<std::string> QCRHostOSBuildVersion();
// "major.minor.patch" of QCRHostGetOSVersion.
std::string QCRHostOSDisplayVersion();
// The device model of the reporting core's environment helper.
std::string QCRHostModelInfo();

// A new random UUID: upper case, with dashes.
std::string QCRGenerateUUID();
// 32 lowercase hex characters, no dashes.
std::string QCRUUIDToNSString(const std::array<std::uint8_t, 16>& uuid);

}  // namespace kv::quenda
