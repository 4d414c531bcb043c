// The desktop snapshot against a real X server (Xvfb started by the test).

#include <gtest/gtest.h>
// GIO before Qt and Xlib: both define names that break its headers.
#include <gio/gio.h>

#include <QColor>
#include <QImage>
// After GoogleTest: Xlib's macros would break its headers.
#include <X11/Xlib.h>
#include <stdlib.h>

#include <filesystem>

#include "app/machine/desktop_picture_source_x11.h"
#include "app/machine/desktop_snapshot.h"
#include "testing/temp_dir.h"
#include "testing/x11_test_client.h"
#include "testing/xvfb_server.h"

namespace kv::machine {
namespace {

using test_support::X11TestClient;
using test_support::XvfbServer;

// A wallpaper from black on the left to red on the right, on a blue tint.
Pixmap publishWallpaper(X11TestClient& client, int width, int height) {
  return client.publishWallpaper(width, height, [width](int x, int) { return (x * 255 / width) << 16 | 0x40; });
}

class DesktopSnapshotX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = XvfbServer::start({1512, 982, {}});
    client_ = std::make_unique<X11TestClient>(server_->displayName());
    display_id_ = static_cast<std::uint32_t>(XInternAtom(client_->display(), "screen", False));
  }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<X11TestClient> client_;
  std::uint32_t display_id_ = 0;
};

TEST_F(DesktopSnapshotX11Test, ASnapshotOfA1512x982DesktopAtMaxWidth480Is480x311) {
  publishWallpaper(*client_, 1512, 982);
  // A window on top must not show in the snapshot: it is of the wallpaper alone.
  client_->createWindow(0, 0, 1512, 982, 0x00ff00);
  DesktopPictureSourceX11 source(server_->displayName());
  auto jpeg = desktopSnapshotJPEG(source, display_id_, 480);
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_LE(jpeg->size(), 20'000u);
  QImage image;
  ASSERT_TRUE(image.loadFromData(jpeg->data(), static_cast<int>(jpeg->size()), "JPEG"));
  EXPECT_EQ(image.size(), QSize(480, 311));
  const QColor right = image.pixelColor(470, 150);
  EXPECT_GT(right.red(), 220);
  EXPECT_LT(right.green(), 30);
  EXPECT_LT(image.pixelColor(10, 150).red(), 30);
}

TEST_F(DesktopSnapshotX11Test, AStalePixmapOrNoneAndNoSettingsGiveNothing) {
  const Pixmap pixmap = publishWallpaper(*client_, 1512, 982);
  XFreePixmap(client_->display(), pixmap);
  client_->sync();
  setenv("GSETTINGS_BACKEND", "memory", 1);
  DesktopPictureSourceX11 source(server_->displayName());
  EXPECT_FALSE(source.desktopWindowsPicture(display_id_, 480, 311).has_value());
  EXPECT_FALSE(source.desktopWindowsPicture(12345, 480, 311).has_value());
}

TEST_F(DesktopSnapshotX11Test, WithoutAWallpaperPixmapTheDesktopSettingsPictureIsUsed) {
  setenv("GSETTINGS_BACKEND", "memory", 1);
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(g_settings_schema_source_get_default(), "org.gnome.desktop.background", TRUE);
  if (!schema) GTEST_SKIP() << "the desktop settings schemas are not installed";
  g_settings_schema_unref(schema);

  const test_support::TempDir directory;
  const auto file = directory.path() / "picture.png";
  QImage picture(3000, 2000, QImage::Format_RGB32);
  picture.fill(QColor(20, 40, 200));
  ASSERT_TRUE(picture.save(QString::fromStdString(file.string()), "PNG"));

  GSettings* settings = g_settings_new("org.gnome.desktop.background");
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  g_settings_set_string(settings, "picture-uri", uri);
  g_free(uri);
  EXPECT_EQ(desktopSettingsPictureFile(), file.string());

  DesktopPictureSourceX11 source(server_->displayName());
  auto jpeg = desktopSnapshotJPEG(source, display_id_, 480);
  g_object_unref(settings);
  ASSERT_TRUE(jpeg.has_value());
  QImage image;
  ASSERT_TRUE(image.loadFromData(jpeg->data(), static_cast<int>(jpeg->size()), "JPEG"));
  EXPECT_EQ(image.size(), QSize(480, 320));
  EXPECT_GT(image.pixelColor(100, 100).blue(), 180);
}

}  // namespace
}  // namespace kv::machine
