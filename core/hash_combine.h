#pragma once

// Folds one field's hash into a running hash, for values hashed over several fields.

#include <cstddef>
#include <functional>

namespace kv::core {

template <typename T>
void hashCombine(std::size_t& seed, const T& value) {
  seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace kv::core
