/*
 * Implements LocalInputDevices with XInput 2.2. open() probes the display and reattaches floating
 * devices once. Each grab() opens a fresh X connection inside a Session, selects hierarchy changes
 * on the root, grabs every slave except this client's own XTEST devices, and starts a reader
 * thread. The reader feeds Session::handle, which regrabs when devices change and posts Escape key
 * events to the run loop. release() destroys the Session, whose destructor stops the reader before
 * ungrabbing.
 */
#include "app/machine/local_input_blocker_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <atomic>
#include <set>
#include <vector>

#include "app/machine/x11_connection.h"

namespace kv::machine {

namespace {

bool isXTestDevice(Display* display, int device_id) {
  const Atom property = XInternAtom(display, "XTEST Device", True);
  if (property == 0) return false;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  X11ErrorTrap trap(display);
  const int status =
      XIGetProperty(display, device_id, property, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data);
  const XOwned<unsigned char> owned(data);
  // True only for an error-free reply whose first item is a nonzero 8-bit value. A device that
  // vanished raises an error that the trap catches, making the answer false.
  return trap.sync() == 0 && status == Success && data && count >= 1 && format == 8 && data[0] != 0;
}

bool hasXInput22(Display* display, int* opcode) {
  int event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", opcode, &event, &error)) return false;
  int major = 2, minor = 2;
  // The version we support goes in and the server's comes back. Any answer at or above 2.2 passes:
  // for example 2.3 passes and 2.1 fails.
  return XIQueryVersion(display, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 2));
}

// The master pair our XTest injection goes through: this client's pointer and its keyboard.
std::pair<int, int> injectionMasters(Display* display) {
  int pointer = 0;
  // Without a client pointer of its own, a client's core input goes through the first master.
  if (!XIGetClientPointer(display, None, &pointer) || pointer == 0) pointer = 2;
  // Id 3 is the server's virtual core keyboard, used when the pointer's paired keyboard can't be
  // read.
  int keyboard = 3;
  int count = 0;
  if (XIDeviceInfo* info = XIQueryDevice(display, pointer, &count)) {
    // A master pointer's attachment is its paired master keyboard.
    if (count == 1) keyboard = info[0].attachment;
    XIFreeDeviceInfo(info);
  }
  return {pointer, keyboard};
}

// Floating devices were taken away from the desktop by someone (a run of ours that ended
// without cleaning up); give the person at the machine their devices back.
void reattachFloatingDevices(Display* display) {
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(display, XIAllDevices, &count);
  if (!info) return;
  const auto [pointer, keyboard] = injectionMasters(display);
  for (int i = 0; i < count; ++i) {
    // Attached devices and floating XTEST devices are left alone.
    if (info[i].use != XIFloatingSlave || isXTestDevice(display, info[i].deviceid)) continue;
    bool pointing = false;
    for (int c = 0; c < info[i].num_classes; ++c) {
      const int type = info[i].classes[c]->type;
      // A device with buttons or axes goes back to the pointer master. Any other device goes to
      // the keyboard master.
      if (type == XIButtonClass || type == XIValuatorClass) pointing = true;
    }
    XIAttachSlaveInfo attach{};
    attach.type = XIAttachSlave;
    attach.deviceid = info[i].deviceid;
    attach.new_master = pointing ? pointer : keyboard;
    // Each reattach is trapped and synced on its own, so an error for one device does not stop the
    // rest.
    X11ErrorTrap trap(display);
    XIChangeHierarchy(display, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&attach), 1);
    trap.sync();
  }
  XIFreeDeviceInfo(info);
}

}  // namespace

struct LocalInputDevicesX11::Session {
  std::unique_ptr<X11Connection> connection;
  Display* display = nullptr;
  int opcode = 0;
  int escape_keycode = 0;
  // Ids held by this session. grabAll skips them, and the destructor ungrabs each of them.
  std::set<int> grabbed;
  X11EventReader reader;

  ~Session() {
    // Stopping the reader first keeps its thread from calling handle on a Session that is being
    // torn down.
    reader.stop();
    if (display && !connection->isBroken()) {
      X11ErrorTrap trap(display);
      for (int id : grabbed) XIUngrabDevice(display, id, CurrentTime);
      trap.sync();
    }
  }

  // Takes every device not yet taken; false when one of them could not be taken.
  bool grabAll() {
    const auto [pointer, keyboard] = injectionMasters(display);
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(display, XIAllDevices, &count);
    if (!info) return false;
    bool all = true;
    // Only key press and release are selected for the grab, which is all handle needs to see
    // Escape.
    unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask_bits, XI_KeyPress);
    XISetMask(mask_bits, XI_KeyRelease);
    XIEventMask mask{XIAllDevices, static_cast<int>(sizeof mask_bits), mask_bits};
    for (int i = 0; i < count; ++i) {
      const XIDeviceInfo& d = info[i];
      // Masters are never grabbed and held ids are skipped, so running this again after a
      // hierarchy change only adds new devices.
      if (d.use == XIMasterPointer || d.use == XIMasterKeyboard || grabbed.count(d.deviceid)) continue;
      // A slave is skipped only when it is attached to this client's injection pair and is an
      // XTEST device. XTEST devices of other masters are grabbed.
      const bool ours = (d.attachment == pointer || d.attachment == keyboard) && d.use != XIFloatingSlave &&
                        isXTestDevice(display, d.deviceid);
      if (ours) continue;
      mask.deviceid = d.deviceid;
      X11ErrorTrap trap(display);
      const Status status = XIGrabDevice(display, d.deviceid, DefaultRootWindow(display), CurrentTime, None,
                                         XIGrabModeAsync, XIGrabModeAsync, False, &mask);
      // A failed grab sets `all` to false but the loop goes on. Devices already grabbed stay in
      // `grabbed` for the destructor to release.
      if (trap.sync() == 0 && status == GrabSuccess) {
        grabbed.insert(d.deviceid);
      } else {
        all = false;
      }
    }
    XIFreeDeviceInfo(info);
    return all;
  }

  // On the reader's thread.
  void handle(platform::RunLoop& loop, const LocalInputDevices::EscapeHandler& on_escape, int type, const void* data) {
    if (type == XI_HierarchyChanged) {
      // Runs on the reader's thread so a newly plugged device is taken too. Its result is ignored
      // here.
      grabAll();
    } else if (type == XI_KeyPress || type == XI_KeyRelease) {
      const auto* key = static_cast<const XIDeviceEvent*>(data);
      if (key->detail == escape_keycode) {
        const bool is_down = type == XI_KeyPress;
        const bool is_repeat = (key->flags & XIKeyRepeat) != 0;
        // The handler is copied into the posted task, so it runs on the run loop's thread in the
        // order the reader saw the events.
        loop.post([on_escape, is_down, is_repeat] { on_escape(is_down, is_repeat); });
      }
    }
  }
};

std::unique_ptr<LocalInputDevicesX11> LocalInputDevicesX11::open(const std::string& display_name,
                                                                 platform::RunLoop& loop) {
  auto connection = X11Connection::open(display_name);
  if (!connection) return nullptr;
  int opcode = 0;
  if (!hasXInput22(connection->get(), &opcode)) return nullptr;
  // Uses the probing connection, before any grab exists.
  reattachFloatingDevices(connection->get());
  return std::unique_ptr<LocalInputDevicesX11>(new LocalInputDevicesX11(display_name, loop));
}

LocalInputDevicesX11::LocalInputDevicesX11(std::string display_name, platform::RunLoop& loop)
    : display_name_(std::move(display_name)), loop_(loop) {}

LocalInputDevicesX11::~LocalInputDevicesX11() { release(); }

bool LocalInputDevicesX11::grab(EscapeHandler on_escape) {
  // A grab already in force returns true and keeps the earlier handler.
  if (session_) return true;
  auto session = std::make_unique<Session>();
  session->connection = X11Connection::open(display_name_);
  // Returning false here destroys the unfinished Session.
  if (!session->connection) return false;
  session->display = session->connection->get();
  Display* display = session->display;
  if (!hasXInput22(display, &session->opcode)) return false;
  // Looked up once per session. handle compares each key event's detail against it.
  session->escape_keycode = XKeysymToKeycode(display, XK_Escape);

  unsigned char hierarchy_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(hierarchy_bits, XI_HierarchyChanged);
  XIEventMask hierarchy{XIAllDevices, static_cast<int>(sizeof hierarchy_bits), hierarchy_bits};
  // Hierarchy events are selected before the first grabAll, so a device added during the grab
  // still triggers a regrab.
  XISelectEvents(display, DefaultRootWindow(display), &hierarchy, 1);
  // All or nothing: half-blocked input must not be reported as blocked.
  if (!session->grabAll()) return false;  // the session's end gives back what it took

  // The reader callback holds the raw Session pointer and the loop by reference. The Session's
  // destructor stops the reader before its members go.
  Session* raw = session.get();
  platform::RunLoop& loop = loop_;
  const bool reading = session->reader.start(
      *session->connection, session->opcode,
      [raw, &loop, on_escape = std::move(on_escape)](int type, const void* data) { raw->handle(loop, on_escape, type, data); });
  // If the reader cannot start, the Session is destroyed and its grabs are undone.
  if (!reading) return false;
  session_ = std::move(session);
  return true;
}

// Destroying the Session stops the reader and ungrabs. With no session, reset does nothing.
void LocalInputDevicesX11::release() { session_.reset(); }

}  // namespace kv::machine
