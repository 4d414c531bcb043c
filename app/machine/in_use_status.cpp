#include "app/machine/in_use_status.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "app/machine/in_use_status_texts.h"
#include "app/machine/local_input_blocker.h"

namespace kv::machine {

namespace {

std::string formatted(const char* format, auto... values) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, values...);
  return buffer;
}

// The text with its first character upper-cased, the rest as it is.
std::string capitalisedFirst(const std::string& text) {
  const QString string = QString::fromStdString(text);
  if (string.isEmpty()) return text;
  const char32_t first = string.at(0).isHighSurrogate() && string.size() > 1
                             ? QChar::surrogateToUcs4(string.at(0), string.at(1))
                             : string.at(0).unicode();
  const qsizetype first_length = QChar::requiresSurrogates(first) ? 2 : 1;
  const char32_t upper = QChar::toUpper(first);
  return (QString::fromUcs4(&upper, 1) + string.mid(first_length)).toStdString();
}

}  // namespace

std::string InUseStatus::statsLine() const {
  std::vector<std::string> parts;
  if (!route->empty()) parts.push_back(capitalisedFirst(route));
  if (mbps > 0) parts.push_back(formatted("%.1f Mbps", mbps.get()));
  if (fps > 0) parts.push_back(formatted("%ld fps", std::lround(fps.get())));
  if (width > 0) parts.push_back(formatted("%d", width.get()) + std::string(in_use_texts::kTimes) + formatted("%d", height.get()));
  if (round_trip_ms->has_value()) parts.push_back(formatted("%d ms", **round_trip_ms));
  std::string line;
  for (const auto& part : parts) {
    if (!line.empty()) line += in_use_texts::kStatsSeparator;
    line += part;
  }
  return line;
}

platform::Subscription InUseStatus::subscribe(std::function<void()> on_change) {
  const int token = observers_->next++;
  observers_->entries.emplace(token, std::make_shared<std::function<void()>>(std::move(on_change)));
  return platform::Subscription([weak = std::weak_ptr<Observers>(observers_), token] {
    if (auto observers = weak.lock()) observers->entries.erase(token);
  });
}

void InUseStatus::changed() {
  // A snapshot, so observers may subscribe or unsubscribe while being told.
  std::vector<std::pair<int, std::weak_ptr<std::function<void()>>>> snapshot;
  for (const auto& [token, observer] : observers_->entries) snapshot.emplace_back(token, observer);
  auto keep = observers_;
  for (const auto& [token, weak] : snapshot) {
    if (!keep->entries.count(token)) continue;
    if (auto observer = weak.lock()) (*observer)();
  }
}

double escapeHoldProgress(std::optional<Date> down_at, Date now) {
  if (!down_at) return 0;
  const double held = now.since_reference - down_at->since_reference;
  if (!std::isfinite(held) || held <= 0) return 0;
  return std::min(held / LocalInputBlocker::kEscapeHoldSeconds, 1.0);
}

}  // namespace kv::machine
