#pragma once

#include <functional>

namespace kv::platform {
class ManualRunLoop;
}

namespace kv::test_support {

// Waits in real time until `done` holds, for work that finishes on other threads or processes;
// false after `seconds`. The limit only keeps a broken test from hanging: passing tests never
// come near it. Between checks it runs `step` (when given), else pauses briefly.
bool waitUntil(const std::function<bool()>& done, double seconds = 20, const std::function<void()>& step = {});

// As above, running the manual loop's posted work before each check (its clock stays put).
bool waitUntil(platform::ManualRunLoop& loop, const std::function<bool()>& done, double seconds = 20);

// As above, running Qt's event loop (and the manual loop's posted work, when given) between
// checks. Needs a QCoreApplication; defined in kv_test_support_qt.
bool spinUntil(const std::function<bool()>& done, double seconds = 20, platform::ManualRunLoop* loop = nullptr);
// Runs whatever Qt (and the manual loop) already has due, a few rounds, without waiting.
void spinBriefly(int rounds = 20, platform::ManualRunLoop* loop = nullptr);

}  // namespace kv::test_support
