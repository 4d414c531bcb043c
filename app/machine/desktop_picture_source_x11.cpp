// GIO first: Qt's "signals" keyword macro breaks its headers.
#include <gio/gio.h>

#include "app/machine/desktop_picture_source_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "app/machine/x11_connection.h"
#include "app/machine/x11_monitors.h"

namespace kv::machine {
namespace {

constexpr const char* kBackgroundSchema = "org.gnome.desktop.background";
constexpr const char* kPictureUriKey = "picture-uri";

// The pixmap a wallpaper setter left on the root window, if it still exists.
Pixmap rootBackgroundPixmap(Display* display) {
  for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
    const Atom property = XInternAtom(display, name, True);
    if (property == None) continue;
    const auto pixmap = readX11Property32(display, DefaultRootWindow(display), property, XA_PIXMAP, 1);
    if (pixmap.size() == 1 && pixmap[0] != None) return pixmap[0];
  }
  return None;
}

}  // namespace

std::optional<std::pair<double, double>> DesktopPictureSourceX11::displayFrameSize(std::uint32_t display_id) {
  auto connection = X11Connection::open(display_name_);
  if (!connection) return std::nullopt;
  auto monitor = findX11Monitor(connection->get(), display_id);
  if (!monitor) return std::nullopt;
  return std::pair{static_cast<double>(monitor->width), static_cast<double>(monitor->height)};
}

std::optional<QImage> DesktopPictureSourceX11::desktopWindowsPicture(std::uint32_t display_id, int width, int height) {
  auto connection = X11Connection::open(display_name_);
  if (!connection || width <= 0 || height <= 0) return std::nullopt;
  Display* display = connection->get();
  auto monitor = findX11Monitor(display, display_id);
  if (!monitor || monitor->width <= 0 || monitor->height <= 0) return std::nullopt;
  const Pixmap pixmap = rootBackgroundPixmap(display);
  if (pixmap == None) return std::nullopt;

  X11ErrorTrap trap(display);
  // The property may outlive its pixmap; the trap turns a stale one into "no picture".
  Window root = 0;
  int x = 0, y = 0;
  unsigned int pixmap_width = 0, pixmap_height = 0, border = 0, depth = 0;
  if (!XGetGeometry(display, pixmap, &root, &x, &y, &pixmap_width, &pixmap_height, &border, &depth) || trap.sync() != 0) {
    return std::nullopt;
  }
  // The pixmap covers the screen from its origin; take the part under this monitor.
  const int left = std::max(0, monitor->x);
  const int top = std::max(0, monitor->y);
  const int right = std::min(static_cast<int>(pixmap_width), monitor->x + monitor->width);
  const int bottom = std::min(static_cast<int>(pixmap_height), monitor->y + monitor->height);
  if (right <= left || bottom <= top) return std::nullopt;
  XImage* image = XGetImage(display, pixmap, left, top, static_cast<unsigned>(right - left),
                            static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
  if (trap.sync() != 0 || !image) {
    if (image) XDestroyImage(image);
    return std::nullopt;
  }
  std::optional<QImage> picture;
  // A pixmap has no visual of its own: its pixels mean what the screen's visual says, when it
  // has the screen's depth.
  const Visual* visual = DefaultVisual(display, DefaultScreen(display));
  if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
      static_cast<int>(depth) == DefaultDepth(display, DefaultScreen(display)) && visual->red_mask == 0xff0000 &&
      visual->green_mask == 0xff00 && visual->blue_mask == 0xff) {
    const QImage view(reinterpret_cast<const uchar*>(image->data), image->width, image->height, image->bytes_per_line,
                      QImage::Format_RGB32);
    picture = view.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  XDestroyImage(image);
  return picture;
}

std::optional<QImage> DesktopPictureSourceX11::desktopPictureFile(std::uint32_t display_id) {
  if (!displayFrameSize(display_id)) return std::nullopt;
  const std::string path = desktopSettingsPictureFile();
  if (path.empty()) return std::nullopt;
  QImage picture;
  if (!picture.load(QString::fromStdString(path))) return std::nullopt;
  return picture;
}

std::string desktopSettingsPictureFile() {
  GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
  if (!schemas) return {};
  // Asking for a schema that is not installed would abort the process: look it up first.
  GSettingsSchema* schema = g_settings_schema_source_lookup(schemas, kBackgroundSchema, TRUE);
  if (!schema) return {};
  std::string path;
  if (g_settings_schema_has_key(schema, kPictureUriKey)) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    gchar* uri = g_settings_get_string(settings, kPictureUriKey);
    if (uri && *uri) {
      if (gchar* filename = g_filename_from_uri(uri, nullptr, nullptr)) {
        path = filename;
        g_free(filename);
      }
    }
    g_free(uri);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return path;
}

}  // namespace kv::machine
