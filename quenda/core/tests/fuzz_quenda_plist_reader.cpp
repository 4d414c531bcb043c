// Property lists and keyed archives from disk or the keychain: any bytes are read or refused.
#include <cstddef>
#include <cstdint>

#include "quenda/core/keyed_archive_reader.h"
#include "quenda/core/plist_reader.h"
#include "quenda/core/qnd_installations_iid_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kv::Bytes input(data, data + size);
  (void)kv::quenda::parsePropertyList(input);
  if (auto reader = kv::quenda::KeyedArchiveReader::open(input)) {
    (void)reader->rootClassName();
    (void)reader->rootString("token");
  }
  (void)kv::quenda::QNDInstallationsIIDTokenStore::tokenFromArchive(input);
  return 0;
}
