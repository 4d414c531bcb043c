/*
 * Builds the small JPEG of a display's desktop. The display frame sets the capture size, and the
 * source is asked for the desktop-level picture. When that yields nothing, the picture file is
 * scaled to the same width limit. A falling series of JPEG qualities is then tried until one fits
 * the byte budget. DesktopSnapshotter runs this blocking work on its serial worker queue and posts
 * each result back to the main loop, guarded by a liveness token.
 */
#include "app/machine/desktop_snapshot.h"

#include <QBuffer>
#include <QByteArray>

#include <algorithm>
#include <cmath>

#include "core/checked_round.h"

namespace kv::machine {
namespace {

// Tried best first; lower qualities are only encoded when every higher one failed or came out
// above kDesktopSnapshotMaxBytes.
constexpr double kQualities[] = {0.7, 0.55, 0.4, 0.25};

std::int64_t sideOf(double value) {
  // Not a number or out of range counts as nothing, which the rule then raises to 2.
  const std::int64_t side = std::isfinite(value) ? core::truncatedToInt64(value).value_or(0) : 0;
  // Example: 2.9 truncates to 2 and gives 2, 3.7 gives 3, and a negative value gives 2, so no side
  // is ever below 2.
  return side < 3 ? 2 : side;
}

}  // namespace

core::IntSize desktopWindowsPictureSize(double frame_width, double frame_height, int max_width) {
  // Example: a 2560 × 1440 frame with max_width 640 gives factor 0.25 and 640 × 360; a frame
  // narrower than max_width keeps factor 1 and is never enlarged.
  const double factor = std::min(1.0, static_cast<double>(max_width) / std::max(1.0, frame_width));
  return {sideOf(frame_width * factor), sideOf(frame_height * factor)};
}

core::IntSize desktopPictureFileSize(int width, int height, int max_width) {
  // A width below 2 keeps factor 1, which also keeps a width of 0 out of the division.
  const double factor = width < 2 ? 1.0 : std::min(1.0, static_cast<double>(max_width) / width);
  return {sideOf(width * factor), sideOf(height * factor)};
}

std::optional<Bytes> firstJPEGWithinBudget(const std::function<std::optional<Bytes>(double quality)>& encode) {
  for (double quality : kQualities) {
    auto jpeg = encode(quality);
    if (jpeg && !jpeg->empty() && jpeg->size() <= kDesktopSnapshotMaxBytes) return jpeg;
  }
  return std::nullopt;
}

std::optional<Bytes> encodeJPEG(const QImage& picture, double quality) {
  if (picture.isNull()) return std::nullopt;
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly)) return std::nullopt;
  // Example: 0.55 becomes 55, and 1.5 is clamped to 1 and becomes 100.
  const int q = static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 100));
  if (!picture.save(&buffer, "JPEG", q)) return std::nullopt;
  return Bytes(bytes.begin(), bytes.end());
}

std::optional<Bytes> desktopSnapshotJPEG(DesktopPictureSource& source, std::uint32_t display_id, int max_width) {
  std::optional<QImage> picture;
  if (auto frame = source.displayFrameSize(display_id)) {
    const auto size = desktopWindowsPictureSize(frame->first, frame->second, max_width);
    // Sides beyond what an image can hold cannot come from a real display; leave them out.
    if (size.width <= 16384 && size.height <= 16384) {
      picture = source.desktopWindowsPicture(display_id, static_cast<int>(size.width), static_cast<int>(size.height));
    }
  }
  // Reset so that a null image from the first path cannot survive when the file also gives
  // nothing.
  if (!picture || picture->isNull()) {
    picture.reset();
    if (auto file = source.desktopPictureFile(display_id); file && !file->isNull()) {
      const auto size = desktopPictureFileSize(file->width(), file->height(), max_width);
      // Converting to RGB32 drops any alpha the file has before it is encoded.
      picture = file->scaled(static_cast<int>(size.width), static_cast<int>(size.height), Qt::IgnoreAspectRatio,
                             Qt::SmoothTransformation)
                    .convertToFormat(QImage::Format_RGB32);
    }
  }
  if (!picture || picture->isNull()) return std::nullopt;
  const QImage& image = *picture;
  return firstJPEGWithinBudget([&image](double quality) { return encodeJPEG(image, quality); });
}

// Ending liveness first makes every completion the worker still posts, even while worker_ finishes
// its tasks during member destruction, find a dead token and be dropped.
DesktopSnapshotter::~DesktopSnapshotter() { alive_.end(); }

void DesktopSnapshotter::desktopSnapshotJPEG(std::uint32_t display_id, int max_width,
                                             std::function<void(std::optional<Bytes>)> completion) {
  // The task holds its own shared_ptr to the source, so the source stays alive while a capture
  // runs; main_loop_ is held by reference, so the loop must outlive the queued tasks.
  worker_.post([source = source_, &loop = main_loop_, alive = alive_.token(), display_id, max_width,
                completion = std::move(completion)]() mutable {
    auto jpeg = kv::machine::desktopSnapshotJPEG(*source, display_id, max_width);
    loop.post([alive, completion = std::move(completion), jpeg = std::move(jpeg)] {
      if (platform::Liveness::isAlive(alive) && completion) completion(jpeg);
    });
  });
}

}  // namespace kv::machine
