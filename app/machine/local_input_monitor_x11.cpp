#include "app/machine/local_input_monitor_x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <map>
#include <optional>

#include "app/machine/injected_input_recognizer_x11.h"
#include "app/machine/x11_connection.h"

namespace kv::machine {

namespace {

constexpr int kLeftButton = 1;
constexpr int kRightButton = 3;

}  // namespace

struct LocalInputMonitorX11::Watch {
  std::unique_ptr<X11Connection> connection;
  std::unique_ptr<InjectedInputRecognizerX11> recognizer;
  int opcode = 0;
  int injection_pointer = 2;
  int injection_keyboard = 3;
  std::map<int, bool> ours;  // device id -> an XTEST device of our injection masters
  X11EventReader reader;
  // Posted events check this on the main loop; stop() drops it, so nothing runs after stop().
  std::shared_ptr<std::function<void(const LocalInputEvent&)>> handler;

  ~Watch() { reader.stop(); }

  // The master pair our XTest injection goes through: that of any client without a client
  // pointer of its own, as the event poster is.
  void findInjectionMasters() {
    Display* display = connection->get();
    int pointer = 0;
    if (!XIGetClientPointer(display, None, &pointer) || pointer == 0) pointer = 2;
    injection_pointer = pointer;
    int count = 0;
    if (XIDeviceInfo* info = XIQueryDevice(display, pointer, &count)) {
      if (count == 1) injection_keyboard = info[0].attachment;
      XIFreeDeviceInfo(info);
    }
  }

  bool isOurs(int source_id) {
    auto it = ours.find(source_id);
    if (it != ours.end()) return it->second;
    bool result = false;
    if (recognizer && recognizer->isInjectedSource(source_id)) {
      Display* display = connection->get();
      X11ErrorTrap trap(display);
      int count = 0;
      XIDeviceInfo* info = XIQueryDevice(display, source_id, &count);
      if (trap.sync() == 0 && info && count == 1) {
        result = info[0].use != XIFloatingSlave &&
                 (info[0].attachment == injection_pointer || info[0].attachment == injection_keyboard);
      }
      if (info) XIFreeDeviceInfo(info);
    }
    ours[source_id] = result;
    return result;
  }

  // On the reader's thread.
  void handle(platform::RunLoop& loop, const std::weak_ptr<std::function<void(const LocalInputEvent&)>>& weak, int type,
              const void* data) {
    if (type == XI_HierarchyChanged) {
      ours.clear();
      if (recognizer) recognizer->forgetDevices();
    } else if (type == XI_RawButtonPress || type == XI_RawKeyPress) {
      const auto* raw = static_cast<const XIRawEvent*>(data);
      std::optional<LocalInputEvent::Kind> kind;
      if (type == XI_RawKeyPress) {
        kind = LocalInputEvent::Kind::key_down;
      } else if (raw->detail == kLeftButton) {
        kind = LocalInputEvent::Kind::left_mouse_down;
      } else if (raw->detail == kRightButton) {
        kind = LocalInputEvent::Kind::right_mouse_down;
      }
      if (kind) {
        const LocalInputEvent local{*kind, isOurs(raw->sourceid)};
        loop.post([weak, local] {
          if (auto on_event = weak.lock()) (*on_event)(local);
        });
      }
    }
  }
};

LocalInputMonitorX11::LocalInputMonitorX11(platform::RunLoop& main_loop, std::string display_name)
    : main_loop_(main_loop), display_name_(std::move(display_name)) {}

LocalInputMonitorX11::~LocalInputMonitorX11() { stop(); }

void LocalInputMonitorX11::start(std::function<void(const LocalInputEvent&)> on_event) {
  stop();
  auto watch = std::make_unique<Watch>();
  watch->connection = X11Connection::open(display_name_);
  if (!watch->connection) return;
  Display* display = watch->connection->get();
  int event_base = 0, error_base = 0;
  if (!XQueryExtension(display, "XInputExtension", &watch->opcode, &event_base, &error_base)) return;
  int major = 2, minor = 2;  // raw events reach us during other clients' grabs from 2.1 on
  if (XIQueryVersion(display, &major, &minor) != Success || (major == 2 && minor < 1)) return;
  watch->recognizer = InjectedInputRecognizerX11::open(display_name_);
  watch->findInjectionMasters();

  unsigned char raw_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(raw_bits, XI_RawButtonPress);
  XISetMask(raw_bits, XI_RawKeyPress);
  unsigned char hierarchy_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(hierarchy_bits, XI_HierarchyChanged);
  // Masters only: each press arrives once, with the device it came from as its source.
  XIEventMask masks[2] = {{XIAllMasterDevices, static_cast<int>(sizeof raw_bits), raw_bits},
                          {XIAllDevices, static_cast<int>(sizeof hierarchy_bits), hierarchy_bits}};
  X11ErrorTrap trap(display);
  XISelectEvents(display, DefaultRootWindow(display), masks, 2);
  if (trap.sync() != 0) return;

  watch->handler = std::make_shared<std::function<void(const LocalInputEvent&)>>(std::move(on_event));
  Watch* raw_watch = watch.get();
  const bool reading = watch->reader.start(
      *watch->connection, watch->opcode,
      [raw_watch, &loop = main_loop_, weak = std::weak_ptr(watch->handler)](int type, const void* data) {
        raw_watch->handle(loop, weak, type, data);
      });
  if (!reading) return;
  watch_ = std::move(watch);
}

void LocalInputMonitorX11::stop() { watch_.reset(); }

}  // namespace kv::machine
