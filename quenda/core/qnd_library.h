#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quenda/core/qnd_component.h"
#include "quenda/core/qnd_error.h"

namespace kv::quenda {

class QNDOptions;

// What the stack knows of a library class: its name and the class methods it answers. A class
// that lists components is a library (it takes part in every app's component container).
struct QNDLibraryClass {
  std::string class_name;
  // The components of the library; absent for classes that are not libraries.
  std::function<std::vector<QNDComponent>()> components_to_register;
  // The library's own version, when it reports one.
  std::function<std::optional<std::string>()> sdk_version;
  // Checks an app's options before the app is made; an error stops configuring with it.
  std::function<std::optional<QNDError>(const std::string& app_name, const QNDOptions& options)> validate_options;
  // Other class methods it answers, by name.
  std::set<std::string> responds_to;
};

// The classes present in the process, by name (what a class lookup by name finds). Libraries
// announce themselves before the first configure; a class not announced does not exist.
class QNDClassRegistry {
 public:
  static void announce(QNDLibraryClass library_class);
  static std::optional<QNDLibraryClass> lookup(const std::string& class_name);
  static bool exists(const std::string& class_name) { return lookup(class_name).has_value(); }
  // Only for tests.
  static void removeAllForTesting();
};

}  // namespace kv::quenda
