#pragma once

// The fixed explanatory texts of the network panel: which networks usually allow direct
// connections and which usually do not.

#include <string>
#include <vector>

namespace kv::signalling {

struct DirectConnectionGuide {
  struct Case {
    std::string symbol;  // name of the symbol image shown beside the case
    std::string title;   // identifies the case
    std::string detail;
    bool operator==(const Case&) const = default;
  };

  static const std::string& intro();
  static const std::vector<Case>& usually_fails();
  static const std::vector<Case>& usually_works();
  static const std::string& relay_note();
};

}  // namespace kv::signalling
