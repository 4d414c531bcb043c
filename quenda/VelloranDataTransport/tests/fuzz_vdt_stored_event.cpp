// The stored-event reader: event files, their names and the metrics metadata come from disk.

#include <cstddef>
#include <cstdint>
#include <string>

#include "quenda/VelloranDataTransport/vdtcor_event_archive.h"
#include "quenda/VelloranDataTransport/vdtcor_metrics_metadata.h"
#include "quenda/VelloranDataTransport/vdtcor_storage_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kv::quenda;
  const kv::Bytes bytes(data, data + size);
  if (std::optional<VDTCOREvent> event = VDTCOREventArchive::unarchive(bytes)) {
    // Whatever was read must survive being stored again.
    (void)VDTCOREventArchive::archive(*event);
    (void)event->eventCode();
    (void)event->networkConnectionInfoData();
  }
  (void)VDTCORMetricsMetadata::unarchive(bytes);
  const std::string name(reinterpret_cast<const char*>(data), size);
  if (auto components = VDTCOREventComponentsFromFilename(name)) (void)VDTCORPercentDecode(components->mappingID);
  (void)VDTCORBatchComponentsFromFilename(name);
  return 0;
}
