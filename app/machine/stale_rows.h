#pragma once

// The rows of a captured rectangle that its kept picture no longer shows as they are, as a few
// bands, each grabbed from the server in one request. Two changes far apart are two bands, not
// one spanning everything between them (a menu at the top and a pointer at the bottom would
// cost the whole picture); bands closer than kJoinGap rows are one (a request saved is worth a
// few rows more), and beyond kMostBands the two closest are joined, so a scattered change
// costs a bounded number of requests.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

namespace kv::machine {

class StaleRows {
 public:
  // Rows [top, bottom), top < bottom.
  struct Band {
    int top = 0;
    int bottom = 0;
    int rows() const { return bottom - top; }
    bool operator==(const Band&) const = default;
  };

  static constexpr int kJoinGap = 16;
  static constexpr std::size_t kMostBands = 4;

  explicit StaleRows(int height) : height_(height) {}

  // Rows [from, to) went stale; cut to the rectangle.
  void add(int from, int to) {
    from = std::max(from, 0);
    to = std::min(to, height_);
    if (from >= to) return;
    // Every band that overlaps [from, to) or lies within kJoinGap of it joins it.
    auto first = std::find_if(bands_.begin(), bands_.end(), [&](const Band& b) { return b.bottom + kJoinGap >= from; });
    auto last = std::find_if(first, bands_.end(), [&](const Band& b) { return b.top > to + kJoinGap; });
    Band joined{from, to};
    if (first != last) {
      joined.top = std::min(from, first->top);
      joined.bottom = std::max(to, std::prev(last)->bottom);
    }
    bands_.insert(bands_.erase(first, last), joined);
    while (bands_.size() > kMostBands) joinClosest();
  }
  void addAll() { add(0, height_); }
  void clear() { bands_.clear(); }

  bool empty() const { return bands_.empty(); }
  // In order from the top, disjoint.
  const std::vector<Band>& bands() const { return bands_; }

 private:
  void joinClosest() {
    std::size_t closest = 0;
    for (std::size_t i = 1; i + 1 < bands_.size(); ++i) {
      if (bands_[i + 1].top - bands_[i].bottom < bands_[closest + 1].top - bands_[closest].bottom) closest = i;
    }
    bands_[closest].bottom = bands_[closest + 1].bottom;
    bands_.erase(bands_.begin() + static_cast<std::ptrdiff_t>(closest) + 1);
  }

  int height_;
  std::vector<Band> bands_;
};

}  // namespace kv::machine
