#pragma once

#include <memory>
#include <string>

#include "app/machine/desktop_picture_source.h"

namespace kv::machine {

// Desktop pictures on an X server.
//
// The desktop-level picture is the root window's background pixmap as wallpaper setters
// publish it (_XROOTPMAP_ID, or ESETROOT_PMAP_ID): the wallpaper alone, under every window
// and without a file manager's desktop icons. The desktop picture file is the one the desktop
// settings name (GNOME's org.gnome.desktop.background picture-uri, which GNOME-family
// desktops share), when those settings are installed. Displays are the RandR monitors, as
// everywhere in this module.
//
// Each call opens its own connection, so any thread may call.
class DesktopPictureSourceX11 : public DesktopPictureSource {
 public:
  explicit DesktopPictureSourceX11(std::string display_name) : display_name_(std::move(display_name)) {}

  std::optional<QImage> desktopWindowsPicture(std::uint32_t display_id, int width, int height) override;
  std::optional<std::pair<double, double>> displayFrameSize(std::uint32_t display_id) override;
  std::optional<QImage> desktopPictureFile(std::uint32_t display_id) override;

 private:
  std::string display_name_;
};

// The file named by the desktop settings' picture URI; empty when the settings are not
// installed or name no local file.
std::string desktopSettingsPictureFile();

}  // namespace kv::machine
