#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/machine/capture_source.h"
#include "app/machine/drawn_cursor.h"
#include "app/machine/pixel_buffer_pool.h"
#include "app/machine/x11_connection.h"
#include "platform/run_loop.h"

namespace kv::machine {

// One capture of a rectangle of an X screen's root window, on a thread of its own.
//
// Each tick (at most one per minimum frame interval) the thread looks at what XDamage reported
// since the last frame; only when something inside the rectangle changed (or, with the pointer
// drawn in, the pointer moved or changed its look) does it grab the rectangle through MIT-SHM,
// draw the pointer over it when asked, convert it to NV12 (scaling to the configured size) and
// hand it to the output as a complete sample. A tick with nothing new yields one idle sample
// and then nothing until the picture changes. A grab that fails (the rectangle left the screen,
// the server went away) stops the stream and tells the output.
class CaptureStreamX11 : public CaptureStream, public std::enable_shared_from_this<CaptureStreamX11> {
 public:
  using Region = CaptureRect;

  // Counters since start, for benchmarks and diagnostics.
  struct Statistics {
    std::uint64_t ticks = 0;
    std::uint64_t frames = 0;       // complete samples handed out
    std::uint64_t idle_ticks = 0;   // ticks with nothing new
    double grab_seconds = 0;        // spent in the shared-memory grab
    double convert_seconds = 0;     // spent drawing the pointer and converting
  };

  static std::shared_ptr<CaptureStreamX11> create(platform::RunLoop& main_loop, std::string display_name, Region region,
                                                  StreamConfiguration configuration,
                                                  std::weak_ptr<CaptureStreamOutput> output);
  ~CaptureStreamX11() override;

  void start(std::function<void(std::optional<CapturePlatformError>)> completion) override;
  void stop(std::function<void(std::optional<CapturePlatformError>)> completion) override;

  Statistics statistics() const;

 private:
  struct X11State;

  CaptureStreamX11(platform::RunLoop& main_loop, std::string display_name, Region region,
                   StreamConfiguration configuration, std::weak_ptr<CaptureStreamOutput> output);

  std::optional<CapturePlatformError> open();
  void run();
  void reportStopped(const std::string& error);
  void stopThread();
  void close();

  platform::RunLoop& main_loop_;
  const std::string display_name_;
  const Region region_;
  const StreamConfiguration configuration_;
  const std::weak_ptr<CaptureStreamOutput> output_;

  std::unique_ptr<X11State> x11_;
  std::shared_ptr<PixelBufferPool> pool_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;

  std::atomic<std::uint64_t> ticks_{0};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> idle_ticks_{0};
  std::atomic<std::uint64_t> grab_nanoseconds_{0};
  std::atomic<std::uint64_t> convert_nanoseconds_{0};
};

}  // namespace kv::machine
