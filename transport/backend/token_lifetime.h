#pragma once

// How long a fresh ID token is trusted.

#include "core/wire_json.h"

namespace kv::backend {

// The default when the answer gives no usable lifetime: an hour less two minutes.
inline constexpr double kDefaultTokenLifetimeSeconds = 3480;

// The lifetime of a sign-in's or refresh's "expires" member: when it is a string holding a
// plain decimal number (an optional sign, digits with an optional fraction; no spaces, no
// exponent, no "inf", "nan" or hexadecimal) whose value is finite, that many seconds less 120;
// otherwise (absent, a JSON number, anything else) the default. `value` may be null.
double tokenLifetimeSeconds(const core::Json* value);

}  // namespace kv::backend
