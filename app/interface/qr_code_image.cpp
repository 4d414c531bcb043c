#include "app/interface/qr_code_image.h"

#include <qrencode.h>

#include <memory>

namespace kv::ui {

QImage qrCodeImage(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  if (bytes.isEmpty()) return {};
  const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return {};
  const int modules = code->width + 2 * kQrQuietModules;
  QImage image(modules * kQrPixelsPerModule, modules * kQrPixelsPerModule, QImage::Format_RGB32);
  image.fill(Qt::white);
  const QRgb black = qRgb(0, 0, 0);
  for (int row = 0; row < code->width; ++row) {
    for (int column = 0; column < code->width; ++column) {
      if (!(code->data[row * code->width + column] & 1)) continue;  // bit 0: a dark module
      const int x0 = (column + kQrQuietModules) * kQrPixelsPerModule, y0 = (row + kQrQuietModules) * kQrPixelsPerModule;
      for (int y = y0; y < y0 + kQrPixelsPerModule; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = x0; x < x0 + kQrPixelsPerModule; ++x) line[x] = black;
      }
    }
  }
  return image;
}

}  // namespace kv::ui
