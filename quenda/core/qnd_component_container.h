#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "quenda/core/qnd_component.h"
#include "quenda/core/qnd_library.h"

namespace kv::quenda {

// An app's registry of components by protocol: built from every registered library when the
// app is made, it creates instances on lookup (or eagerly) and keeps those marked cacheable.
// Lookups may come from any thread and may nest: a creation block may look up other protocols of
// the same container on the same thread.
class QNDComponentContainer {
 public:
  // Adds a library class to the registrants every new container is built from.
  static void registerAsComponentRegistrant(const QNDLibraryClass& library_class);
  static std::vector<QNDLibraryClass> registrants();
  // Only for tests.
  static void removeAllRegistrantsForTesting();

  explicit QNDComponentContainer(std::weak_ptr<QNDApp> app);
  QNDComponentContainer(const QNDComponentContainer&) = delete;
  QNDComponentContainer& operator=(const QNDComponentContainer&) = delete;

  // The instance for `Protocol`, or nothing when no component provides it, its creation block
  // made nothing, or it was registered as another type under the same protocol name.
  template <QNDProtocol Protocol>
  std::shared_ptr<Protocol> instanceFor() {
    QNDComponentInstance instance = instanceForProtocolName(Protocol::kQNDProtocolName, typeid(Protocol));
    return std::static_pointer_cast<Protocol>(instance.object);
  }
  QNDComponentInstance instanceForProtocolName(const std::string& protocol_name, std::type_index type);

  // Creates every eager component in registration order; results dropped.
  void instantiateEagerComponents();
  // Drops the cached instances (lifecycle maintainers hear of it first).
  void removeAllCachedInstances();
  void removeAllComponents();

  std::shared_ptr<QNDApp> app() const { return app_.lock(); }

 private:
  void populate();

  std::weak_ptr<QNDApp> app_;
  std::recursive_mutex mutex_;
  std::map<std::string, QNDComponent> components_;
  std::map<std::string, QNDComponentInstance> cached_instances_;
  std::optional<std::vector<std::string>> eager_protocols_;
};

// Typed lookup in a container.
struct QNDComponentType {
  template <QNDProtocol Protocol>
  static std::shared_ptr<Protocol> instanceForProtocol(QNDComponentContainer& container) {
    return container.instanceFor<Protocol>();
  }
};

}  // namespace kv::quenda
