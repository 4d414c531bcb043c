#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/machine/capture_source.h"
#include "app/machine/drawn_cursor.h"
#include "app/machine/pixel_buffer_pool.h"
#include "app/machine/x11_connection.h"
#include "platform/run_loop.h"

namespace kv::machine {

// One capture of a rectangle of an X screen's root window, on a thread of its own, which also
// opens and closes the stream's connection: start() returns at once and completes once the
// thread has opened it. stop() returns at once too, without waiting for the server (the thread
// may be waiting on it: a grab, the closing of its connection), and completes from the main
// loop; no frame reaches the output past its return, and the stream's owner may let go of it
// (and of the output) right after. The thread is then woken, closes its connection and ends
// by itself; it is joined on the utility queue, which keeps the stream until then. What the
// thread uses outlives it: the process's end waits for the utility queue
// (platform::stopWorkerQueuesForExit), and whoever ends the X server of a stopped stream (a
// test's fixture) calls waitForStoppedThreads() first. A start() after a stop() waits for the
// stopped thread's end before it begins anew, and a running stream destroyed without a stop
// ends its thread before its destructor returns.
//
// A thread that ends leaves its connection, with the shared image attached, for the next
// stream of the same display and size (the process keeps one such): a stream's first grab into
// a fresh shared image makes the server fault in every page of it, which on a busy machine
// holds every other client of the server, the interface among them, for tens of
// milliseconds, and a session starts capture twice. The next stream waits a moment for
// stopped threads to end so as to find it; waitForStoppedThreads() closes it.
//
// The thread sleeps until XDamage reports a change or the next tick (one per minimum frame
// interval) is due. The server reports a change only when the damage region goes from empty to
// non-empty, so the thread never drops a report, and it does not rely on each one arriving
// either: when it starts, at grabAnew() and once a second it empties the region itself and
// takes what it held, so a report lost some other way costs a second of the picture at most,
// never the rest of the stream. A change inside the rectangle (or, at a tick with the pointer drawn in, a
// pointer that moved or changed its look) is grabbed through MIT-SHM as soon as the drawing
// has paused for a moment (a picture is drawn in a burst of requests, and half of one is not
// worth an encode) and at most once per minimum frame interval; a change during that interval
// is grabbed at its end, so the last change always goes out. The picture is kept from one grab
// to the next, and a grab takes only the rows that changed since (and those the pointer was
// drawn over). The picture gets the pointer drawn over it when asked, is converted to NV12
// (scaled to the configured size) and handed to the output as a complete sample. A tick with
// nothing new yields one idle sample and then nothing until the picture changes. A grab that
// fails (the rectangle left the screen, the server went away) stops the stream and tells the
// output.
class CaptureStreamX11 : public CaptureStream, public std::enable_shared_from_this<CaptureStreamX11> {
 public:
  using Region = CaptureRect;

  // Counters since start, for benchmarks and diagnostics.
  struct Statistics {
    std::uint64_t ticks = 0;         // wake-ups: ticks and damage reports
    std::uint64_t frames = 0;       // complete samples handed out
    std::uint64_t idle_ticks = 0;   // ticks with nothing new
    std::uint64_t grabbed_rows = 0;  // rows of the rectangle taken from the server, all grabs together
    // Times the once-a-second emptying of the damage region found a change inside the
    // rectangle that no report had announced (or whose report was still on its way).
    std::uint64_t unreported_changes = 0;
    double grab_seconds = 0;        // spent in the shared-memory grab
    double convert_seconds = 0;     // spent drawing the pointer and converting
  };

  static std::shared_ptr<CaptureStreamX11> create(platform::RunLoop& main_loop, std::string display_name, Region region,
                                                  StreamConfiguration configuration,
                                                  std::weak_ptr<CaptureStreamOutput> output);
  ~CaptureStreamX11() override;

  void start(std::function<void(std::optional<CapturePlatformError>)> completion) override;
  void stop(std::function<void(std::optional<CapturePlatformError>)> completion) override;
  void grabAnew() override;

  Statistics statistics() const;

  // Tests only: runs on the capture thread of a stream that takes over a kept connection, with
  // that connection, once the server has emptied the damage region the connection kept; a test
  // draws there to change the screen at that very moment (or takes the report away). Set it
  // while no stream runs.
  static void setTakeOverHookForTesting(std::function<void(Display* capture_connection)> hook);

  // Waits until the thread of every stream stopped so far has ended, and closes the connection
  // kept for the next stream.
  static void waitForStoppedThreads();

 private:
  struct X11State;
  class StoppedThread;
  struct KeptConnection;

  CaptureStreamX11(platform::RunLoop& main_loop, std::string display_name, Region region,
                   StreamConfiguration configuration, std::weak_ptr<CaptureStreamOutput> output);

  std::optional<CapturePlatformError> open();
  void run();
  void reportStopped(const std::string& error);
  // Hands something to the output unless stopping; false when stopping.
  bool deliver(const std::function<void(CaptureStreamOutput&)>& hand);
  void wake();
  void stopThread();
  // Leaves the connection for the next stream when it is whole, else closes it.
  void keepOrClose();
  void close();
  static void closeState(std::unique_ptr<X11State> state);

  platform::RunLoop& main_loop_;
  const std::string display_name_;
  const Region region_;
  const StreamConfiguration configuration_;
  const std::weak_ptr<CaptureStreamOutput> output_;

  std::unique_ptr<X11State> x11_;
  std::shared_ptr<PixelBufferPool> pool_;
  std::thread thread_;
  std::mutex mutex_;
  // Held while the thread hands the output something, and by stop(): after stop() none comes.
  std::mutex delivery_mutex_;
  bool stopping_ = false;
  bool stopped_thread_running_ = false;  // a stopped thread is yet to be joined on the utility queue
  std::condition_variable stopped_thread_joined_;
  bool thread_ended_ = false;  // the capture thread has closed its connection and is ending
  int wake_pipe_[2] = {-1, -1};  // written to end the thread's wait

  std::atomic<std::uint64_t> ticks_{0};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> idle_ticks_{0};
  std::atomic<std::uint64_t> grabbed_rows_{0};
  std::atomic<std::uint64_t> unreported_changes_{0};
  std::atomic<bool> grab_anew_{false};  // asked for by grabAnew(), taken by the thread
  std::atomic<std::uint64_t> grab_nanoseconds_{0};
  std::atomic<std::uint64_t> convert_nanoseconds_{0};
};

}  // namespace kv::machine
