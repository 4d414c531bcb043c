#include "app/machine/fake_capture_source.h"

#include <utility>

namespace kv::machine {

void FakeCaptureStream::start(std::function<void(std::optional<CapturePlatformError>)> completion) {
  ++start_calls;
  if (!start_error) running = true;
  if (hold_starts) {
    held_start_ = std::move(completion);
    return;
  }
  loop_.post([completion = std::move(completion), error = start_error] { completion(error); });
}

void FakeCaptureStream::stop(std::function<void(std::optional<CapturePlatformError>)> completion) {
  ++stop_calls;
  running = false;
  if (hold_stops) {
    held_stops_.push_back(std::move(completion));
    return;
  }
  loop_.post([completion = std::move(completion)] { completion(std::nullopt); });
}

void FakeCaptureStream::releaseHeldStops() {
  auto held = std::exchange(held_stops_, {});
  for (auto& completion : held) completion(std::nullopt);
}

void FakeCaptureStream::releaseHeldStart() {
  if (auto completion = std::exchange(held_start_, nullptr)) completion(start_error);
}

void FakeCaptureStream::emit(CaptureSample sample) {
  if (auto output = output_.lock()) output->streamDidOutputSample(*this, std::move(sample));
}

void FakeCaptureStream::emitFrame(platform::PixelBufferRef frame, double presentation_seconds) {
  CaptureSample sample;
  sample.status = FrameStatus::complete;
  sample.image = std::move(frame);
  sample.presentation_seconds = presentation_seconds;
  emit(std::move(sample));
}

void FakeCaptureStream::reportStopped(const std::string& reason) {
  if (auto output = output_.lock()) output->streamDidStop(shared_from_this(), reason);
}

void FakeCaptureSource::fetchShareableContent(std::function<void(CaptureResult<ShareableContent>)> completion) {
  const int index = fetch_count++;
  if (fetch_error) {
    loop_.post([completion = std::move(completion), error = *fetch_error] { completion(error); });
    return;
  }
  ShareableContent result = content_for_fetch ? content_for_fetch(index) : content;
  for (auto& display : result.displays) {
    if (auto it = mode_sizes.find(display.display_id); it != mode_sizes.end()) display.pixel_size = it->second;
  }
  loop_.post([completion = std::move(completion), result = std::move(result)] { completion(result); });
}

core::DesktopRect FakeCaptureSource::displayBounds(std::uint32_t display_id) {
  auto it = bounds.find(display_id);
  return it == bounds.end() ? core::DesktopRect{} : it->second;
}

std::optional<core::IntSize> FakeCaptureSource::currentModePixelSize(std::uint32_t display_id) {
  ++mode_size_reads;
  auto it = mode_sizes.find(display_id);
  if (it == mode_sizes.end()) return std::nullopt;
  return it->second;
}

CaptureResult<std::shared_ptr<CaptureStream>> FakeCaptureSource::createStream(const ContentFilter& filter,
                                                                              const StreamConfiguration& configuration,
                                                                              std::weak_ptr<CaptureStreamOutput> output) {
  if (create_error) return *create_error;
  auto stream = std::make_shared<FakeCaptureStream>(loop_, filter, configuration, std::move(output));
  stream->hold_stops = hold_stops;
  stream->hold_starts = hold_starts;
  stream->start_error = start_error;
  streams.push_back(stream);
  return std::shared_ptr<CaptureStream>(stream);
}

}  // namespace kv::machine
