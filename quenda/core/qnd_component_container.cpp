/*
 * Holds the process-wide set of library classes and builds each app's protocol registry from them.
 * populate copies the registrants at construction and notes the eager protocols. Lookups run
 * creation blocks under a recursive mutex and cache what the block marks cacheable.
 * instantiateEagerComponents acts only on its first call, and removeAllCachedInstances notifies
 * lifecycle maintainers outside the lock.
 */
#include "quenda/core/qnd_component_container.h"

#include "quenda/core/qnd_app.h"
#include "quenda/core/qnd_logger.h"

namespace kv::quenda {
namespace {

struct Registrants {
  std::mutex mutex;
  std::map<std::string, QNDLibraryClass> classes;
};

Registrants& registrantSet() {
  static auto* set = new Registrants;  // lives for the process
  return *set;
}

}  // namespace

void QNDComponentContainer::registerAsComponentRegistrant(const QNDLibraryClass& library_class) {
  auto& set = registrantSet();
  std::lock_guard lock(set.mutex);
  // emplace keeps the first class registered under a class name; a later class with the same name
  // is ignored.
  set.classes.emplace(library_class.class_name, library_class);
}

std::vector<QNDLibraryClass> QNDComponentContainer::registrants() {
  auto& set = registrantSet();
  std::lock_guard lock(set.mutex);
  std::vector<QNDLibraryClass> out;
  for (const auto& [name, library_class] : set.classes) out.push_back(library_class);
  return out;
}

void QNDComponentContainer::removeAllRegistrantsForTesting() {
  auto& set = registrantSet();
  std::lock_guard lock(set.mutex);
  set.classes.clear();
}

QNDComponentContainer::QNDComponentContainer(std::weak_ptr<QNDApp> app) : app_(std::move(app)) { populate(); }

void QNDComponentContainer::populate() {
  auto app = app_.lock();
  std::vector<QNDLibraryClass> classes = registrants();
  // For an app with this exact name and sender ID, the class named QNDAppGuardComponent is left
  // out of this container only.
  if (app && app->name() == "SpatialQNDApp" && app->options().VCMSenderID() == std::optional<std::string>("731542096814")) {
    std::erase_if(classes, [](const QNDLibraryClass& c) { return c.class_name == "QNDAppGuardComponent"; });
  }
  const bool is_default = app && app->isDefaultApp();
  std::lock_guard lock(mutex_);
  eager_protocols_.emplace();
  for (const auto& library_class : classes) {
    if (!library_class.components_to_register) continue;
    for (QNDComponent& component : library_class.components_to_register()) {
      // The first component for a protocol name wins, in the class-name order of the registrant
      // map; later ones are logged and skipped.
      if (components_.count(component.protocol_name)) {
        QNDLogError("[QuendaCore]", "I-COR000029",
                    "Attempted to register protocol {}, but it already has an implementation.",
                    component.protocol_name);
        continue;
      }
      const auto timing = component.instantiation_timing;
      const std::string name = component.protocol_name;
      components_.emplace(name, std::move(component));
      if (timing == QNDInstantiationTiming::alwaysEager ||
          (timing == QNDInstantiationTiming::eagerInDefaultApp && is_default)) {
        eager_protocols_->push_back(name);
      }
    }
  }
}

QNDComponentInstance QNDComponentContainer::instanceForProtocolName(const std::string& protocol_name,
                                                                    std::type_index type) {
  // The mutex is recursive, so a creation block that calls back into this method on the same
  // thread does not deadlock, while other threads wait.
  std::lock_guard lock(mutex_);
  QNDComponentInstance instance;
  if (auto cached = cached_instances_.find(protocol_name); cached != cached_instances_.end()) {
    instance = cached->second;
  } else {
    auto found = components_.find(protocol_name);
    if (found == components_.end() || !found->second.creation_block) return {};
    // A copy: the block may register nothing new, but a nested lookup must not see it moved.
    QNDComponent::CreationBlock block = found->second.creation_block;
    bool cacheable = false;
    instance = block(*this, cacheable);
    // A block that made nothing is not cached, so the next lookup runs it again.
    if (!instance.object) return {};
    if (cacheable) cached_instances_[protocol_name] = instance;
  }
  // An instance of another type would be read as the wrong type: never hand it out.
  if (instance.type != type) {
    QNDLogError("[QuendaCore]", "I-COR000030",
                "An instance conforming to {} was requested, but the instance provided does not conform to the "
                "protocol",
                protocol_name);
    return {};
  }
  return instance;
}

void QNDComponentContainer::instantiateEagerComponents() {
  std::lock_guard lock(mutex_);
  if (!eager_protocols_) return;
  const std::vector<std::string> eager = *eager_protocols_;
  // Each lookup passes the component's own type, so the type check passes; only cacheable
  // instances outlive this loop.
  for (const auto& name : eager) {
    auto found = components_.find(name);
    if (found == components_.end()) continue;
    (void)instanceForProtocolName(name, found->second.type);
  }
  // Resetting makes later calls return at once, so eager components are made at most once per
  // container.
  eager_protocols_.reset();
}

void QNDComponentContainer::removeAllCachedInstances() {
  std::map<std::string, QNDComponentInstance> cached;
  {
    std::lock_guard lock(mutex_);
    // Swapping under the lock and notifying after it lets maintainers call back into the
    // container; if the app is already gone, the instances are dropped without notice.
    cached.swap(cached_instances_);
  }
  if (auto app = app_.lock()) {
    for (auto& [name, instance] : cached)
      if (instance.lifecycle) instance.lifecycle->appWillBeDeleted(*app);
  }
}

void QNDComponentContainer::removeAllComponents() {
  std::lock_guard lock(mutex_);
  components_.clear();
}

}  // namespace kv::quenda
