// Entry point of the host. The session model is in place; the parts that host a viewer are
// not yet, so this start says so plainly and exits successfully.
#include <cstdio>

int main() {
  std::puts("Kestrelvane host 0.1.0");
  std::puts("Built so far: the session model (displays, stream profiles, input events and lease,");
  std::puts("pairing invitations, session descriptors and metrics) and the platform base.");
  std::puts("Hosting a viewer is not available yet: nothing more to start.");
  return 0;
}
