// The host's screen stream against a browser's own screen sharing, with Chromium receiving
// both, in one run. One X screen (Xvfb) shows the same drawing for both (ScreenPainter: light
// or heavy content, each picture carrying its drawing time as a time code):
// - host: the host's capture (DisplayCapture on that screen) feeding its media session
//   (GstMediaSession, as the host program configures it for a local viewer), connected to
//   Chromium the way the browser interop tests connect it; also with the playout-delay
//   header extension offered ("host+pd");
// - chromium: a windowed Chromium on that screen sharing it (getDisplayMedia, the screen
//   picked without asking) through an RTCPeerConnection.
// The receiver is a headless Chromium in a network namespace of its own behind a veth pair
// (browser_netns.sh; the benchmark re-runs itself through it). Nothing leaves the namespaces.
//
// For each sender, content (light, heavy, dense), size (1280x720, 1920x1080) and link at 60
// pictures a second: decoded fps, freezes (gaps over 200 ms between shown pictures), the longest
// gap (and the longest within 5 s after a change of the link), the receiver's packet loss,
// drawn→received p50/p95 (requestVideoFrameCallback's receiveTime minus
// the drawing time read from the picture), glass-to-glass p50/p95/p99 (its presentationTime
// minus the drawing time), sender CPU (the host's threads: this process without the painter;
// the sharing browser: all its processes), bitrate, the receiver's mean jitter-buffer delay,
// misread time codes and the machine's load average (the figures mean little on a busy machine).
// A table, then every figure as a ratio against the browser's own sharing. Figures only.
//
// Links: the veth to the receiver unlimited, or a bottleneck (a token bucket, tc's tbf, with a
// 32 kbit burst and 100 ms of queue) of 10, 5 or 2 Mbit/s, or a step from 10 to 2 and back to 10
// (20 s each). With a bottleneck, the sender's rate into the link each second (what the queue
// passed on plus what it dropped) against the link's, and the seconds until that rate settles
// under the link after each step, and the packets the link dropped and the receiver lost from
// each change of the link to the next.
//
//   kv_bench_browser_share [--seconds N] [--sizes 720,1080] [--contents light,heavy,dense]
//                          [--senders chromium,host,host+pd] [--links unlimited,10,5,2,step]

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/machine/capture_source_x11.h"
#include "app/machine/capture_stream_x11.h"
#include "app/machine/display_capture.h"
#include "core/stream_profile.h"
#include "platform/manual_run_loop.h"
#include "screen_painter.h"
#include "testing/xvfb_server.h"
#include "transport/peer/media/media_session_gst.h"
#include "transport/peer/media/tests/chromium_page.h"

namespace {

using kv::bench::ScreenContent;
using kv::peer::media_testing::ChromiumPage;
using kv::peer::media_testing::jsString;
using kv::peer::media_testing::spinBoth;

constexpr const char* kSenderAddress = "10.213.0.2";
constexpr int kRate = 60;
constexpr double kWarmUpSeconds = 8;  // the sharing browser starts low and ramps its bitrate up
constexpr double kFreezeMilliseconds = 200;
constexpr double kStepSeconds = 20;

// The link during a measurement: from each phase's start (seconds into the measurement) its
// rate in Mbit/s, 0 for no bottleneck. The first phase holds from before the connection.
struct LinkPlan {
  std::string name;
  std::vector<std::pair<double, double>> phases;
  double seconds(double measured) const { return phases.size() > 1 ? phases.back().first + kStepSeconds : measured; }
};

LinkPlan linkPlanNamed(const std::string& name) {
  if (name == "step") return {name, {{0, 10}, {kStepSeconds, 2}, {2 * kStepSeconds, 10}}};
  const double mbit = std::atof(name.c_str());
  return {mbit > 0 ? name + "M" : "unlim", {{0, mbit}}};
}

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// utime + stime of a process and its parent's pid, from /proc; nothing once it is gone.
std::optional<std::pair<double, pid_t>> processStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  pid_t parent = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 4) parent = static_cast<pid_t>(std::stol(field));
    if (index == 14 || index == 15) ticks += std::stod(field);
    if (index == 15) break;
  }
  return std::make_pair(ticks / static_cast<double>(sysconf(_SC_CLK_TCK)), parent);
}

// CPU seconds of a process and all its descendants alive now.
double processTreeCpuSeconds(pid_t root) {
  std::map<pid_t, std::pair<double, pid_t>> all;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
      if (pid <= 0) continue;
      if (auto stat = processStat(pid)) all[pid] = *stat;
    }
    closedir(proc);
  }
  double total = 0;
  for (const auto& [pid, stat] : all) {
    for (pid_t p = pid; p > 1;) {
      if (p == root) {
        total += stat.first;
        break;
      }
      const auto found = all.find(p);
      if (found == all.end()) break;
      p = found->second.second;
    }
  }
  return total;
}

// The receiving page, after the answering one (kAnsweringPageScript): keeps what
// requestVideoFrameCallback says of every new picture (its time code read from the top edge on
// a canvas), and its statistics.
const char* const kReceiverScript = R"js(
Object.assign(kv, { samples: [], lastCode: -1 });
kv.strip = document.createElement('canvas');
kv.strip.width = BITS * BLOCK;
kv.strip.height = BLOCK;
kv.context = kv.strip.getContext('2d', { willReadFrequently: true });
kv.onFrame = (now, m) => {
  const w = kv.strip.width, h = kv.strip.height;
  kv.context.drawImage(kv.video, 0, 0, w, h, 0, 0, w, h);
  const d = kv.context.getImageData(0, 0, w, h).data;
  let code = 0;
  for (let bit = 0; bit < BITS; ++bit) {
    const i = ((BLOCK >> 1) * w + bit * BLOCK + (BLOCK >> 1)) * 4;
    if (d[i] + d[i + 1] + d[i + 2] > 384) code += 2 ** bit;
  }
  if (code !== kv.lastCode) {
    kv.lastCode = code;
    const origin = performance.timeOrigin;
    kv.samples.push([code, m.receiveTime === undefined ? -1 : origin + m.receiveTime, origin + m.presentationTime]);
  }
  kv.video.requestVideoFrameCallback(kv.onFrame);
};
kv.onVideo = (video) => video.requestVideoFrameCallback(kv.onFrame);
kv.stats = async () => {
  const report = await kv.pc.getStats();
  let s = {};
  report.forEach((r) => { if (r.type === 'inbound-rtp' && r.kind === 'video') s = r; });
  const codec = s.codecId && report.get(s.codecId) ? report.get(s.codecId).mimeType : '';
  return { framesDecoded: s.framesDecoded || 0, bytesReceived: s.bytesReceived || 0, width: s.frameWidth || 0,
           packetsReceived: s.packetsReceived || 0, packetsLost: s.packetsLost || 0,
           height: s.frameHeight || 0, jitterBufferDelay: s.jitterBufferDelay || 0,
           jitterBufferEmittedCount: s.jitterBufferEmittedCount || 0, codec, ice: kv.pc.iceConnectionState };
};
kv.take = () => { const s = kv.samples; kv.samples = []; return s; };
'ready';
)js";

// The sharing page: the whole screen through getDisplayMedia, offered over a peer connection
// (H.264 first when the browser can send it, as the host does).
const char* const kSharerScript = R"js(
window.kv = { candidates: [] };
kv.share = async (rate) => {
  kv.stream = await navigator.mediaDevices.getDisplayMedia({ video: { frameRate: { ideal: rate, max: rate } }, audio: false });
  kv.pc = new RTCPeerConnection();
  kv.pc.onicecandidate = (e) => { if (e.candidate && e.candidate.candidate) kv.candidates.push(e.candidate.toJSON()); };
  const track = kv.stream.getVideoTracks()[0];
  const transceiver = kv.pc.addTransceiver(track, { direction: 'sendonly', streams: [kv.stream] });
  const capabilities = RTCRtpSender.getCapabilities('video');
  if (capabilities && transceiver.setCodecPreferences) {
    const h264 = capabilities.codecs.filter((c) => c.mimeType === 'video/H264');
    const rest = capabilities.codecs.filter((c) => c.mimeType !== 'video/H264');
    if (h264.length) transceiver.setCodecPreferences(h264.concat(rest));
  }
  const offer = await kv.pc.createOffer();
  await kv.pc.setLocalDescription(offer);
  return kv.pc.localDescription.sdp;
};
kv.accept = async (sdp) => { await kv.pc.setRemoteDescription({ type: 'answer', sdp }); return 1; };
kv.settings = () => JSON.stringify(kv.stream.getVideoTracks()[0].getSettings());
'ready';
)js";

QString receiverScript() {
  return QString(kv::peer::media_testing::kAnsweringPageScript) +
         QString(kReceiverScript)
             .replace("BITS", QString::number(kv::bench::kTimeCodeBits))
             .replace("BLOCK", QString::number(kv::bench::kTimeCodeBlock));
}

enum class Sender { chromium, host, host_playout_delay };
constexpr Sender kSenders[] = {Sender::chromium, Sender::host, Sender::host_playout_delay};

const char* senderName(Sender sender) {
  switch (sender) {
    case Sender::chromium: return "chromium";
    case Sender::host: return "host";
    case Sender::host_playout_delay: return "host+pd";
  }
  return "?";
}

struct Figures {
  bool ok = false;
  std::string note;
  double fps = 0;
  double received_p50 = NAN, received_p95 = NAN;
  double g2g_p50 = NAN, g2g_p95 = NAN, g2g_p99 = NAN;
  double cpu_cores = 0;
  double mbps = 0;
  double jitter_buffer_ms = 0;
  int misread = 0;
  double load = 0;  // the machine's one-minute load average at the end
  std::string codec;
  int width = 0, height = 0;
  int freezes = 0;
  double longest_gap_ms = 0;  // the longest time between two shown pictures
  double step_gap_ms = NAN;   // the longest of those within 5 s after a change of the link
  double loss_percent = NAN;
  double link_drop_percent = NAN;
  std::vector<double> send_mbps;   // into the link, each second of the measurement
  std::vector<double> settle_seconds;  // per phase with a bottleneck
  // From each change of the link to the next (or the end): packets the link dropped, and packets
  // the receiver counted lost.
  std::vector<std::pair<double, double>> change_losses;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// One measured stream: a fresh receiver, the sender connected to it, warm-up, then `seconds`.
class Run {
 public:
  Run(kv::platform::ManualRunLoop& loop, const std::string& display, int width, int height, double seconds)
      : loop_(loop), display_(display), width_(width), height_(height), seconds_(seconds) {}

  Figures measure(Sender sender, kv::bench::ScreenPainter& painter, const LinkPlan& link) {
    Figures figures;
    kv::peer::media_testing::setLinkRate(link.phases.front().second);
    const double seconds = link.seconds(seconds_);
    if (!receiver_.start(loop_, qEnvironmentVariable("KV_BROWSER_NETNS")) ||
        receiver_.evaluate(loop_, receiverScript()) != std::optional<QJsonValue>(QJsonValue("ready"))) {
      figures.note = "receiver: " + receiver_.error();
      return figures;
    }
    const auto connected = sender == Sender::chromium ? connectSharer() : connectHost(sender == Sender::host_playout_delay);
    if (!connected.empty()) {
      figures.note = connected;
      stopHost();
      return figures;
    }
    // Until pictures come, then a warm-up.
    const bool decoding = spinBoth(loop_, [&] {
      exchangeCandidates();
      return stats().value("framesDecoded").toInt() > 0;
    }, 30);
    if (!decoding) {
      figures.note = "no frame decoded";
      stopHost();
      return figures;
    }
    spinBoth(loop_, [] { return false; }, kWarmUpSeconds);
    receiver_.evaluate(loop_, "kv.take().length");

    const QJsonObject before = stats();
    const double start = steadySeconds();
    const double cpu_start = senderCpuSeconds(sender, painter);
    std::vector<QJsonArray> batches;
    auto counters = kv::peer::media_testing::linkCounters();
    const auto link_start = counters;
    double counted_at = start;
    std::size_t phase = 0;
    std::vector<double> changes_ms;
    // At each change of the link, and at the end: the link's drops and the receiver's losses.
    std::vector<std::pair<double, double>> losses_at_changes;
    spinBoth(loop_, [&] {
      const double now = steadySeconds();
      // Collect now and then so the page's list stays short.
      if (now - last_take_ > 5) {
        last_take_ = now;
        if (auto taken = receiver_.evaluate(loop_, "kv.take()")) batches.push_back(taken->toArray());
      }
      if (now - counted_at >= 1) {
        // What the sender put into the link this second: passed on and dropped.
        const auto next = kv::peer::media_testing::linkCounters();
        const double packets = next.sent_packets - counters.sent_packets;
        const double bytes = next.sent_bytes - counters.sent_bytes;
        const double dropped = next.dropped_packets - counters.dropped_packets;
        const double offered = bytes + (packets > 0 ? dropped * bytes / packets : dropped * 1200);
        figures.send_mbps.push_back(offered * 8 / (now - counted_at) / 1e6);
        counters = next;
        counted_at = now;
      }
      if (phase + 1 < link.phases.size() && now - start >= link.phases[phase + 1].first) {
        ++phase;
        kv::peer::media_testing::setLinkRate(link.phases[phase].second);
        losses_at_changes.emplace_back(kv::peer::media_testing::linkCounters().dropped_packets,
                                       stats().value("packetsLost").toDouble());
        // The page's clock at the change, as its pictures' presentation times read.
        if (auto page_now = receiver_.evaluate(loop_, "performance.timeOrigin + performance.now()")) {
          changes_ms.push_back(page_now->toDouble());
        }
      }
      return now - start >= seconds;
    }, seconds + 30);
    const double wall = steadySeconds() - start;
    const double cpu = senderCpuSeconds(sender, painter) - cpu_start;
    const QJsonObject after = stats();
    if (auto taken = receiver_.evaluate(loop_, "kv.take()")) batches.push_back(taken->toArray());
    const auto link_end = kv::peer::media_testing::linkCounters();
    for (std::size_t change = 0; change < losses_at_changes.size(); ++change) {
      const auto& next = change + 1 < losses_at_changes.size()
                             ? losses_at_changes[change + 1]
                             : std::make_pair(link_end.dropped_packets, after.value("packetsLost").toDouble());
      figures.change_losses.emplace_back(next.first - losses_at_changes[change].first,
                                         std::max(next.second - losses_at_changes[change].second, 0.0));
    }
    if (host_ice_failed_) figures.note = "host ICE failed or disconnected";
    if (after.value("ice").toString() != "connected" && after.value("ice").toString() != "completed") {
      figures.note += " receiver ICE " + after.value("ice").toString().toStdString();
    }
    stopHost();
    kv::peer::media_testing::setLinkRate(0);
    const double link_packets = link_end.sent_packets - link_start.sent_packets;
    const double link_dropped = link_end.dropped_packets - link_start.dropped_packets;
    if (link_packets + link_dropped > 0) figures.link_drop_percent = 100 * link_dropped / (link_packets + link_dropped);
    // After each change of the link: the seconds until the rate into it stays under it. A phase's
    // last second is left out: it may reach into the next phase.
    for (std::size_t p = 0; p < link.phases.size(); ++p) {
      const double rate = link.phases[p].second;
      if (rate <= 0) continue;
      const auto first = static_cast<std::size_t>(link.phases[p].first);
      const std::size_t end = std::min(
          figures.send_mbps.size(),
          p + 1 < link.phases.size() ? static_cast<std::size_t>(link.phases[p + 1].first) - 1 : figures.send_mbps.size());
      double settled = NAN;
      for (std::size_t second = first; second < end; ++second) {
        if (std::all_of(figures.send_mbps.begin() + static_cast<std::ptrdiff_t>(second),
                        figures.send_mbps.begin() + static_cast<std::ptrdiff_t>(end), [rate](double r) { return r <= rate; })) {
          settled = static_cast<double>(second - first);
          break;
        }
      }
      figures.settle_seconds.push_back(settled);
    }

    std::vector<double> received;
    std::vector<double> presented;
    double last_presented = NAN;
    for (const auto& batch : batches) {
      for (const auto& entry : batch) {
        const QJsonArray sample = entry.toArray();
        const auto code = static_cast<std::uint32_t>(sample[0].toDouble());
        const double receive_time = sample[1].toDouble();
        const double presentation_time = sample[2].toDouble();
        // The code names the millisecond the picture was drawn in: its middle on average.
        const double drawn = static_cast<double>(kv::bench::drawnMilliseconds(code, presentation_time)) + 0.5;
        if (presentation_time - drawn > kv::bench::kMisreadMilliseconds) {
          ++figures.misread;
          continue;
        }
        presented.push_back(presentation_time - drawn);
        if (presentation_time - last_presented > kFreezeMilliseconds) ++figures.freezes;
        if (presentation_time - last_presented > figures.longest_gap_ms) {
          figures.longest_gap_ms = presentation_time - last_presented;
        }
        for (const double change : changes_ms) {
          constexpr double kAfterChangeMs = 5000;
          if (presentation_time > change && last_presented < change + kAfterChangeMs &&
              !(presentation_time - last_presented <= figures.step_gap_ms)) {
            figures.step_gap_ms = presentation_time - last_presented;
          }
        }
        last_presented = presentation_time;
        if (receive_time > 0) received.push_back(receive_time - drawn);
      }
    }
    figures.ok = true;
    figures.fps = (after.value("framesDecoded").toDouble() - before.value("framesDecoded").toDouble()) / wall;
    figures.mbps = (after.value("bytesReceived").toDouble() - before.value("bytesReceived").toDouble()) * 8 / wall / 1e6;
    const double lost = after.value("packetsLost").toDouble() - before.value("packetsLost").toDouble();
    const double got = after.value("packetsReceived").toDouble() - before.value("packetsReceived").toDouble();
    if (got + lost > 0) figures.loss_percent = 100 * std::max(lost, 0.0) / (got + std::max(lost, 0.0));
    const double emitted =
        after.value("jitterBufferEmittedCount").toDouble() - before.value("jitterBufferEmittedCount").toDouble();
    if (emitted > 0) {
      figures.jitter_buffer_ms =
          (after.value("jitterBufferDelay").toDouble() - before.value("jitterBufferDelay").toDouble()) / emitted * 1000;
    }
    figures.received_p50 = percentile(received, 0.5);
    figures.received_p95 = percentile(received, 0.95);
    figures.g2g_p50 = percentile(presented, 0.5);
    figures.g2g_p95 = percentile(presented, 0.95);
    figures.g2g_p99 = percentile(presented, 0.99);
    figures.cpu_cores = cpu / wall;
    std::ifstream("/proc/loadavg") >> figures.load;
    figures.codec = after.value("codec").toString().toStdString();
    figures.width = after.value("width").toInt();
    figures.height = after.value("height").toInt();
    if (sender == Sender::chromium) {
      if (auto settings = sharer_.evaluate(loop_, "kv.settings()")) figures.note += settings->toString().toStdString();
    }
    return figures;
  }

 private:
  QJsonObject stats() {
    const auto value = receiver_.evaluate(loop_, "kv.stats()");
    return value && value->isObject() ? value->toObject() : QJsonObject{};
  }

  double senderCpuSeconds(Sender sender, const kv::bench::ScreenPainter& painter) {
    if (sender == Sender::chromium) return processTreeCpuSeconds(static_cast<pid_t>(sharer_.processId()));
    return processCpuSeconds() - painter.cpuSeconds();
  }

  // The receiver's answer to `offer`, or nothing.
  std::optional<std::string> answer(const std::string& offer) {
    const auto value = receiver_.evaluate(loop_, "kv.answer(" + jsString(offer) + ")");
    if (!value || !value->isString()) return std::nullopt;
    return value->toString().toStdString();
  }

  std::string connectSharer() {
    const QStringList flags{"--auto-select-desktop-capture-source=Entire screen",
                            "--window-position=" + QString::number(width_ + 100) + ",0", "--window-size=400,300"};
    if (!sharer_.start(loop_, {}, flags, QString::fromStdString(display_)) ||
        sharer_.evaluate(loop_, kSharerScript) != std::optional<QJsonValue>(QJsonValue("ready"))) {
      return "sharer: " + sharer_.error();
    }
    const auto offer = sharer_.evaluate(loop_, QString("kv.share(%1)").arg(kRate), 30);
    if (!offer || !offer->isString()) return "sharer: " + sharer_.error();
    const auto answered = answer(offer->toString().toStdString());
    if (!answered) return "receiver: " + receiver_.error();
    if (!sharer_.evaluate(loop_, "kv.accept(" + jsString(*answered) + ")")) return "sharer: " + sharer_.error();
    sharer_active_ = true;
    return {};
  }

  std::string connectHost(bool playout_delay) {
    kv::peer::GstMediaOptions options{{kSenderAddress}, true};
    options.playout_delay_extension = playout_delay;
    engine_ = std::make_unique<kv::peer::GstMediaEngine>(options);
    host_ = engine_->createSession(kv::peer::MediaConfiguration{true, {}, false});
    if (!host_) return "host: no session";
    kv::peer::MediaSessionObserver observer;
    observer.on_ice_candidate = [this](kv::peer::IceCandidate candidate) {
      loop_.post([this, candidate] { host_candidates_.push_back(candidate); });
    };
    observer.on_ice_connection_state = [this](kv::peer::IceConnectionState state) {
      if (state == kv::peer::IceConnectionState::failed || state == kv::peer::IceConnectionState::disconnected) {
        loop_.post([this] { host_ice_failed_ = true; });
      }
    };
    host_->setObserver(observer);
    host_->addScreenTrack();
    // As the host configures a local viewer's stream: the screen's size, 60 fps, the bitrate
    // of its largest profile.
    const auto profile = kv::core::StreamProfile::maximum(kRate);
    host_->adaptOutputFormat(width_, height_, kRate);
    host_->setEncodingParameters(kv::peer::EncodingParameters{kRate, profile.max_bitrate_bps, 500'000, 1, true});
    host_->setBitrateBounds(500'000, 25'000'000, profile.max_bitrate_bps);
    channel_ = host_->createDataChannel("kestrelvane-control-v1");

    std::optional<kv::peer::SessionDescription> offer;
    host_->createOffer([this, &offer](std::optional<kv::peer::SessionDescription> d, std::optional<std::string>) {
      loop_.post([&offer, d] { offer = d; });
    });
    if (!spinBoth(loop_, [&] { return offer.has_value(); }, 20)) return "host: no offer";
    bool set = false;
    host_->setLocalDescription(*offer, [this, &set](std::optional<std::string> e) { loop_.post([&set, e] { set = !e; }); });
    if (!spinBoth(loop_, [&] { return set; }, 20)) return "host: offer not taken";
    const auto answered = answer(offer->sdp);
    if (!answered) return "receiver: " + receiver_.error();
    set = false;
    host_->setRemoteDescription(kv::peer::SessionDescription{kv::peer::SessionDescriptionType::answer, *answered},
                                [this, &set](std::optional<std::string> e) { loop_.post([&set, e] { set = !e; }); });
    if (!spinBoth(loop_, [&] { return set; }, 20)) return "host: answer not taken";

    // The host's capture of the screen, frames handed to the session on the main loop.
    auto source = kv::machine::CaptureSourceX11::open(loop_, display_);
    if (!source) return "host: cannot open the display";
    capture_ = std::make_unique<kv::machine::DisplayCapture>(loop_, source);
    capture_->setOnFrame([this](kv::platform::PixelBufferRef frame, std::int64_t timestamp_ns) {
      if (host_) host_->pushFrame(frame, timestamp_ns);
    });
    std::optional<std::uint32_t> display_id;
    capture_->availableDisplays([&display_id](auto result) {
      if (auto* displays = std::get_if<std::vector<kv::machine::CaptureDisplay>>(&result); displays && !displays->empty()) {
        display_id = displays->front().display_id;
      }
    });
    if (!spinBoth(loop_, [&] { return display_id.has_value(); }, 10)) return "host: no display to capture";
    bool started = false;
    capture_->start(*display_id, profile, kv::core::StreamScale::balanced, 1, {}, false,
                    [&started](kv::machine::DisplayCapture::StartResult) { started = true; });
    if (!spinBoth(loop_, [&] { return started; }, 10)) return "host: capture did not start";
    return {};
  }

  void exchangeCandidates() {
    if (host_) {
      for (; sent_ < host_candidates_.size(); ++sent_) {
        const auto& c = host_candidates_[sent_];
        receiver_.evaluate(loop_, QString("kv.pc.addIceCandidate({candidate: %1, sdpMid: %2, sdpMLineIndex: %3}).then(() => 1)")
                                      .arg(jsString(c.sdp), c.sdp_mid ? jsString(*c.sdp_mid) : QString("null"))
                                      .arg(c.sdp_mline_index));
      }
    } else if (sharer_active_) {
      relay(sharer_, receiver_, sent_);
    }
    if (const auto list = receiver_.evaluate(loop_, "kv.candidates"); list && list->isArray()) {
      const QJsonArray candidates = list->toArray();
      for (; taken_ < static_cast<std::size_t>(candidates.size()); ++taken_) {
        const QJsonObject c = candidates[static_cast<int>(taken_)].toObject();
        if (host_) {
          kv::peer::IceCandidate candidate;
          candidate.sdp = c.value("candidate").toString().toStdString();
          if (c.value("sdpMid").isString()) candidate.sdp_mid = c.value("sdpMid").toString().toStdString();
          candidate.sdp_mline_index = c.value("sdpMLineIndex").toInt();
          host_->addIceCandidate(candidate);
        } else if (sharer_active_) {
          sharer_.evaluate(loop_, "kv.pc.addIceCandidate(" + QString::fromUtf8(QJsonDocument(c).toJson(QJsonDocument::Compact)) + ").then(() => 1)");
        }
      }
    }
  }

  // The new candidates of one page to the other.
  void relay(ChromiumPage& from, ChromiumPage& to, std::size_t& count) {
    const auto list = from.evaluate(loop_, "kv.candidates");
    if (!list || !list->isArray()) return;
    const QJsonArray candidates = list->toArray();
    for (; count < static_cast<std::size_t>(candidates.size()); ++count) {
      to.evaluate(loop_, "kv.pc.addIceCandidate(" +
                             QString::fromUtf8(QJsonDocument(candidates[static_cast<int>(count)].toObject()).toJson(QJsonDocument::Compact)) +
                             ").then(() => 1)");
    }
  }

  void stopHost() {
    if (capture_) capture_->stop();
    spinBoth(loop_, [] { return false; }, 0.2);
    if (host_) host_->close();
    capture_.reset();
    channel_.reset();
    host_.reset();
    engine_.reset();
    // The capture's thread may still be closing its connection to the screen, which ends next.
    kv::machine::CaptureStreamX11::waitForStoppedThreads();
  }

  kv::platform::ManualRunLoop& loop_;
  std::string display_;
  int width_;
  int height_;
  double seconds_;
  ChromiumPage receiver_;
  ChromiumPage sharer_;
  bool sharer_active_ = false;
  std::unique_ptr<kv::peer::GstMediaEngine> engine_;
  std::shared_ptr<kv::peer::MediaSession> host_;
  std::shared_ptr<kv::peer::MediaDataChannel> channel_;
  std::unique_ptr<kv::machine::DisplayCapture> capture_;
  std::vector<kv::peer::IceCandidate> host_candidates_;
  std::size_t sent_ = 0;
  std::size_t taken_ = 0;
  double last_take_ = 0;
  bool host_ice_failed_ = false;
};

std::string cell(double value, int decimals = 1) {
  if (std::isnan(value)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string ratio(double value, double reference) {
  if (std::isnan(value) || std::isnan(reference) || reference == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value / reference);
  return text;
}

struct Row {
  int height;
  ScreenContent content;
  std::string link;
  Sender sender;
  Figures figures;
};

std::string settleCell(const std::vector<double>& seconds) {
  std::string text;
  for (const double s : seconds) text += (text.empty() ? "" : "/") + (std::isnan(s) ? std::string("never") : cell(s, 0));
  return text.empty() ? "-" : text;
}

void printTable(const std::vector<Row>& rows, double seconds) {
  std::printf("\nChromium receiving, %.0f s measured per row, 60 pictures/s drawn; times in ms, CPU in cores\n", seconds);
  std::printf("%-6s %-6s %-6s %-9s %6s %8s %8s %8s %8s %8s %6s %7s %6s %5s %6s %13s %6s %7s %s\n", "size", "content",
              "link", "sender", "fps", "rcv p50", "rcv p95", "g2g p50", "g2g p95", "g2g p99", "cpu", "Mbit/s", "jb ms", "bad",
              "frz", "longest/steps", "loss%", "settle", "load codec/size");
  for (const auto& row : rows) {
    const auto& f = row.figures;
    std::printf("%-6s %-6s %-6s %-9s ", (std::to_string(row.height) + "p").c_str(), kv::bench::contentName(row.content),
                row.link.c_str(), senderName(row.sender));
    if (!f.ok) {
      std::printf("failed: %s\n", f.note.c_str());
      continue;
    }
    std::printf("%6s %8s %8s %8s %8s %8s %6s %7s %6s %5d %6d %13s %6s %7s %4.1f %s %dx%d %s\n", cell(f.fps).c_str(),
                cell(f.received_p50).c_str(), cell(f.received_p95).c_str(), cell(f.g2g_p50).c_str(),
                cell(f.g2g_p95).c_str(), cell(f.g2g_p99).c_str(), cell(f.cpu_cores, 2).c_str(), cell(f.mbps).c_str(),
                cell(f.jitter_buffer_ms).c_str(), f.misread, f.freezes,
                (cell(f.longest_gap_ms) + (std::isnan(f.step_gap_ms) ? "" : "/" + cell(f.step_gap_ms))).c_str(),
                cell(f.loss_percent, 2).c_str(),
                settleCell(f.settle_seconds).c_str(), f.load, f.codec.c_str(), f.width, f.height,
                row.sender == Sender::chromium ? "" : f.note.c_str());
  }
  std::printf("\nRate into the link each second, Mbit/s (link drops %% of the packets offered)\n");
  for (const auto& row : rows) {
    if (!row.figures.ok || row.figures.send_mbps.empty() || row.figures.settle_seconds.empty()) continue;
    std::printf("%-6s %-6s %-6s %-9s (%s%%)", (std::to_string(row.height) + "p").c_str(),
                kv::bench::contentName(row.content), row.link.c_str(), senderName(row.sender),
                cell(row.figures.link_drop_percent, 2).c_str());
    for (const double mbps : row.figures.send_mbps) std::printf(" %.1f", mbps);
    std::printf("\n");
  }
  std::printf("\nPackets after each change of the link, to the next: dropped by the link / lost at the receiver\n");
  for (const auto& row : rows) {
    if (!row.figures.ok || row.figures.change_losses.empty()) continue;
    std::printf("%-6s %-6s %-6s %-9s", (std::to_string(row.height) + "p").c_str(), kv::bench::contentName(row.content),
                row.link.c_str(), senderName(row.sender));
    for (const auto& [dropped, lost] : row.figures.change_losses) std::printf("  %.0f/%.0f", dropped, lost);
    std::printf("   (load %.1f)\n", row.figures.load);
  }
  std::printf("\nRatios against the browser's own sharing (host / chromium; below 1 is better except fps)\n");
  std::printf("%-6s %-6s %-6s %-9s %6s %8s %8s %8s %8s %8s %6s %7s %6s\n", "size", "content", "link", "sender", "fps",
              "rcv p50", "rcv p95", "g2g p50", "g2g p95", "g2g p99", "cpu", "Mbit/s", "frz");
  for (const auto& row : rows) {
    if (row.sender == Sender::chromium || !row.figures.ok) continue;
    const auto reference = std::find_if(rows.begin(), rows.end(), [&](const Row& r) {
      return r.sender == Sender::chromium && r.height == row.height && r.content == row.content && r.link == row.link &&
             r.figures.ok;
    });
    if (reference == rows.end()) continue;
    const auto& f = row.figures;
    const auto& c = reference->figures;
    std::printf("%-6s %-6s %-6s %-9s %6s %8s %8s %8s %8s %8s %6s %7s %6s\n", (std::to_string(row.height) + "p").c_str(),
                kv::bench::contentName(row.content), row.link.c_str(), senderName(row.sender), ratio(f.fps, c.fps).c_str(),
                ratio(f.received_p50, c.received_p50).c_str(), ratio(f.received_p95, c.received_p95).c_str(),
                ratio(f.g2g_p50, c.g2g_p50).c_str(), ratio(f.g2g_p95, c.g2g_p95).c_str(),
                ratio(f.g2g_p99, c.g2g_p99).c_str(), ratio(f.cpu_cores, c.cpu_cores).c_str(),
                ratio(f.mbps, c.mbps).c_str(),
                ratio(static_cast<double>(f.freezes), static_cast<double>(c.freezes)).c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("KV_BROWSER_NETNS") == nullptr) {
    // Into private network namespaces first (exits 77 where they cannot be made).
    std::vector<char*> arguments{const_cast<char*>(KV_BROWSER_NETNS_SCRIPT), argv[0]};
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    execv(KV_BROWSER_NETNS_SCRIPT, arguments.data());
    std::perror("browser_netns.sh");
    return 1;
  }
  double seconds = 20;
  std::vector<int> heights{720, 1080};
  std::vector<ScreenContent> contents{ScreenContent::light, ScreenContent::heavy};
  std::vector<Sender> senders(std::begin(kSenders), std::end(kSenders));
  std::vector<LinkPlan> links{linkPlanNamed("unlimited")};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const QStringList values = QString(argv[i + 1]).split(',');
    if (option == "--seconds") seconds = std::atof(argv[i + 1]);
    if (option == "--sizes") {
      heights.clear();
      for (const auto& v : values) heights.push_back(v.toInt());
    }
    if (option == "--contents") {
      contents.clear();
      for (const auto& v : values) contents.push_back(kv::bench::contentNamed(v.toStdString()));
    }
    if (option == "--links") {
      links.clear();
      for (const auto& v : values) links.push_back(linkPlanNamed(v.toStdString()));
    }
    if (option == "--senders") {
      senders.clear();
      for (const auto sender : kSenders) {
        if (values.contains(senderName(sender))) senders.push_back(sender);
      }
    }
  }
  QCoreApplication app(argc, argv);
  if (!kv::peer::GstMediaEngine::isAvailable()) {
    std::printf("GStreamer WebRTC elements are not installed\n");
    return 77;
  }
  kv::platform::ManualRunLoop loop;
  std::vector<Row> rows;
  for (const int height : heights) {
    const int width = height * 16 / 9;
    auto xvfb = kv::test_support::XvfbServer::start({width, height, {}});
    for (const auto content : contents) {
      for (const auto& link : links) {
        for (const auto sender : senders) {
          kv::bench::ScreenPainter painter(xvfb->displayName(), width, height, content, kRate);
          painter.start();
          Run run(loop, xvfb->displayName(), width, height, seconds);
          Row row{height, content, link.name, sender, run.measure(sender, painter, link)};
          std::printf("%dp %s %s %s: %s fps, g2g p50 %s ms, %d freezes (longest %s ms), settle %s %s\n", height,
                      kv::bench::contentName(content), link.name.c_str(), senderName(sender),
                      cell(row.figures.fps).c_str(), cell(row.figures.g2g_p50).c_str(), row.figures.freezes,
                      cell(row.figures.longest_gap_ms).c_str(),
                      settleCell(row.figures.settle_seconds).c_str(), row.figures.note.c_str());
          std::fflush(stdout);
          rows.push_back(row);
        }
      }
    }
  }
  printTable(rows, seconds);
  return 0;
}
