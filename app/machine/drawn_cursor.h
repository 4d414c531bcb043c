#pragma once

// The pointer a capture draws into its picture, from one tick to the next: whether a new
// reading changes the captured rectangle (the pointer moved or changed its look while it was
// inside the rectangle before or is inside it now), and where its image goes.

namespace kv::machine {

// A rectangle of the screen in pixels.
struct CaptureRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool intersects(const CaptureRect& other) const {
    return x < other.x + other.width && other.x < x + width && y < other.y + other.height && other.y < y + height;
  }
  bool operator==(const CaptureRect&) const = default;
};

class DrawnCursor {
 public:
  // Takes the pointer's reading of this tick: its position, the serial of its look and the
  // rectangle its image covers. True when the picture of `region` changed because of it.
  bool update(const CaptureRect& region, int x, int y, unsigned long serial, const CaptureRect& image) {
    const bool changed = !known_ || x != x_ || y != y_ || serial != serial_;
    const bool touches = (known_ && region.intersects(image_)) || region.intersects(image);
    known_ = true;
    x_ = x;
    y_ = y;
    serial_ = serial;
    image_ = image;
    return changed && touches;
  }

  // Where the image went at the last reading.
  const CaptureRect& image() const { return image_; }

 private:
  bool known_ = false;
  int x_ = 0;
  int y_ = 0;
  unsigned long serial_ = 0;
  CaptureRect image_;
};

}  // namespace kv::machine
