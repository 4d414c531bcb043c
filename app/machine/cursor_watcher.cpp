#include "app/machine/cursor_watcher.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <algorithm>
#include <cmath>

#include "platform/off_loop.h"

namespace kv::machine {
namespace {

// Any stable digest of the image serves: signatures are only compared within one run.
std::uint64_t signatureOf(const CursorImage& image) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  auto mix = [&hash](std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      hash ^= (value >> (8 * i)) & 0xff;
      hash *= 0x100000001b3ULL;
    }
  };
  mix(static_cast<std::uint32_t>(image.width));
  mix(static_cast<std::uint32_t>(image.height));
  for (std::uint32_t pixel : image.pixels) mix(pixel);
  return hash;
}

double clampedFraction(double value) { return std::clamp(value, 0.0, 1.0); }

}  // namespace

void CursorWatcher::start() {
  if (timer_.isPending()) return;
  last_image_signature_.reset();
  last_position_.reset();
  ++run_;
  schedule();
}

void CursorWatcher::stop() {
  if (!timer_.isPending()) return;
  timer_.cancel();
  if (on_cursor) on_cursor(CursorSample{});  // not drawn by the viewer, nothing else
}

void CursorWatcher::schedule() {
  timer_ = main_loop_.schedule(kSampleInterval, [this] {
    schedule();
    sample();
  });
}

void CursorWatcher::sample() {
  if (!(bounds.width > 0) || !(bounds.height > 0) || reading_) return;
  reading_ = true;
  platform::runOffLoop(
      sampling_queue_, main_loop_,
      [source = source_] { return Reading{source->currentCursor(), source->pointerLocation()}; },
      alive_.whileAlive([this, run = run_](Reading reading) {
        reading_ = false;
        if (run == run_ && timer_.isPending()) report(reading);
      }));
}

void CursorWatcher::report(const Reading& reading) {
  CursorSample report;
  report.is_drawn_by_viewer = true;

  if (const auto& cursor = reading.cursor) {
    std::optional<std::uint64_t> signature;
    bool changed = false;
    if (!cursor->pixels.empty()) {
      signature = signatureOf(*cursor);
      changed = !last_image_signature_ || *last_image_signature_ != *signature;
    } else {
      changed = last_image_signature_.has_value();
    }
    if (changed) {
      auto png = cursorPNG(*cursor);
      if (png && png->size() <= kMaxImageBytes) {
        report.image = std::move(*png);
        report.width = cursor->width;
        report.height = cursor->height;
        report.hotspot_x = cursor->hotspot_x;
        report.hotspot_y = cursor->hotspot_y;
        last_image_signature_ = signature;
      }
      // Otherwise nothing is sent and the signature stays, so the next tick tries again.
    }
  }

  const core::DesktopPoint location = reading.location.value_or(core::DesktopPoint{0, 0});
  const double x = clampedFraction((location.x - bounds.x) / bounds.width);
  const double y = clampedFraction((location.y - bounds.y) / bounds.height);
  const bool moved = !last_position_ || std::abs(x - last_position_->x) > kMovementThreshold ||
                     std::abs(y - last_position_->y) > kMovementThreshold;
  if (!report.image && !moved) return;

  last_position_ = core::DesktopPoint{x, y};
  report.x = x;
  report.y = y;
  if (on_cursor) on_cursor(report);
}

std::optional<Bytes> CursorWatcher::cursorPNG(const CursorImage& image) {
  if (image.width <= 0 || image.height <= 0 || image.width > kMaxImagePoints || image.height > kMaxImagePoints) {
    return std::nullopt;
  }
  if (image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height)) {
    return std::nullopt;
  }
  // Premultiplied 0xAARRGGBB words are exactly this format's pixels.
  const QImage source(reinterpret_cast<const uchar*>(image.pixels.data()), image.width, image.height,
                      image.width * 4, QImage::Format_ARGB32_Premultiplied);
  const QImage doubled =
      source.scaled(image.width * 2, image.height * 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly) || !doubled.save(&buffer, "PNG")) return std::nullopt;
  return Bytes(bytes.begin(), bytes.end());
}

}  // namespace kv::machine
