#include "transport/peer/device_name.h"

#include <QString>
#include <QSysInfo>

#include "platform/text.h"

namespace kv::peer {

std::string localDeviceName() {
  return platform::graphemePrefix(QSysInfo::machineHostName().toStdString(), kDeviceNameMaxCharacters);
}

}  // namespace kv::peer
