/*
 * Draws test pictures on an X display at a fixed rate, each one stamped in the top-left corner
 * with a strip of black and white blocks that holds the low bits of the wall-clock milliseconds
 * when it was drawn. The constructor opens the display and the time-code pixmap, start() paints
 * the background once and then runs a thread that calls drawPicture for each index, and stop()
 * ends and joins that thread. readTimeCode and drawnMilliseconds are the reading side: they turn a
 * decoded luma plane back into the drawing time, given a clock reading near the moment of
 * decoding. cpuSeconds lets a caller subtract the painter thread's CPU time from its own
 * process's.
 */
#include "screen_painter.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/dense_text.h"

namespace kv::bench {

namespace {

constexpr int kLineHeight = 16;
constexpr int kScrollStep = 8;
// The text region starts 8 px below the time-code strip, so scrolling and copying never touch the
// code's blocks.
constexpr int kTextTop = kTimeCodeBlock + 8;

const char* const kWords[] = {"frame",  "encoder", "packet", "viewer", "latency", "window", "scroll", "kernel",
                              "buffer", "decode",  "socket", "pixel",  "thread",  "queue",  "render", "jitter"};

// A line of text that differs from its neighbours: words picked by a simple generator.
std::string textLine(std::uint64_t index, int columns) {
  // The number prefix and the seed both come from the index, so the same index always gives the
  // same line and neighbouring lines differ.
  std::string line = std::to_string(index) + ": ";
  std::uint64_t state = index * 2654435761u + 1;
  while (static_cast<int>(line.size()) < columns) {
    // A linear congruential step; its upper bits, taken modulo 16, pick one of the 16 words. The
    // line is then cut to exactly `columns` characters, so the last word may be partial.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    line += kWords[(state >> 33) % 16];
    line += ' ';
  }
  line.resize(static_cast<std::size_t>(columns));
  return line;
}

}  // namespace

// Keeps the Xlib types out of the header; created in the constructor and released in the
// destructor.
struct ScreenPainter::X11 {
  Display* display = nullptr;
  Window root = 0;
  GC gc = nullptr;
  Pixmap code = 0;  // the time code is drawn here first, then copied in one request
  Pixmap dense[2] = {0, 0};  // dense content: the page in its two phases, wrapped by a screen's height
  unsigned long black = 0;
  unsigned long white = 0;
};

const char* contentName(ScreenContent content) {
  switch (content) {
    case ScreenContent::light: return "light";
    case ScreenContent::heavy: return "heavy";
    case ScreenContent::dense: return "dense";
  }
  return "?";
}

ScreenContent contentNamed(const std::string& name) {
  // Only "heavy" and "dense" are matched by name; any other string, including an unknown one,
  // gives light.
  for (const auto content : {ScreenContent::heavy, ScreenContent::dense}) {
    if (name == contentName(content)) return content;
  }
  return ScreenContent::light;
}

double realtimeMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::uint32_t timeCodeOf(std::int64_t milliseconds) {
  // Codes repeat every 2^kTimeCodeBits ms, so a picture older than one modulus reads back as a
  // recent one.
  return static_cast<std::uint32_t>(milliseconds) & ((1u << kTimeCodeBits) - 1);
}

std::int64_t drawnMilliseconds(std::uint32_t code, double now_milliseconds) {
  const auto now = static_cast<std::int64_t>(std::floor(now_milliseconds));
  const std::int64_t modulus = std::int64_t{1} << kTimeCodeBits;
  // The number of milliseconds back from now whose low bits equal the code, in [0, modulus).
  // Taking a modulus of 1024 for the example, with now 5000 and code 900: (5000 - 900) % 1024 = 4,
  // so the picture was drawn at 4996. The added modulus keeps the result non-negative when now's
  // low bits are below the code.
  const std::int64_t behind = ((now - static_cast<std::int64_t>(code)) % modulus + modulus) % modulus;
  return now - behind;
}

std::uint32_t readTimeCode(const std::uint8_t* luma, int stride) {
  std::uint32_t code = 0;
  // Each block is sampled at its centre, on the middle row, so bit 0 is the leftmost block. A luma
  // above 128 counts as white, which drawPicture draws for a 1 bit.
  const int y = kTimeCodeBlock / 2;
  for (int bit = 0; bit < kTimeCodeBits; ++bit) {
    const int x = bit * kTimeCodeBlock + kTimeCodeBlock / 2;
    if (luma[static_cast<std::size_t>(y) * static_cast<std::size_t>(stride) + static_cast<std::size_t>(x)] > 128) {
      code |= 1u << bit;
    }
  }
  return code;
}

ScreenPainter::ScreenPainter(const std::string& display_name, int width, int height, ScreenContent content, int rate)
    : width_(width), height_(height), content_(content), rate_(rate), x11_(new X11) {
  x11_->display = XOpenDisplay(display_name.c_str());
  if (x11_->display == nullptr) {
    // A throwing constructor runs no destructor, so X11 is freed here before the throw.
    delete x11_;
    throw std::runtime_error("cannot open display " + display_name);
  }
  x11_->root = DefaultRootWindow(x11_->display);
  x11_->gc = XCreateGC(x11_->display, x11_->root, 0, nullptr);
  x11_->black = BlackPixel(x11_->display, DefaultScreen(x11_->display));
  x11_->white = WhitePixel(x11_->display, DefaultScreen(x11_->display));
  // One row of kTimeCodeBits square blocks at the screen's depth, so it can be copied straight
  // onto the root window.
  x11_->code = XCreatePixmap(x11_->display, x11_->root, kTimeCodeBits * kTimeCodeBlock, kTimeCodeBlock,
                             static_cast<unsigned>(DefaultDepth(x11_->display, DefaultScreen(x11_->display))));
}

ScreenPainter::~ScreenPainter() {
  // The thread is joined first so that it is no longer drawing when the pixmaps, GC and display go
  // away.
  stop();
  // The dense pixmaps exist only for dense content; for other content they stay 0 and are skipped.
  for (Pixmap page : x11_->dense) {
    if (page != 0) XFreePixmap(x11_->display, page);
  }
  XFreePixmap(x11_->display, x11_->code);
  XFreeGC(x11_->display, x11_->gc);
  XCloseDisplay(x11_->display);
  delete x11_;
}

void ScreenPainter::start() {
  // A second start while the thread runs does nothing.
  if (thread_.joinable()) return;
  stop_ = false;
  // The background is drawn and synced before the first picture, on the calling thread.
  drawBackground();
  thread_ = std::thread([this] {
    // native_ is set before running_, and start() waits for running_, so cpuSeconds can read the
    // thread's clock as soon as start returns.
    native_ = pthread_self();
    running_ = true;
    const auto period = std::chrono::duration<double>(1.0 / rate_);
    const auto begin = std::chrono::steady_clock::now();
    for (std::uint64_t index = 0; !stop_; ++index) {
      drawPicture(index);
      ++drawn_;
      // Each deadline is counted from `begin`, so lateness does not add up: after an overrun
      // sleep_until returns at once and the thread catches up to the schedule.
      std::this_thread::sleep_until(begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                period * static_cast<double>(index + 1)));
    }
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    // The thread's final CPU time is stored before running_ goes false, so cpuSeconds keeps
    // returning it after the thread ends.
    cpu_seconds_ = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
    running_ = false;
  });
  while (!running_) std::this_thread::yield();
}

void ScreenPainter::stop() {
  stop_ = true;
  // Only joins if a thread was started and not yet joined; a later call, such as the one in the
  // destructor, just sets the flag again.
  if (thread_.joinable()) thread_.join();
}

double ScreenPainter::cpuSeconds() const {
  if (!running_) return cpu_seconds_;
  clockid_t clock{};
  timespec cpu{};
  // While the thread runs, its CPU clock is read through its pthread handle; 0 if that clock
  // cannot be read.
  if (pthread_getcpuclockid(native_, &clock) != 0 || clock_gettime(clock, &cpu) != 0) return 0;
  return static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
}

void ScreenPainter::drawBackground() {
  Display* d = x11_->display;
  GC gc = x11_->gc;
  XSetForeground(d, gc, 0x3a6ea5);  // the desktop
  XFillRectangle(d, x11_->root, gc, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
  if (content_ == ScreenContent::light) {
    // A few still windows with some text in them.
    for (int w = 0; w < 3; ++w) {
      const int x = 80 + w * width_ / 4;
      const int y = 120 + w * 60;
      const int ww = width_ / 3;
      const int wh = height_ / 2;
      XSetForeground(d, gc, 0xd0d0d0);
      XFillRectangle(d, x11_->root, gc, x, y, static_cast<unsigned>(ww), 24);
      XSetForeground(d, gc, x11_->white);
      XFillRectangle(d, x11_->root, gc, x, y + 24, static_cast<unsigned>(ww), static_cast<unsigned>(wh));
      XSetForeground(d, gc, x11_->black);
      // Lines are added while a whole line still fits in the window body, each cut to ww / 6 - 2
      // characters.
      for (int line = 0; line * kLineHeight < wh - kLineHeight; ++line) {
        const auto text = textLine(static_cast<std::uint64_t>(w * 1000 + line), ww / 6 - 2);
        XDrawString(d, x11_->root, gc, x + 6, y + 24 + 13 + line * kLineHeight, text.data(),
                    static_cast<int>(text.size()));
      }
    }
  } else if (content_ == ScreenContent::heavy) {
    XSetForeground(d, gc, x11_->white);
    XFillRectangle(d, x11_->root, gc, 0, kTextTop, static_cast<unsigned>(width_),
                   static_cast<unsigned>(height_ - kTextTop));
  } else {
    // The page in both phases, in pixmaps on the server: a picture is then one copy.
    const test_support::DenseText page(width_);
    // The page plus one screen height is stored, so a window of a screen's height can start at any
    // row of the page and stay inside the pixmap.
    const int rows = test_support::DenseText::kPageHeight + height_;
    const int screen = DefaultScreen(d);
    constexpr int kStrip = 64;
    // One strip buffer of 64 rows is reused for every upload, so the page is never held whole in
    // client memory.
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width_) * kStrip);
    for (int phase = 0; phase < 2; ++phase) {
      x11_->dense[phase] = XCreatePixmap(d, x11_->root, static_cast<unsigned>(width_), static_cast<unsigned>(rows),
                                         static_cast<unsigned>(DefaultDepth(d, screen)));
      for (int top = 0; top < rows; top += kStrip) {
        const int strip = std::min(kStrip, rows - top);
        for (int row = 0; row < strip; ++row) {
          const std::uint8_t* luma = page.pageRow(phase, top + row);
          for (int column = 0; column < width_; ++column) {
            const std::uint32_t grey = luma[column];
            // The grey luma is written into each of the three 8-bit colour fields of a 32-bit
            // pixel.
            pixels[static_cast<std::size_t>(row) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(column)] =
                grey << 16 | grey << 8 | grey;
          }
        }
        XImage* image = XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                                     ZPixmap, 0, reinterpret_cast<char*>(pixels.data()), static_cast<unsigned>(width_),
                                     static_cast<unsigned>(strip), 32, 0);
        XPutImage(d, x11_->dense[phase], gc, image, 0, 0, 0, top, static_cast<unsigned>(width_),
                  static_cast<unsigned>(strip));
        // The pixels belong to the vector, so the pointer is cleared before XDestroyImage, which
        // would otherwise free them.
        image->data = nullptr;  // ours
        XDestroyImage(image);
      }
    }
  }
  // Waits until the server has drawn everything before the painter thread begins.
  XSync(d, False);
}

void ScreenPainter::drawPicture(std::uint64_t index) {
  Display* d = x11_->display;
  GC gc = x11_->gc;
  if (content_ == ScreenContent::light) {
    // A clock box in the corner: its colour and text change with every picture.
    const int x = width_ - 260;
    const int y = height_ - 60;
    // The box's colour cycles every 64 pictures and its text names the index, so each picture
    // differs from the one before.
    XSetForeground(d, gc, 0x202020 + (index % 64) * 0x010203);
    XFillRectangle(d, x11_->root, gc, x, y, 240, 40);
    XSetForeground(d, gc, x11_->white);
    const std::string text = "picture " + std::to_string(index);
    XDrawString(d, x11_->root, gc, x + 10, y + 25, text.data(), static_cast<int>(text.size()));
  } else if (content_ == ScreenContent::dense) {
    // DenseText gives the phase and the starting row for this index; the picture is one
    // server-side copy of a screen's height, placed below the code strip.
    const auto phase = test_support::DenseText::phaseOf(static_cast<std::int64_t>(index));
    const auto top = test_support::DenseText::topOf(static_cast<std::int64_t>(index));
    XCopyArea(d, x11_->dense[phase], x11_->root, gc, 0, top, static_cast<unsigned>(width_),
              static_cast<unsigned>(height_ - kTextTop), 0, kTextTop);
  } else {
    // Scroll the text window up and bring in the next line at the bottom.
    const int top = kTextTop;
    const int height = height_ - top;
    // Moves everything below the code strip up by 8 px, inside the server.
    XCopyArea(d, x11_->root, x11_->root, gc, 0, top + kScrollStep, static_cast<unsigned>(width_),
              static_cast<unsigned>(height - kScrollStep), 0, top);
    XSetForeground(d, gc, x11_->white);
    // Every second picture clears a full 16 px band and writes the next line into it; the other
    // pictures clear only the 8 px that the scroll uncovered. Two 8 px scrolls then bring in
    // exactly one 16 px line.
    const bool new_line = index % 2 == 0;
    const int band = new_line ? kLineHeight : kScrollStep;
    XFillRectangle(d, x11_->root, gc, 0, height_ - band, static_cast<unsigned>(width_), static_cast<unsigned>(band));
    if (new_line) {
      XSetForeground(d, gc, x11_->black);
      const auto text = textLine(index / 2, width_ / 6 - 2);
      XDrawString(d, x11_->root, gc, 4, height_ - 3, text.data(), static_cast<int>(text.size()));
    }
  }
  // The time code last, stamped once the server has drawn the rest (a scroll of the whole
  // screen takes it a few ms), in one request so that no grab sees half of it.
  XSync(d, False);
  // Read after the XSync, so the stamp is never earlier than the moment the server finished the
  // rest of the picture.
  const std::uint32_t code = timeCodeOf(static_cast<std::int64_t>(realtimeMilliseconds()));
  for (int bit = 0; bit < kTimeCodeBits; ++bit) {
    XSetForeground(d, gc, (code >> bit) & 1 ? x11_->white : x11_->black);
    XFillRectangle(d, x11_->code, gc, bit * kTimeCodeBlock, 0, kTimeCodeBlock, kTimeCodeBlock);
  }
  // The code is assembled off screen, then placed in one copy, so a capture sees either the old
  // strip or the new one.
  XCopyArea(d, x11_->code, x11_->root, gc, 0, 0, kTimeCodeBits * kTimeCodeBlock, kTimeCodeBlock, 0, 0);
  // Makes the server draw the strip now instead of leaving it in the client's buffer until the
  // next picture.
  XSync(d, False);
}

}  // namespace kv::bench
