#pragma once

// Opens a URL in the person's browser, as `<opener> URL`: the opener is the program named by
// KV_URL_OPENER when that is set (tests put a scripted browser there), otherwise xdg-open. What
// the opener says goes where this program's standard error goes, and the browser it starts does
// not inherit the termination signals this program holds.
//
// open() answers false, with the reason, when the opener cannot be started. An opener that ends
// with a failure later (xdg-open finding no browser, a browser that starts and then refuses the
// page) calls `refused` with the cause, on the main thread and never inside open(). xdg-open may
// wait for the browser it starts: an opener still running when this object goes is no longer
// heard, and the browser stays.

#include <functional>
#include <memory>
#include <string>

class QObject;

namespace kv::platform {

class BrowserOpener {
 public:
  using Refused = std::function<void(const std::string& cause)>;

  // `opener`: the program that opens a URL; empty for KV_URL_OPENER, else xdg-open.
  explicit BrowserOpener(std::string opener = {});
  ~BrowserOpener();
  BrowserOpener(const BrowserOpener&) = delete;
  BrowserOpener& operator=(const BrowserOpener&) = delete;

  bool open(const std::string& url, Refused refused, std::string& error);

  const std::string& opener() const { return opener_; }

 private:
  std::string opener_;
  std::unique_ptr<QObject> openers_;  // the openers still running; each ends its own
};

}  // namespace kv::platform
