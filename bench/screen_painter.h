#pragma once

// The screen the frame-path benchmarks stream: an X client drawing on a (private) X display at
// a fixed rate on a thread of its own, every picture stamped with a time code so that whoever
// receives it can tell how long ago it was drawn.
//
// The time code is the drawing time on CLOCK_REALTIME in milliseconds, its low kTimeCodeBits
// bits as a row of black (0) and white (1) blocks along the top-left edge, least significant
// first. CLOCK_REALTIME because the receivers include a browser, whose clock is the epoch.
//
// Content:
// - light: a mostly still desktop (a few windows drawn once) where only a small clock box and
//   the time code change from one picture to the next;
// - heavy: a text window filling the screen below the time code that scrolls 8 px a picture,
//   a new line of text coming in at the bottom every other picture;
// - dense: a page of small glyph-like marks filling the screen below the time code, scrolled
//   smoothly by 10.5 px a picture (DenseText): a new line every picture, and no whole-pixel
//   motion from one picture to the next.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace kv::bench {

enum class ScreenContent { light, heavy, dense };

const char* contentName(ScreenContent content);

constexpr int kTimeCodeBits = 24;
constexpr int kTimeCodeBlock = 40;  // pixels, square

// A latency above this means the code was read wrong (a damaged picture).
constexpr double kMisreadMilliseconds = 10'000;

// The content named `name` ("light", "heavy" or "dense"); light for any other name.
ScreenContent contentNamed(const std::string& name);

// CLOCK_REALTIME in milliseconds.
double realtimeMilliseconds();

// The code drawn at `milliseconds`.
std::uint32_t timeCodeOf(std::int64_t milliseconds);

// The drawing time (CLOCK_REALTIME ms) a code read back at `now_milliseconds` stands for: the
// latest time with those low bits not after now (codes wrap every 4.6 hours).
std::int64_t drawnMilliseconds(std::uint32_t code, double now_milliseconds);

// The code in a picture, from its luma plane (the blocks' centres, white above mid-grey).
std::uint32_t readTimeCode(const std::uint8_t* luma, int stride);

class ScreenPainter {
 public:
  // Opens its own connection to the display; throws std::runtime_error when it cannot.
  ScreenPainter(const std::string& display_name, int width, int height, ScreenContent content, int rate = 60);
  ~ScreenPainter();
  ScreenPainter(const ScreenPainter&) = delete;
  ScreenPainter& operator=(const ScreenPainter&) = delete;

  // Draws the first picture at once, then one every 1/rate seconds until stop() (or destruction).
  void start();
  void stop();

  std::uint64_t picturesDrawn() const { return drawn_; }
  // CPU the drawing thread has used (so that a benchmark can leave it out of its process's).
  double cpuSeconds() const;

 private:
  struct X11;
  void drawBackground();
  void drawPicture(std::uint64_t index);

  int width_;
  int height_;
  ScreenContent content_;
  int rate_;
  X11* x11_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> drawn_{0};
  std::atomic<double> cpu_seconds_{0};
  std::atomic<bool> running_{false};
  pthread_t native_ = 0;
};

}  // namespace kv::bench
