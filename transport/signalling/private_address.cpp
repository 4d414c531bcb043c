#include "transport/signalling/private_address.h"

#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace kv::signalling {
namespace {

// A whole decimal integer with an optional leading sign. Pieces too long for a 64-bit value
// still count as integers (only the first two numbers are ever compared, and such a number
// matches no private range), so the value saturates instead of overflowing.
std::optional<long long> decimalPiece(std::string_view piece) {
  bool negative = false;
  if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty()) return std::nullopt;
  long long value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value < 1'000'000'000'000LL) value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

}  // namespace

bool isPrivateNetworkAddress(std::string_view address) {
  std::string lower(address);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  if (lower.find(':') != std::string::npos) {
    return lower.starts_with("fe80:") || lower.starts_with("fd") || lower.starts_with("fc");
  }

  std::vector<long long> numbers;
  std::size_t start = 0;
  while (start <= lower.size()) {
    const std::size_t dot = lower.find('.', start);
    const std::size_t end = dot == std::string::npos ? lower.size() : dot;
    const std::string_view piece(lower.data() + start, end - start);
    if (!piece.empty()) {
      if (const auto n = decimalPiece(piece)) numbers.push_back(*n);
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (numbers.size() != 4) return false;
  const long long a = numbers[0];
  const long long b = numbers[1];
  if (a == 10) return true;
  if (a == 169) return b == 254;
  if (a == 172) return b >= 16 && b <= 31;
  if (a == 192) return b == 168;
  return false;
}

}  // namespace kv::signalling
