#pragma once

// The body of an application/x-www-form-urlencoded request.

#include <string>
#include <utility>
#include <vector>

namespace kv::backend {

// "name=value&..." in the given order, names and values percent-encoded as URL query items,
// with "+" written as "%2B" (a form reader takes a bare "+" for a space) and a space as "%20".
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace kv::backend
