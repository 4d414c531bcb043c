// The host's media path on GStreamer, host and viewer in one process on loopback:
// - BM_PushFrame: what pushFrame costs the main thread (wrap and hand over, no copy);
// - BM_StreamLatency: 10 s at 60 fps of a static desktop with a moving 256 x 256 box; per
//   frame: push to decoded frame on the viewer (encode, packetise, SRTP, ICE/UDP, depacketise,
//   decode), the encoder's and decoder's own time, and the process's CPU (host and viewer
//   together) in percent of one core.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "transport/peer/media/tests/media_pair.h"
#include "transport/peer/statistics_summary.h"

namespace {

using kv::peer::media_testing::MediaPair;

// A frame of the moving-box desktop; the box's luma codes the frame's index (mod 26).
kv::platform::PixelBufferRef boxFrame(int width, int height, int index) {
  // Every pixel starts as luma 200 with neutral chroma 128. The chroma plane is filled over height
  // / 2 rows, half the luma plane's.
  auto frame = std::make_shared<kv::platform::PixelBuffer>(width, height);
  std::fill(frame->yPlane(), frame->yPlane() + static_cast<std::size_t>(frame->yStride()) * frame->height(), 200);
  std::fill(frame->uvPlane(), frame->uvPlane() + static_cast<std::size_t>(frame->uvStride()) * frame->height() / 2,
            128);
  // The box moves 7 px right and 3 px down per index, wrapping within width - 256. With width
  // 1280, index 200 gives x = 1400 % 1024 = 376. The max(1, …) keeps the modulus non-zero for
  // frames 256 px wide or less.
  const int box_x = (index * 7) % std::max(1, width - 256);
  const int box_y = (index * 3) % std::max(1, height - 256);
  // Both loops stop at the frame's edges, so a box near the border is clipped.
  for (int row = box_y; row < box_y + 256 && row < height; ++row) {
    for (int column = box_x; column < box_x + 256 && column < width; ++column) {
      frame->yPlane()[static_cast<std::size_t>(row) * frame->yStride() + column] = 40;
    }
  }
  // Drawn after the box, so the box never covers it: the top-left 64 x 64 block gets luma 16 + 8 *
  // (index % 26), from 16 to 216. For index 27 that is 24.
  for (int row = 0; row < 64; ++row) {
    for (int column = 0; column < 64; ++column) {
      frame->yPlane()[static_cast<std::size_t>(row) * frame->yStride() + column] =
          static_cast<std::uint8_t>(16 + 8 * (index % 26));
    }
  }
  return frame;
}

// User plus system time of the whole process, so the encoder and decoder threads of both sides are
// counted too.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A connected pair that has started streaming, or nothing.
std::unique_ptr<MediaPair> connectedPair(int width, int height, std::int64_t bitrate_bps) {
  auto pair = std::make_unique<MediaPair>();
  // Returns null if the pair cannot be created or connected, and callers then skip the benchmark.
  if (!pair->create() || !pair->connect()) return nullptr;
  pair->host.session->setEncodingParameters(kv::peer::EncodingParameters{60, bitrate_bps, 500'000, 1, true});
  // The middle bound is capped at 25 Mbit/s; with 8 Mbit/s all bounds except the lower 500 kbit/s
  // stay at 8 Mbit/s.
  pair->host.session->setBitrateBounds(500'000, std::min<std::int64_t>(bitrate_bps, 25'000'000), bitrate_bps);
  auto frames = pair->collectFrames();
  // Waiting for three decoded frames shows the stream works end to end before anything is
  // measured.
  if (!pair->pushUntil([&] { return frames->count() >= 3; }, width, height)) return nullptr;
  return pair;
}

void BM_PushFrame(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  auto pair = connectedPair(width, height, 8'000'000);
  if (!pair) {
    state.SkipWithError("no media connection");
    return;
  }
  std::vector<kv::platform::PixelBufferRef> frames;
  // The 26 frames are built before the loop, so the timed loop holds only the pushFrame call.
  for (int i = 0; i < 26; ++i) frames.push_back(boxFrame(width, height, i));
  std::int64_t timestamp = 0;
  int index = 0;
  for (auto _ : state) {
    pair->host.session->pushFrame(frames[index++ % frames.size()], timestamp);
    // Integer division gives 16,666,666 ns per frame, so 60 pushes come out 40 ns short of a
    // second.
    timestamp += 1'000'000'000 / 60;
  }
  pair->close();
}
BENCHMARK(BM_PushFrame)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

class LatencyRenderer final : public kv::peer::VideoRenderer {
 public:
  // Only the last push for each code value is kept; a frame decoded more than 26 pushes late is
  // measured against a newer push.
  void pushed(int index) {
    std::lock_guard guard(mutex_);
    pushed_at_[index % 26] = std::chrono::steady_clock::now();
  }
  void renderFrame(const kv::peer::DecodedFrame& frame) override {
    const auto now = std::chrono::steady_clock::now();
    // The centre of the 64 x 64 code block, away from its edges where coding blurs the luma.
    const int luma = kv::peer::media_testing::lumaAt(*frame.buffer, 32, 32);
    // Rounds to the nearest code step and undoes boxFrame's 16 + 8k: a decoded luma of 43 gives
    // (43 - 12) / 8 = 3, the frame whose exact luma was 40.
    const int index = std::clamp((luma - 16 + 4) / 8, 0, 25);
    std::lock_guard guard(mutex_);
    const auto it = pushed_at_.find(index);
    if (it == pushed_at_.end()) return;
    latencies_ms_.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
    // Erasing the entry means a frame decoded twice, or a later frame with the same code before
    // its next push, adds no second latency.
    pushed_at_.erase(it);
  }
  std::vector<double> latencies() {
    std::lock_guard guard(mutex_);
    return latencies_ms_;
  }

 private:
  // Guards both containers, since renderFrame runs on the decoding side while pushed and latencies
  // run on the benchmark thread.
  std::mutex mutex_;
  std::map<int, std::chrono::steady_clock::time_point> pushed_at_;
  std::vector<double> latencies_ms_;
};

void BM_StreamLatency(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const std::int64_t bitrate = state.range(2);
  for (auto _ : state) {
    auto pair = connectedPair(width, height, bitrate);
    if (!pair) {
      state.SkipWithError("no media connection");
      return;
    }
    auto renderer = std::make_shared<LatencyRenderer>();
    pair->viewer.remote_track->addRenderer(renderer);
    std::vector<kv::platform::PixelBufferRef> frames;
    // 104 frames is a multiple of 26, so frame i % 104 always carries the code i % 26 that
    // pushed(i) records.
    for (int i = 0; i < 26 * 4; ++i) frames.push_back(boxFrame(width, height, i));

    const double cpu_start = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const int total = 600;  // 10 s at 60 fps
    for (int i = 0; i < total; ++i) {
      // Deadlines come from `start`, so a late push does not delay the next one. The media
      // timestamp is the due time, not the time of the push.
      const auto due = start + std::chrono::microseconds(16'667LL * i);
      std::this_thread::sleep_until(due);
      renderer->pushed(i);
      pair->host.session->pushFrame(frames[i % frames.size()],
                                    std::chrono::duration_cast<std::chrono::nanoseconds>(due - start).count());
      // Runs the work posted to the loop between pushes, so the pair's loop-side tasks keep up
      // with the stream.
      pair->loop.runPending();
    }
    // Gives the last frames 200 ms to arrive; the wall time, and so the CPU percent and bitrate,
    // include this tail.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpu_start;

    std::optional<std::map<std::string, double>> host_summary;
    std::optional<std::map<std::string, double>> viewer_summary;
    pair->host.session->readStatistics([&](kv::peer::StatisticsReport r) {
      // The report is copied into the posted task; the summaries are written on the loop, which
      // runUntil runs for up to 5 s.
      pair->loop.post([&, r] { host_summary = kv::peer::summarizeStatistics(r); });
    });
    pair->viewer.session->readStatistics([&](kv::peer::StatisticsReport r) {
      pair->loop.post([&, r] { viewer_summary = kv::peer::summarizeStatistics(r); });
    });
    kv::peer::media_testing::runUntil(pair->loop, [&] { return host_summary && viewer_summary; }, 5);

    auto latencies = renderer->latencies();
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
      double sum = 0;
      for (const double l : latencies) sum += l;
      state.counters["e2e_mean_ms"] = sum / static_cast<double>(latencies.size());
      state.counters["e2e_p50_ms"] = latencies[latencies.size() / 2];
      // size * 99 / 100 is always below size for a non-empty list; for 600 latencies it picks
      // index 594.
      state.counters["e2e_p99_ms"] = latencies[latencies.size() * 99 / 100];
      state.counters["e2e_max_ms"] = latencies.back();
      state.counters["frames_measured"] = static_cast<double>(latencies.size());
    }
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
    // Both means divide a total by the frame count, so they are set only when that count is known
    // and above zero.
    if (host_summary && host_summary->count("outbound_frames") && host_summary->at("outbound_frames") > 0) {
      state.counters["enc_mean_ms"] =
          1000.0 * host_summary->at("outbound_encode_seconds") / host_summary->at("outbound_frames");
      state.counters["sent_mbit_s"] = host_summary->at("outbound_bytes") * 8 / 1e6 / wall;
    }
    if (viewer_summary && viewer_summary->count("inbound_frames") && viewer_summary->at("inbound_frames") > 0) {
      state.counters["dec_mean_ms"] =
          1000.0 * viewer_summary->at("inbound_decode_seconds") / viewer_summary->at("inbound_frames");
    }
    pair->close();
  }
}
BENCHMARK(BM_StreamLatency)
    ->Args({1280, 720, 8'000'000})
    ->Args({1920, 1080, 15'000'000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
