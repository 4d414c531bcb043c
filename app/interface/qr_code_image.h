#pragma once

// The invitation's QR code as a picture: the text's UTF-8 bytes in byte mode, error correction
// level M (up to 15% of the code may be lost), a quiet zone of one module drawn in white around
// it (the card's white frame adds the rest), each module 6 × 6 pixels, black on white. The
// caller scales it without interpolation. No cache: every call encodes anew.

#include <QImage>
#include <QString>

namespace kv::ui {

inline constexpr int kQrPixelsPerModule = 6;
inline constexpr int kQrQuietModules = 1;

// A null image when the text cannot be encoded (too long, or the encoder fails).
QImage qrCodeImage(const QString& text);

}  // namespace kv::ui
