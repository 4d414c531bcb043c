#pragma once

#include <optional>
#include <set>
#include <string>

namespace kv::quenda {

// Which stored events of one target go into a batch. An absent or empty filter takes all.
struct VDTCORStorageEventSelector {
  long selectedTarget = 0;
  std::optional<std::set<std::string>> selectedEventIDs;
  std::optional<std::set<std::string>> selectedMappingIDs;
  std::optional<std::set<long>> selectedQosTiers;

  static VDTCORStorageEventSelector eventSelectorForTarget(long target) {
    VDTCORStorageEventSelector selector;
    selector.selectedTarget = target;
    return selector;
  }
};

}  // namespace kv::quenda
