#pragma once

#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <type_traits>

namespace kv::quenda {

class QNDApp;
class QNDComponentContainer;

// A protocol a component provides is a C++ type that names itself:
//   struct QNDInstallationsInstanceProvider { static constexpr const char* kQNDProtocolName = "…"; … };
template <typename Protocol>
concept QNDProtocol = requires {
  { Protocol::kQNDProtocolName } -> std::convertible_to<const char*>;
};

// Instances that want to hear that their app is being deleted.
class QNDComponentLifecycleMaintainer {
 public:
  virtual ~QNDComponentLifecycleMaintainer() = default;
  virtual void appWillBeDeleted(QNDApp& app) = 0;
};

enum class QNDInstantiationTiming : long {
  lazy = 0,
  alwaysEager = 1,
  eagerInDefaultApp = 2,
};

// An instance as the container keeps it: the object with the type it was made as.
struct QNDComponentInstance {
  std::shared_ptr<void> object;
  std::type_index type = typeid(void);
  QNDComponentLifecycleMaintainer* lifecycle = nullptr;
};

// One component of a library: the protocol it provides, when it is made, and how. The creation
// block gets the container (lookups of other protocols may be made from inside it) and a
// cacheable flag, false on entry: set it to keep the instance for later lookups.
struct QNDComponent {
  using CreationBlock = std::function<QNDComponentInstance(QNDComponentContainer&, bool& is_cacheable)>;

  std::string protocol_name;
  std::type_index type = typeid(void);
  QNDInstantiationTiming instantiation_timing = QNDInstantiationTiming::lazy;
  CreationBlock creation_block;

  template <QNDProtocol Protocol>
  static QNDComponent componentWithProtocol(
      QNDInstantiationTiming timing,
      std::function<std::shared_ptr<Protocol>(QNDComponentContainer&, bool& is_cacheable)> block) {
    return componentWithProtocolName<Protocol>(Protocol::kQNDProtocolName, timing, std::move(block));
  }
  template <QNDProtocol Protocol>
  static QNDComponent componentWithProtocol(
      std::function<std::shared_ptr<Protocol>(QNDComponentContainer&, bool& is_cacheable)> block) {
    return componentWithProtocol<Protocol>(QNDInstantiationTiming::lazy, std::move(block));
  }

  // The same under an explicit protocol name (two types may claim one name; lookups by the other
  // type then find nothing).
  template <typename Protocol>
  static QNDComponent componentWithProtocolName(
      std::string name, QNDInstantiationTiming timing,
      std::function<std::shared_ptr<Protocol>(QNDComponentContainer&, bool& is_cacheable)> block) {
    QNDComponent component;
    component.protocol_name = std::move(name);
    component.type = typeid(Protocol);
    component.instantiation_timing = timing;
    component.creation_block = [block = std::move(block)](QNDComponentContainer& container, bool& cacheable) {
      std::shared_ptr<Protocol> made = block ? block(container, cacheable) : nullptr;
      QNDComponentInstance instance;
      instance.type = typeid(Protocol);
      if constexpr (std::is_polymorphic_v<Protocol>) {
        instance.lifecycle = dynamic_cast<QNDComponentLifecycleMaintainer*>(made.get());
      }
      instance.object = std::move(made);
      return instance;
    };
    return component;
  }
};

}  // namespace kv::quenda
