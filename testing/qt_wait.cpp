#include <QCoreApplication>
#include <QEventLoop>

#include "platform/manual_run_loop.h"
#include "testing/wait_until.h"

namespace kv::test_support {

bool spinUntil(const std::function<bool()>& done, double seconds, platform::ManualRunLoop* loop) {
  return waitUntil(done, seconds, [loop] {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    if (loop) loop->runPending();
  });
}

void spinBriefly(int rounds, platform::ManualRunLoop* loop) {
  for (int i = 0; i < rounds; ++i) {
    if (loop) loop->runPending();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
}

}  // namespace kv::test_support
