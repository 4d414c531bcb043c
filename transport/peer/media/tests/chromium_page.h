#pragma once

// A headless Chromium with one page, driven through the DevTools protocol over a pipe (the
// browser's descriptors 3 and 4), so the browser may live in another network namespace than
// the program driving it. Used by the browser interop tests and the browser benchmark.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "platform/manual_run_loop.h"

namespace kv::peer::media_testing {

// Runs Qt's loop and the manual loop (for media reports) together until `done` or the time
// runs out.
inline bool spinBoth(platform::ManualRunLoop& loop, const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    loop.runPending();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    loop.waitForPost(0.001);
  }
  return true;
}

// The link from this namespace to the browser's (browser_netns.sh's veth, this end) as a
// bottleneck: a token bucket of `mbit` Mbit/s with a 32 kbit burst and 100 ms of queue, as a
// narrow access link or a busy Wi-Fi behaves; 0 lifts it. False when `tc` failed.
inline constexpr const char* kLinkDevice = "kvmedia1";
inline bool setLinkRate(double mbit) {
  if (mbit <= 0) {
    QProcess tc;  // fails, saying so, when there is none
    tc.setStandardErrorFile(QProcess::nullDevice());
    tc.start("tc", {"qdisc", "del", "dev", kLinkDevice, "root"});
    tc.waitForFinished(5000);
    return true;
  }
  return QProcess::execute("tc", {"qdisc", "replace", "dev", kLinkDevice, "root", "tbf", "rate",
                                  QString::number(mbit * 1000, 'f', 0) + "kbit", "burst", "32kbit", "latency",
                                  "100ms"}) == 0;
}

// The bytes and packets the link's queue passed on, and the packets it dropped, so far.
struct LinkCounters {
  double sent_bytes = 0;
  double sent_packets = 0;
  double dropped_packets = 0;
};
inline LinkCounters linkCounters() {
  QProcess tc;
  tc.start("tc", {"-s", "qdisc", "show", "dev", kLinkDevice});
  tc.waitForFinished(5000);
  const QString text = QString::fromUtf8(tc.readAllStandardOutput());
  LinkCounters counters;
  // " Sent 123 bytes 4 pkt (dropped 5, overlimits ...)" of the root queue, listed first.
  const QStringList words = text.split(QRegularExpression("[\\s,()]+"), Qt::SkipEmptyParts);
  for (qsizetype i = 0; i + 4 < words.size(); ++i) {
    if (words[i] != "Sent") continue;
    counters.sent_bytes += words[i + 1].toDouble();
    counters.sent_packets += words[i + 3].toDouble();
    if (i + 6 < words.size() && words[i + 5] == "dropped") counters.dropped_packets += words[i + 6].toDouble();
    break;
  }
  return counters;
}

// A JavaScript string literal holding `text`.
inline QString jsString(const std::string& text) {
  return QString::fromUtf8(QJsonDocument(QJsonArray{QString::fromStdString(text)}).toJson(QJsonDocument::Compact))
      .mid(1)
      .chopped(1);
}

// The answering end of a page, which a page's own script follows: `window.kv` with its peer
// connection `kv.pc` and the local candidates it gathers (`kv.candidates`); the received video
// shown in a muted <video> (`kv.video`, handed to `kv.onVideo` when the page sets one); and
// `kv.answer(offer)`, which returns the answer's SDP.
inline const char* const kAnsweringPageScript = R"js(
window.kv = { candidates: [] };
kv.pc = new RTCPeerConnection();
kv.pc.onicecandidate = (e) => { if (e.candidate && e.candidate.candidate) kv.candidates.push(e.candidate.toJSON()); };
kv.pc.ontrack = (e) => {
  const video = document.createElement('video');
  video.muted = true;
  video.autoplay = true;
  video.srcObject = e.streams.length ? e.streams[0] : new MediaStream([e.track]);
  document.body.appendChild(video);
  kv.video = video;
  if (kv.onVideo) kv.onVideo(video);
  video.play().catch(() => {});
};
kv.answer = async (sdp) => {
  await kv.pc.setRemoteDescription({ type: 'offer', sdp });
  const answer = await kv.pc.createAnswer();
  await kv.pc.setLocalDescription(answer);
  return answer.sdp;
};
)js";

class ChromiumPage {
 public:
  ~ChromiumPage() {
    if (to_browser_ >= 0) ::close(to_browser_);
    if (from_browser_ >= 0) ::close(from_browser_);
    if (process_.state() != QProcess::NotRunning) {
      process_.terminate();
      if (!process_.waitForFinished(5000)) process_.kill();
      process_.waitForFinished(2000);
    }
    // The browser's helper processes (its own process group) can outlive it and still write to
    // the profile: they end before the profile goes.
    if (group_ > 0) {
      ::kill(-group_, SIGKILL);
      for (int i = 0; i < 100 && ::kill(-group_, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Starts the browser (inside network namespace `netns` when not empty) and attaches to its
  // page; false with error() set when that fails. Headless, unless `x_display` names an X
  // display for its window (a browser that shares that screen, say); that page is an empty
  // local file, since screen sharing wants a secure context, which about:blank is not.
  bool start(platform::ManualRunLoop& loop, const QString& netns, const QStringList& extra_flags = {},
             const QString& x_display = {}) {
    if (!profile_.isValid()) return fail("no profile directory");
    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return fail("no pipes");
    to_browser_ = to_child[1];
    from_browser_ = from_child[0];
    fcntl(from_browser_, F_SETFL, O_NONBLOCK);
    const int child_reads = to_child[0];
    const int child_writes = from_child[1];
    process_.setChildProcessModifier([child_reads, child_writes] {
      // dup2 clears close-on-exec on the copies.
      ::dup2(child_reads, 3);
      ::dup2(child_writes, 4);
      ::setpgid(0, 0);
    });
    QStringList arguments;
    QString program = "chromium";
    if (!netns.isEmpty()) {
      program = "ip";
      arguments << "netns" << "exec" << netns << "chromium";
    }
    QString page = "about:blank";
    auto environment = QProcessEnvironment::systemEnvironment();
    // The browser's own temporary folders (org.chromium.Chromium.*, which it leaves behind when
    // it does not end cleanly) go inside the profile, which goes with this object.
    const QString temporary = profile_.filePath("tmp");
    if (!QDir().mkpath(temporary)) return fail("cannot make the browser's temporary folder");
    environment.insert("TMPDIR", temporary);
    if (x_display.isEmpty()) {
      arguments << "--headless=new";
    } else {
      QFile file(profile_.filePath("page.html"));
      if (!file.open(QIODevice::WriteOnly) || file.write("<!doctype html><title>page</title>") < 0) {
        return fail("cannot write the page");
      }
      page = "file://" + file.fileName();
      environment.insert("DISPLAY", x_display);
      environment.remove("WAYLAND_DISPLAY");
      arguments << "--ozone-platform=x11";
    }
    process_.setProcessEnvironment(environment);
    // Nothing of the browser's own reaches outside the machine: its resolver answers no name but
    // localhost, so its background requests (updates, accounts, variations) never look one up
    // (the tests' resolver refuses every real name and fails the run).
    arguments << "--no-sandbox" << "--disable-gpu" << "--no-first-run" << "--disable-component-update"
              << "--disable-background-networking" << "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost"
              << "--user-data-dir=" + profile_.path() << "--remote-debugging-pipe"
              << "--disable-features=WebRtcHideLocalIpsWithMdns" << "--force-webrtc-ip-handling-policy=default"
              << "--autoplay-policy=no-user-gesture-required" << extra_flags << page;
    process_.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    process_.start(program, arguments);
    const bool started = process_.waitForStarted(10000);
    if (started) group_ = static_cast<pid_t>(process_.processId());
    ::close(child_reads);
    ::close(child_writes);
    if (!started) return fail("chromium did not start");

    const auto targets = call(loop, "Target.getTargets", {}, {}, 30);
    if (!targets) return fail("no answer from DevTools");
    QString target_id;
    for (const auto& target : targets->value("targetInfos").toArray()) {
      if (target.toObject().value("type").toString() == "page") target_id = target.toObject().value("targetId").toString();
    }
    if (target_id.isEmpty()) return fail("no page target");
    const auto attached = call(loop, "Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, {}, 20);
    if (!attached) return fail("cannot attach to the page");
    session_id_ = attached->value("sessionId").toString();
    if (session_id_.isEmpty()) return fail("no DevTools session");
    // A page to load: what runs in it before it has loaded would be lost.
    const bool loaded = spinBoth(loop, [&] {
      const auto state = evaluate(loop, "location.protocol + document.readyState", 5);
      return state && state->toString() == QString(page).section(':', 0, 0) + ":complete";
    }, 20);
    return loaded || fail("the page did not load");
  }

  // Evaluates JavaScript in the page (promises awaited, as if the user had just clicked: screen
  // sharing asks for that); the value, or nothing (error() set) on an exception or time-out.
  // `meanwhile` (when set) runs again and again while the answer is awaited: a busy browser can
  // take most of a second to answer, and a caller that drives a live stream must not stop for it.
  std::optional<QJsonValue> evaluate(platform::ManualRunLoop& loop, const QString& expression, double seconds = 20,
                                     const std::function<void()>& meanwhile = {}) {
    const auto result = call(loop, "Runtime.evaluate",
                             {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}, {"userGesture", true}},
                             session_id_, seconds, meanwhile);
    if (!result) return std::nullopt;
    if (result->contains("exceptionDetails")) {
      fail("page exception: " + QJsonDocument(result->value("exceptionDetails").toObject()).toJson().toStdString());
      return std::nullopt;
    }
    return result->value("result").toObject().value("value");
  }

  const std::string& error() const { return error_; }
  qint64 processId() const { return process_.processId(); }

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  std::optional<QJsonObject> call(platform::ManualRunLoop& loop, const QString& method, const QJsonObject& params,
                                  const QString& session, double seconds, const std::function<void()>& meanwhile = {}) {
    const int id = next_id_++;
    QJsonObject message{{"id", id}, {"method", method}, {"params", params}};
    if (!session.isEmpty()) message.insert("sessionId", session);
    QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact);
    bytes.append('\0');
    for (qsizetype written = 0; written < bytes.size();) {
      const ssize_t n = ::write(to_browser_, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
      if (n <= 0) {
        fail("DevTools pipe closed");
        return std::nullopt;
      }
      written += n;
    }
    if (!spinBoth(loop, [&] {
          if (meanwhile) meanwhile();
          readReplies();
          return replies_.count(id) != 0 || process_.state() == QProcess::NotRunning;
        }, seconds) || replies_.count(id) == 0) {
      fail("no DevTools reply to " + method.toStdString());
      return std::nullopt;
    }
    const QJsonObject reply = replies_[id];
    replies_.erase(id);
    if (reply.contains("error")) {
      fail(QJsonDocument(reply.value("error").toObject()).toJson().toStdString());
      return std::nullopt;
    }
    return reply.value("result").toObject();
  }

  void readReplies() {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(from_browser_, chunk, sizeof chunk);
      if (n <= 0) break;
      pending_.append(chunk, n);
    }
    for (qsizetype end; (end = pending_.indexOf('\0')) >= 0;) {
      const QJsonObject message = QJsonDocument::fromJson(pending_.left(end)).object();
      pending_.remove(0, end + 1);
      if (message.contains("id")) replies_[message.value("id").toInt()] = message;
    }
  }

  pid_t group_ = 0;  // the browser's process group, once started
  // A short name: the browser makes its sockets below it, and a socket's path holds at most 107
  // bytes, which a temporary folder nested a few levels deep (CI's) would otherwise pass.
  QTemporaryDir profile_{QDir::tempPath() + "/kvb-XXXXXX"};
  QProcess process_;
  int to_browser_ = -1;
  int from_browser_ = -1;
  QByteArray pending_;
  QString session_id_;
  std::map<int, QJsonObject> replies_;
  int next_id_ = 1;
  std::string error_;
};

}  // namespace kv::peer::media_testing
