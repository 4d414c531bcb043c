#pragma once

#include <string_view>

namespace kv::signalling {

// The private-address test of route classification and the network check: IPv6 text beginning
// "fe80:", "fd" or "fc" (any case), or dotted IPv4 whose first two numbers fall in 10/8,
// 169.254/16, 172.16/12 or 192.168/16. Loopback and carrier-grade shared space are not private.
//
// The IPv4 reading is deliberately loose, because the peer on the other end reads it the same
// way: empty pieces are skipped, pieces that are not whole decimal numbers (an optional sign
// allowed) are dropped, and only the first two of the remaining four numbers are examined.
bool isPrivateNetworkAddress(std::string_view address);

}  // namespace kv::signalling
