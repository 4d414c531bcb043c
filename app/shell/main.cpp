// Entry point of the host. The services underneath are in place and tested; the host session
// that ties them into a running host is not yet, so this start says so plainly and exits
// successfully.
#include <cstdio>

int main() {
  std::puts("Kestrelvane host 0.1.0");
  std::puts("Built so far: the session model, pairing security, local and relay signalling with");
  std::puts("Bonjour presence and the network check, the peer engine with WebRTC media (H.264 over");
  std::puts("GStreamer), screen capture and input injection on X11, the account services and the");
  std::puts("reporting SDK. Each is exercised by ./scripts/test.");
  std::puts("Hosting a viewer from this program is not available yet: nothing more to start.");
  return 0;
}
