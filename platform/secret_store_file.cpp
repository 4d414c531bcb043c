#include "platform/secret_store_file.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "platform/atomic_file.h"
#include "platform/digest.h"
#include "platform/encoding.h"
#include "platform/own_directory.h"
#include "platform/user_directories.h"

namespace kv::platform {
namespace {

constexpr std::string_view kItemSuffix = ".secret";
// Names longer than this are hashed; file systems refuse names over 255 bytes.
constexpr std::size_t kMaxEscapedName = 200;
// A temporary file younger than this may still belong to a writer at work.
constexpr std::chrono::seconds kAbandonedTempAge{3600};

// Letters, digits, '-', '_' and '.' stay; every other byte becomes %XX. '/', '%' and '@' are
// thus never literal, so "service@account" splits one way only.
std::string escapeComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '-' || byte == '_' || byte == '.';
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

std::string itemFileName(const SecretQuery& query) {
  std::string name = escapeComponent(query.service) + "@" + escapeComponent(query.account);
  if (name.size() > kMaxEscapedName) {
    // '~' never appears in an escaped name, so hashed names cannot meet escaped ones.
    std::string joined = query.service;
    joined += '\0';
    joined += query.account;
    const auto digest = Sha256::of(utf8Data(joined));
    name = "~" + hexEncode(Bytes(digest.begin(), digest.end()));
  }
  return name + std::string(kItemSuffix);
}

bool isAbsentFolder(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

SecretStatus statusOfError(int error) {
  if (error == 0) return kSecretSuccess;
  if (error == ENOENT) return kSecretItemNotFound;
  if (error == EEXIST) return kSecretDuplicateItem;
  return kSecretIoError;
}

}  // namespace

SecretStoreFile::SecretStoreFile(std::filesystem::path directory) : directory_(std::move(directory)) {
  for (const bool protected_store : {true, false}) {
    removeAbandonedTempFiles(storeFolder(protected_store, false), kAbandonedTempAge);
  }
}

std::filesystem::path SecretStoreFile::storeDirectory(bool protected_store) const {
  return directory_ / (protected_store ? "protected" : "legacy");
}

std::filesystem::path SecretStoreFile::itemPath(const SecretQuery& query) const {
  return storeDirectory(query.protected_store) / itemFileName(query);
}

OwnDirectory SecretStoreFile::storeFolder(bool protected_store, bool make) const {
  // The folder that holds `directory_` is the data folder: resolved as the system resolves it (and
  // made so when missing); from `directory_` on, the folders are the program's own.
  const std::filesystem::path top = directory_.parent_path();
  const std::string secrets = directory_.filename().string();
  const char* store = protected_store ? "protected" : "legacy";
  if (!make) return OwnDirectory::open(top, {}).child(secrets).child(store);
  // Both tightened when an older build or the user left them open to others.
  const OwnDirectory folder = OwnDirectory::make(top, {}).makeChild(secrets, 0700);
  if (folder.setMode(0700) != 0) return {};
  OwnDirectory child = folder.makeChild(store, 0700);
  if (child.setMode(0700) != 0) return {};
  return child;
}

SecretStatus SecretStoreFile::write(const SecretQuery& query, const Bytes& value, bool replace) {
  const OwnDirectory folder = storeFolder(query.protected_store, true);
  if (!folder) return kSecretIoError;
  const std::string_view contents(reinterpret_cast<const char*>(value.data()), value.size());
  const std::string name = itemFileName(query);
  return statusOfError(replace ? replaceFileAtomicallyAt(folder.fd(), name, contents, 0600)
                               : createFileAtomicallyAt(folder.fd(), name, contents, 0600));
}

SecretStatus SecretStoreFile::add(const SecretQuery& query, const Bytes& value) { return write(query, value, false); }

SecretStatus SecretStoreFile::replace(const SecretQuery& query, const Bytes& value) { return write(query, value, true); }

// A store folder that is missing, or that something else stands in for (which the next write
// sets aside), holds no items.
SecretStatus SecretStoreFile::copy(const SecretQuery& query, Bytes& value) {
  const OwnDirectory folder = storeFolder(query.protected_store, false);
  if (!folder) return isAbsentFolder(folder.error()) ? kSecretItemNotFound : kSecretIoError;
  FileContents contents = readRegularFileNoFollowAt(folder.fd(), itemFileName(query).c_str(), kMaxStoredFileSize);
  if (contents.error) return contents.error == ENOENT ? kSecretItemNotFound : kSecretIoError;
  value.assign(contents.bytes.begin(), contents.bytes.end());
  OPENSSL_cleanse(contents.bytes.data(), contents.bytes.size());
  return kSecretSuccess;
}

SecretStatus SecretStoreFile::remove(const SecretQuery& query) {
  const OwnDirectory folder = storeFolder(query.protected_store, false);
  if (!folder) return isAbsentFolder(folder.error()) ? kSecretItemNotFound : kSecretIoError;
  return statusOfError(removeFileDurablyAt(folder.fd(), itemFileName(query)));
}

std::filesystem::path defaultSecretDirectory(const char* data_dir_override, const char* xdg_data_home,
                                             const std::filesystem::path& home) {
  if (data_dir_override && *data_dir_override) return std::filesystem::path(data_dir_override) / "secrets";
  const auto data_home = xdgBaseDirectory(xdg_data_home, home, ".local/share");
  if (data_home.empty()) return {};
  return data_home / "kestrelvane" / "secrets";
}

}  // namespace kv::platform
