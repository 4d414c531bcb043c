#pragma once

#include "platform/bytes.h"

namespace kv::quenda {

// The payload of an event: whatever the client sends, serialised.
class VDTCOREventDataObject {
 public:
  virtual ~VDTCOREventDataObject() = default;
  // The bytes that are stored and uploaded for this object.
  virtual Bytes transportBytes() const = 0;
};

}  // namespace kv::quenda
