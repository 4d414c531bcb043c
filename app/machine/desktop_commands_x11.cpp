#include "app/machine/desktop_commands_x11.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <optional>

#include "app/machine/x11_monitors.h"
#include "platform/termination_signals.h"

namespace kv::machine {
namespace {

std::optional<long> rootCardinal(Display* display, const char* name) {
  const Atom property = XInternAtom(display, name, True);
  if (property == None) return std::nullopt;
  const auto value = readX11Property32(display, DefaultRootWindow(display), property, XA_CARDINAL, 1);
  if (value.size() != 1) return std::nullopt;
  return static_cast<long>(value[0]);
}

void sendToWindowManager(Display* display, const char* message, long value) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = DefaultRootWindow(display);
  event.xclient.message_type = XInternAtom(display, message, False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = value;
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display);
}

}  // namespace

std::unique_ptr<DesktopCommandsX11> DesktopCommandsX11::open(const std::string& display_name, std::string* failure) {
  auto connection = X11Connection::open(display_name, failure);
  if (!connection) return nullptr;
  return std::unique_ptr<DesktopCommandsX11>(new DesktopCommandsX11(std::move(connection)));
}

void DesktopCommandsX11::perform(DesktopAction action) {
  if (connection_->isBroken()) return;
  Display* display = connection_->get();
  switch (action) {
    case DesktopAction::toggle_show_desktop: {
      const auto showing = rootCardinal(display, "_NET_SHOWING_DESKTOP");
      if (!showing) return;
      sendToWindowManager(display, "_NET_SHOWING_DESKTOP", *showing ? 0 : 1);
      return;
    }
    case DesktopAction::previous_workspace:
    case DesktopAction::next_workspace: {
      const auto current = rootCardinal(display, "_NET_CURRENT_DESKTOP");
      const auto count = rootCardinal(display, "_NET_NUMBER_OF_DESKTOPS");
      if (!current || !count) return;
      const long target = *current + (action == DesktopAction::next_workspace ? 1 : -1);
      if (target < 0 || target >= *count) return;  // no workspace beyond the first or the last
      sendToWindowManager(display, "_NET_CURRENT_DESKTOP", target);
      return;
    }
  }
}

void DesktopCommandsX11::launch(const CommandLaunch& launch) {
  QStringList arguments;
  for (const auto& argument : launch.arguments) arguments << QString::fromStdString(argument);
  // Detached: nobody waits for it, and it leaves no zombie behind. A detached start takes no
  // child-process modifier, so the program started would inherit the termination signals this
  // program holds: they are let through while it starts.
  platform::runReleasingTerminationSignals(
      [&] { QProcess::startDetached(QString::fromStdString(launch.program), arguments); });
}

}  // namespace kv::machine
