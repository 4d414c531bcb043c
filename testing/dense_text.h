#pragma once

// Dense screen content for the media tests and benchmarks: a page of small glyph-like marks
// (5 x 7 strokes in 6 x 10 cells, anti-aliased, every line different) that scrolls 10.5 pixels
// a picture. A new line comes in with every picture, and, as a browser's smooth scrolling
// renders it, every other picture lies half a pixel off the one before, so that no whole-pixel
// motion matches it: the hardest everyday content for a video encoder (a scrolled page of small
// text).
//
// Grey only (luma); rows of the page come from one of two pre-rendered phases (whole pixel,
// half a pixel down), the page wrapping after kLines lines.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::test_support {

class DenseText {
 public:
  static constexpr int kCellWidth = 6;
  static constexpr int kLineHeight = 10;
  static constexpr int kLines = 256;
  static constexpr int kPageHeight = kLines * kLineHeight;
  // Half-pixels scrolled per picture (10.5 pixels).
  static constexpr int kHalfPixelsPerPicture = 21;

  explicit DenseText(int width) : width_(width) {
    page_[0].assign(static_cast<std::size_t>(kPageHeight) * static_cast<std::size_t>(width_), kPaper);
    std::uint32_t seed = 0x2545f491u;
    const auto next = [&seed] {
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      return seed;
    };
    static constexpr std::uint8_t kInk[3] = {30, 90, 150};  // ink and two shades of its edge
    for (int line = 0; line < kLines; ++line) {
      // Lines of varied length, words of varied length.
      const int length = width_ / 3 + static_cast<int>(next() % static_cast<std::uint32_t>(width_ * 2 / 3));
      for (int cell = 2; cell + kCellWidth <= length; cell += kCellWidth) {
        const std::uint32_t glyph = next();
        if (glyph % 6 == 0) continue;  // a space
        for (int row = 2; row < 9; ++row) {
          const std::uint32_t shades = next();
          for (int column = 0; column < 5; ++column) {
            if (((glyph >> ((row * 5 + column) % 31)) & 1) == 0) continue;
            at(0, line * kLineHeight + row, cell + column) = kInk[(shades >> (column * 2)) % 3];
          }
        }
      }
    }
    // Half a pixel down: each row the mean of two neighbours of the whole-pixel page.
    page_[1].resize(page_[0].size());
    for (int row = 0; row < kPageHeight; ++row) {
      const int above = (row + kPageHeight - 1) % kPageHeight;
      for (int column = 0; column < width_; ++column) {
        at(1, row, column) = static_cast<std::uint8_t>((at(0, row, column) + at(0, above, column) + 1) / 2);
      }
    }
  }

  int width() const { return width_; }

  // The phase (0 whole pixel, 1 half a pixel down) and the page's first row of picture `index`.
  static int phaseOf(std::int64_t index) { return static_cast<int>((index * kHalfPixelsPerPicture) % 2); }
  static int topOf(std::int64_t index) {
    return static_cast<int>(((index * kHalfPixelsPerPicture) / 2) % kPageHeight);
  }

  // Row `row` (of the page, wrapping) of a phase: `width()` bytes of luma.
  const std::uint8_t* pageRow(int phase, int row) const {
    return &page_[phase][static_cast<std::size_t>(row % kPageHeight) * static_cast<std::size_t>(width_)];
  }

  // Row `row` of picture `index`.
  const std::uint8_t* pictureRow(std::int64_t index, int row) const { return pageRow(phaseOf(index), topOf(index) + row); }

 private:
  static constexpr std::uint8_t kPaper = 240;

  std::uint8_t& at(int phase, int row, int column) {
    return page_[phase][static_cast<std::size_t>(row) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(column)];
  }

  int width_;
  std::vector<std::uint8_t> page_[2];
};

}  // namespace kv::test_support
