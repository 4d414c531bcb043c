// The invitation's QR code: six pixels a module, a white quiet zone, and the text's UTF-8
// bytes, as zbarimg reads them back from a saved picture.

#include "app/interface/qr_code_image.h"

#include <gtest/gtest.h>
#include <qrencode.h>

#include <QProcess>
#include <QTemporaryDir>

#include <string>

namespace kv::ui {
namespace {

std::string readBack(const QImage& image) {
  QTemporaryDir folder;
  const QString file = folder.filePath("code.png");
  if (!image.save(file)) return "<not saved>";
  QProcess zbar;
  zbar.start(KV_ZBARIMG, {"--raw", "-Sbinary", "-q", file});
  if (!zbar.waitForFinished(20'000)) return "<zbarimg did not finish>";
  std::string text = zbar.readAllStandardOutput().toStdString();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(QrCodeImage, ReadsBackAsTheTextsUtf8Bytes) {
  for (const QString& text : {QString("kestrelvane://pair?v=1&h=127.0.0.1&p=50123&k=Zm9vYmFy"),
                              QString::fromUtf8("kestrelvane://pair?n=Caf\u00E9 M\u00FCller \u2013 \u6771\u4EAC")}) {
    const QImage image = qrCodeImage(text);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(readBack(image), text.toStdString());
  }
}

TEST(QrCodeImage, SixPixelsAModuleInsideAOneModuleQuietZone) {
  const QByteArray bytes = QString("kestrelvane://pair?v=1").toUtf8();
  QRcode* code = QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
                                   0, QR_ECLEVEL_M);
  ASSERT_TRUE(code);
  const int modules = code->width;
  QRcode_free(code);
  const QImage image = qrCodeImage("kestrelvane://pair?v=1");
  EXPECT_EQ(image.size(), QSize((modules + 2) * 6, (modules + 2) * 6));
  // The quiet zone is white; the finder pattern's corner module (top left) is black, 6 × 6.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(image.pixel(i, i), qRgb(255, 255, 255));
    EXPECT_EQ(image.pixel(6 + i, 6 + i), qRgb(0, 0, 0));
  }
  EXPECT_EQ(image.pixel(12, 6), qRgb(0, 0, 0));         // the finder's dark outer ring goes on
  EXPECT_EQ(image.pixel(12, 12), qRgb(255, 255, 255));  // inside it, its light ring
}

TEST(QrCodeImage, NothingForTextTooLongOrEmpty) {
  EXPECT_TRUE(qrCodeImage(QString(8000, 'x')).isNull());
  EXPECT_TRUE(qrCodeImage(QString()).isNull());
}

}  // namespace
}  // namespace kv::ui
