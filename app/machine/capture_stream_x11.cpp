#include "app/machine/capture_stream_x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "app/machine/cursor_source_x11.h"
#include "app/machine/frame_converter.h"
#include "app/machine/grab_pace.h"
#include "app/machine/stale_rows.h"
#include "platform/log.h"
#include "platform/main_thread.h"
#include "platform/work_count.h"
#include "platform/worker_queue.h"

namespace kv::machine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kGrabFailed = "The display could not be captured any more.";
// A change is grabbed once the drawing paused this long, or this long at most after it began.
constexpr auto kDrawingPause = std::chrono::microseconds(1500);
constexpr auto kLongestDrawing = std::chrono::microseconds(4000);
// How long a new stream waits for stopped streams to leave their connection behind.
constexpr double kLongestWaitForKeptConnection = 1.0;
// How often a stream empties its damage region without a report (see the class comment).
constexpr auto kRearmInterval = std::chrono::seconds(1);

std::function<void(Display*)>& takeOverHook() {
  static auto* hook = new std::function<void(Display*)>;
  return *hook;
}

double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::uint64_t nanosecondsSince(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// The stopped streams whose threads are yet to be joined, in the whole process.
platform::WorkCount& stoppedThreads() {
  // Never destroyed: a join may end while the process's static objects go away.
  static auto* count = new platform::WorkCount;
  return *count;
}

}  // namespace

// The thread of a stopped stream, and the stream it uses, until the thread is joined: by the
// utility queue's task, or where that task goes if the queue no longer runs work (the process's
// end), so a thread is never left unjoined.
class CaptureStreamX11::StoppedThread {
 public:
  StoppedThread(std::shared_ptr<CaptureStreamX11> stream, std::thread thread)
      : stream_(std::move(stream)), thread_(std::move(thread)) {
    {
      std::lock_guard lock(stream_->mutex_);
      stream_->stopped_thread_running_ = true;
    }
    stoppedThreads().enter();
  }
  ~StoppedThread() { join(); }
  StoppedThread(const StoppedThread&) = delete;
  StoppedThread& operator=(const StoppedThread&) = delete;

  void join() {
    if (!thread_.joinable()) return;
    thread_.join();
    {
      std::lock_guard lock(stream_->mutex_);
      stream_->stopped_thread_running_ = false;
    }
    stream_->stopped_thread_joined_.notify_all();
    stoppedThreads().leave();
  }

 private:
  std::shared_ptr<CaptureStreamX11> stream_;
  std::thread thread_;
};

struct CaptureStreamX11::X11State {
  std::unique_ptr<X11Connection> connection;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool shm_attached = false;
  int damage_event_base = 0;
  Damage damage = 0;
  XserverRegion damaged_parts = 0;
};

// The connection a stream's thread left for the next stream of its display and size (the size
// is its image's).
struct CaptureStreamX11::KeptConnection {
  std::mutex mutex;
  std::string display_name;
  std::unique_ptr<X11State> state;

  static KeptConnection& instance() {
    // Never destroyed: a thread may leave its connection here while the process ends.
    static auto* kept = new KeptConnection;
    return *kept;
  }
  std::unique_ptr<X11State> take(std::string* taken_display_name = nullptr) {
    std::lock_guard lock(mutex);
    if (taken_display_name) *taken_display_name = display_name;
    return std::move(state);
  }
  // Keeps `left`; what it kept before is handed back, to be closed.
  std::unique_ptr<X11State> keep(std::unique_ptr<X11State> left, const std::string& left_display_name) {
    std::lock_guard lock(mutex);
    display_name = left_display_name;
    return std::exchange(state, std::move(left));
  }
};

std::shared_ptr<CaptureStreamX11> CaptureStreamX11::create(platform::RunLoop& main_loop, std::string display_name,
                                                          Region region, StreamConfiguration configuration,
                                                          std::weak_ptr<CaptureStreamOutput> output) {
  return std::shared_ptr<CaptureStreamX11>(
      new CaptureStreamX11(main_loop, std::move(display_name), region, configuration, std::move(output)));
}

CaptureStreamX11::CaptureStreamX11(platform::RunLoop& main_loop, std::string display_name, Region region,
                                   StreamConfiguration configuration, std::weak_ptr<CaptureStreamOutput> output)
    : main_loop_(main_loop),
      display_name_(std::move(display_name)),
      region_(region),
      configuration_(configuration),
      output_(std::move(output)) {}

CaptureStreamX11::~CaptureStreamX11() {
  stopThread();
  close();
  for (int& fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void CaptureStreamX11::start(std::function<void(std::optional<CapturePlatformError>)> completion) {
  KV_ASSERT_MAIN_THREAD();
  {
    std::unique_lock lock(mutex_);
    if (thread_.joinable() && !stopping_ && !thread_ended_) {
      main_loop_.post([completion = std::move(completion)] {
        if (completion) completion(std::nullopt);
      });
      return;
    }
    // The thread of an earlier stop uses what a new run sets up (the connection, the wake-up).
    stopped_thread_joined_.wait(lock, [this] { return !stopped_thread_running_; });
  }
  // A run that ended by itself (its grab failed) is over, or about to be.
  if (thread_.joinable()) thread_.join();
  // The queue depth bounds how many frames are out at once: one being filled, one in the
  // mailbox, the rest with the encoder.
  pool_ = std::make_shared<PixelBufferPool>(configuration_.width, configuration_.height,
                                            static_cast<std::size_t>(configuration_.queue_depth) + 2);
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
    thread_ended_ = false;
  }
  if (wake_pipe_[0] < 0 && pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
  // A stop before this start left its wake-up behind.
  char drained[16];
  while (wake_pipe_[0] >= 0 && ::read(wake_pipe_[0], drained, sizeof drained) > 0) {
  }
  // The connection is opened, used and closed on the capture thread: none of its round trips
  // waits on the caller's.
  thread_ = std::thread([this, completion = std::move(completion)]() mutable {
    const std::optional<CapturePlatformError> error = open();
    if (error) close();
    main_loop_.post([completion = std::move(completion), error] {
      if (completion) completion(error);
    });
    if (!error) {
      run();
      keepOrClose();
    }
    std::lock_guard lock(mutex_);
    thread_ended_ = true;
  });
}

void CaptureStreamX11::stop(std::function<void(std::optional<CapturePlatformError>)> completion) {
  KV_ASSERT_MAIN_THREAD();
  // Not joined here: the thread may be waiting on the server, and the interface thread must not
  // wait with it. Past the delivery lock no frame reaches the output, and the thread holds no
  // reference to it any more.
  {
    std::lock_guard delivering(delivery_mutex_);
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) {
    auto stopped = std::make_shared<StoppedThread>(shared_from_this(), std::move(thread_));
    platform::globalUtilityQueue().post([stopped] { stopped->join(); });
  }
  main_loop_.post([completion = std::move(completion)] {
    if (completion) completion(std::nullopt);
  });
}

std::optional<CapturePlatformError> CaptureStreamX11::open() {
  // A session stops one stream and starts the next at once: the stopped thread is about to leave
  // its connection behind.
  stoppedThreads().waitUntilNone(kLongestWaitForKeptConnection);
  std::string kept_display_name;
  std::unique_ptr<X11State> state = KeptConnection::instance().take(&kept_display_name);
  if (state && kept_display_name == display_name_ && state->image->width == region_.width &&
      state->image->height == region_.height && !state->connection->isBrokenByNow()) {
    // What it reported while kept is of no use: the first grab takes the whole picture. The
    // reports queued meanwhile stay: the last of them may announce a change drawn after this
    // subtract, and the server sends no other until the region is emptied again.
    Display* display = state->connection->get();
    XDamageSubtract(display, state->damage, None, None);
    if (const auto& hook = takeOverHook()) {
      XSync(display, False);  // the server has the subtract before the hook draws
      hook(display);
    }
    XSync(display, False);
    x11_ = std::move(state);
    return std::nullopt;
  }
  // Another display's or size's, or broken: of no use to the streams to come either.
  closeState(std::move(state));

  x11_ = std::make_unique<X11State>();
  x11_->connection = X11Connection::open(display_name_);
  if (!x11_->connection) return CapturePlatformError{"The X display cannot be opened."};
  Display* display = x11_->connection->get();
  const int screen = DefaultScreen(display);

  int damage_error_base = 0;
  if (!XDamageQueryExtension(display, &x11_->damage_event_base, &damage_error_base)) {
    return CapturePlatformError{"The X server offers no damage reports (DAMAGE)."};
  }
  int fixes_event_base = 0;
  int fixes_error_base = 0;
  if (!XFixesQueryExtension(display, &fixes_event_base, &fixes_error_base)) {
    return CapturePlatformError{"The X server offers no XFIXES."};
  }
  // Both extensions want their versions asked for before first use.
  int major = 0;
  int minor = 0;
  XFixesQueryVersion(display, &major, &minor);
  XDamageQueryVersion(display, &major, &minor);

  x11_->image = XShmCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                                ZPixmap, nullptr, &x11_->shm, static_cast<unsigned>(region_.width),
                                static_cast<unsigned>(region_.height));
  if (!x11_->image) return CapturePlatformError{"The capture image cannot be created."};
  const std::size_t size = static_cast<std::size_t>(x11_->image->bytes_per_line) * x11_->image->height;
  x11_->shm.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (x11_->shm.shmid < 0) return CapturePlatformError{"No shared memory for the capture image."};
  void* address = shmat(x11_->shm.shmid, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    shmctl(x11_->shm.shmid, IPC_RMID, nullptr);
    x11_->shm.shmid = -1;
    return CapturePlatformError{"No shared memory for the capture image."};
  }
  x11_->shm.shmaddr = static_cast<char*>(address);
  x11_->image->data = x11_->shm.shmaddr;
  x11_->shm.readOnly = False;
  {
    X11ErrorTrap trap(display);
    XShmAttach(display, &x11_->shm);
    x11_->shm_attached = trap.sync() == 0;
  }
  // Once both sides are attached the segment can be marked for removal: it goes away with the
  // last detach, even if this process dies.
  shmctl(x11_->shm.shmid, IPC_RMID, nullptr);
  if (!x11_->shm_attached) return CapturePlatformError{"The X server cannot share memory with this process."};

  x11_->damage = XDamageCreate(display, DefaultRootWindow(display), XDamageReportNonEmpty);
  x11_->damaged_parts = XFixesCreateRegion(display, nullptr, 0);
  XSync(display, False);
  return std::nullopt;
}

void CaptureStreamX11::keepOrClose() {
  if (!x11_ || x11_->connection->isBroken()) {
    close();
    return;
  }
  closeState(KeptConnection::instance().keep(std::move(x11_), display_name_));
}

void CaptureStreamX11::close() { closeState(std::move(x11_)); }

void CaptureStreamX11::closeState(std::unique_ptr<X11State> state) {
  if (!state) return;
  if (state->connection && !state->connection->isBroken()) {
    Display* display = state->connection->get();
    if (state->damage) XDamageDestroy(display, state->damage);
    if (state->damaged_parts) XFixesDestroyRegion(display, state->damaged_parts);
    if (state->shm_attached) XShmDetach(display, &state->shm);
    XSync(display, False);
  }
  if (state->image) {
    state->image->data = nullptr;  // the shared segment is not Xlib's to free
    XDestroyImage(state->image);
  }
  if (state->shm.shmaddr) shmdt(state->shm.shmaddr);
}

void CaptureStreamX11::setTakeOverHookForTesting(std::function<void(Display*)> hook) {
  takeOverHook() = std::move(hook);
}

void CaptureStreamX11::grabAnew() {
  grab_anew_ = true;
  wake();
}

void CaptureStreamX11::wake() {
  if (wake_pipe_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_pipe_[1], &byte, 1);
  }
}

bool CaptureStreamX11::deliver(const std::function<void(CaptureStreamOutput&)>& hand) {
  std::lock_guard delivering(delivery_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
  }
  if (auto output = output_.lock()) hand(*output);
  return true;
}

void CaptureStreamX11::waitForStoppedThreads() {
  stoppedThreads().waitUntilNone();
  closeState(KeptConnection::instance().take());
}

void CaptureStreamX11::stopThread() {
  {
    std::lock_guard delivering(delivery_mutex_);
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The last reference went away on the capture thread itself, which is about to end.
    thread_.detach();
  } else {
    thread_.join();
  }
}

void CaptureStreamX11::reportStopped(const std::string& error) {
  auto self = weak_from_this().lock();
  if (!self) return;
  deliver([&](CaptureStreamOutput& output) { output.streamDidStop(self, error); });
}

void CaptureStreamX11::run() {
  Display* display = x11_->connection->get();
  const Window root = DefaultRootWindow(display);
  const int x_fd = ConnectionNumber(display);
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(configuration_.minimum_frame_interval));
  std::vector<std::uint8_t> scratch;

  bool dirty = true;  // the first tick always delivers a picture
  bool idle_reported = false;
  DrawnCursor drawn_cursor;
  // The image keeps the last picture between grabs; a grab takes only the rows that are out of
  // date: where the screen changed since, and where the pointer was drawn over it. A change
  // costs the server what it covers, not the whole rectangle (the interface's own repaints are
  // changes too, and the server is shared with it).
  StaleRows stale(region_.height);
  stale.addAll();  // the first grab takes everything
  StaleRows::Band pointer_rows;  // none while empty

  // Takes the damage reports that arrived, and with `rearm` the region even without one (which
  // makes the server report the next change again); dirty once a change touches the rectangle,
  // whose rows go stale. True when there was a report; `unreported` tells whether the region
  // held a change of the rectangle without one.
  const auto takeDamage = [&](bool rearm = false, bool* unreported = nullptr) {
    bool damage_pending = false;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == x11_->damage_event_base + XDamageNotify) damage_pending = true;
    }
    if (!damage_pending && !rearm) return false;
    XDamageSubtract(display, x11_->damage, None, x11_->damaged_parts);
    int count = 0;
    XRectangle bounds{};
    if (const XOwned<XRectangle> rects{XFixesFetchRegionAndBounds(display, x11_->damaged_parts, &count, &bounds)}) {
      for (int i = 0; i < count; ++i) {
        const XRectangle& rect = rects.get()[i];
        if (!region_.intersects({rect.x, rect.y, rect.width, rect.height})) continue;
        dirty = true;
        stale.add(rect.y - region_.y, rect.y + rect.height - region_.y);
        if (unreported && !damage_pending) *unreported = true;
      }
    }
    return damage_pending;
  };
  // Waits for the X connection (or the stop) until `deadline`; false on the stop.
  const auto waitForX = [&](Clock::time_point deadline) {
    if (XPending(display) > 0) return true;
    const auto left = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count(), 0);
    const timespec timeout{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    ::ppoll(fds, wake_pipe_[0] >= 0 ? 2 : 1, &timeout, nullptr);
    if (wake_pipe_[0] >= 0 && (fds[1].revents & POLLIN) != 0) {
      // Read, or the wake-up of a grabAnew() would keep every later wait from waiting.
      char drained[16];
      while (::read(wake_pipe_[0], drained, sizeof drained) > 0) {
      }
    }
    std::lock_guard lock(mutex_);
    return !stopping_;
  };

  // The region may hold changes of a kept connection's time whose report was taken already.
  takeDamage(true);
  auto next_rearm = Clock::now() + kRearmInterval;
  auto next_tick = Clock::now();
  GrabPace pace(interval, Clock::now());
  for (;;) {
    XFlush(display);
    if (!waitForX(dirty ? pace.earliest() : next_tick)) return;
    const auto now = Clock::now();
    ticks_.fetch_add(1, std::memory_order_relaxed);
    const bool tick_due = now >= next_tick;
    if (tick_due) {
      next_tick += interval;
      if (next_tick < now) next_tick = now;  // behind: go on from here rather than burst
    }

    if (x11_->connection->isBroken()) {
      reportStopped(kGrabFailed);
      return;
    }

    const bool anew = grab_anew_.exchange(false);
    if (anew) {
      // Not a picture older than the request: the whole of it is taken again.
      stale.addAll();
      dirty = true;
    }
    if (anew || now >= next_rearm) {
      bool unreported = false;
      takeDamage(true, anew ? nullptr : &unreported);
      next_rearm = now + kRearmInterval;
      if (unreported) {
        unreported_changes_.fetch_add(1, std::memory_order_relaxed);
        platform::logDebug("capture", "the damage region held a change that no report announced");
      }
    } else {
      takeDamage();
    }
    std::optional<X11CursorSnapshot> cursor;
    if (configuration_.shows_cursor && (tick_due || dirty)) {
      cursor = readX11Cursor(display);
      if (cursor) {
        const CaptureRect image{cursor->x - cursor->image.hotspot_x, cursor->y - cursor->image.hotspot_y,
                                cursor->image.width, cursor->image.height};
        if (drawn_cursor.update(region_, cursor->x, cursor->y, cursor->serial, image)) dirty = true;
      }
    }

    if (!dirty) {
      if (!tick_due) continue;
      idle_ticks_.fetch_add(1, std::memory_order_relaxed);
      if (!idle_reported) {
        idle_reported = true;
        CaptureSample sample;
        sample.status = FrameStatus::idle;
        sample.presentation_seconds = monotonicSeconds();
        deliver([&](CaptureStreamOutput& output) { output.streamDidOutputSample(*this, std::move(sample)); });
      }
      continue;
    }
    // Not before its turn: the change waits for it.
    if (now < pace.earliest()) continue;

    // Let the drawing finish: more damage within the pause belongs to the same picture.
    const auto drawing_began = Clock::now();
    while (Clock::now() - drawing_began < kLongestDrawing) {
      XFlush(display);
      if (XPending(display) == 0) {
        pollfd x_events{x_fd, POLLIN, 0};
        const timespec pause{0, static_cast<long>(std::chrono::nanoseconds(kDrawingPause).count())};
        if (::ppoll(&x_events, 1, &pause, nullptr) <= 0) break;
      }
      if (!takeDamage()) break;
    }
    pace.grabbed(Clock::now());

    auto* pixels = reinterpret_cast<std::uint8_t*>(x11_->image->data);
    const int stride = x11_->image->bytes_per_line;
    const auto grab_start = Clock::now();
    stale.add(pointer_rows.top, pointer_rows.bottom);
    for (const StaleRows::Band& rows : stale.bands()) {
      // A band is contiguous in the image: grabbed in place, as an image of its own rows.
      XImage band = *x11_->image;
      band.height = rows.rows();
      band.data = x11_->image->data + static_cast<std::ptrdiff_t>(rows.top) * stride;
      if (!XShmGetImage(display, root, &band, region_.x, region_.y + rows.top, AllPlanes)) {
        reportStopped(kGrabFailed);
        return;
      }
      grabbed_rows_.fetch_add(static_cast<std::uint64_t>(rows.rows()), std::memory_order_relaxed);
    }
    stale.clear();
    pointer_rows = {};
    const double presentation = monotonicSeconds();
    grab_nanoseconds_.fetch_add(nanosecondsSince(grab_start), std::memory_order_relaxed);

    const auto convert_start = Clock::now();
    if (cursor) {
      const CaptureRect& at = drawn_cursor.image();
      drawCursor(pixels, stride, region_.width, region_.height, cursor->image, at.x - region_.x, at.y - region_.y);
      pointer_rows = StaleRows::Band{at.y - region_.y, at.y + at.height - region_.y};
    }
    auto buffer = pool_->acquire();
    convertBgraToNv12(pixels, stride, region_.width, region_.height, *buffer, scratch);
    convert_nanoseconds_.fetch_add(nanosecondsSince(convert_start), std::memory_order_relaxed);

    dirty = false;
    idle_reported = false;
    frames_.fetch_add(1, std::memory_order_relaxed);
    CaptureSample sample;
    sample.status = FrameStatus::complete;
    sample.image = std::move(buffer);
    sample.presentation_seconds = presentation;
    deliver([&](CaptureStreamOutput& output) { output.streamDidOutputSample(*this, std::move(sample)); });
  }
}

CaptureStreamX11::Statistics CaptureStreamX11::statistics() const {
  Statistics result;
  result.ticks = ticks_.load();
  result.frames = frames_.load();
  result.idle_ticks = idle_ticks_.load();
  result.grabbed_rows = grabbed_rows_.load();
  result.unreported_changes = unreported_changes_.load();
  result.grab_seconds = static_cast<double>(grab_nanoseconds_.load()) / 1e9;
  result.convert_seconds = static_cast<double>(convert_nanoseconds_.load()) / 1e9;
  return result;
}

}  // namespace kv::machine
