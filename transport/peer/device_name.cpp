#include "transport/peer/device_name.h"

#include <QString>
#include <QSysInfo>
#include <QTextBoundaryFinder>

namespace kv::peer {

std::string graphemePrefix(std::string_view text, std::size_t count) {
  const QString string = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, string);
  qsizetype end = 0;
  for (std::size_t seen = 0; seen < count; ++seen) {
    const qsizetype next = boundaries.toNextBoundary();
    if (next < 0) {
      end = string.size();
      break;
    }
    end = next;
  }
  return string.left(end).toStdString();
}

std::string localDeviceName() {
  return graphemePrefix(QSysInfo::machineHostName().toStdString(), kDeviceNameMaxCharacters);
}

}  // namespace kv::peer
