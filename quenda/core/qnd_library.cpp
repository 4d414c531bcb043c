/*
 * Keeps the process-wide table of announced classes behind one mutex, so announce, lookup and the
 * test reset can be called from any thread.
 */
#include "quenda/core/qnd_library.h"

#include <map>
#include <mutex>

namespace kv::quenda {
namespace {

struct ClassTable {
  std::mutex mutex;
  std::map<std::string, QNDLibraryClass> classes;
};

ClassTable& classTable() {
  // Allocated once and never freed, so the table outlives static destruction and calls made during
  // process exit still find it.
  static auto* table = new ClassTable;  // lives for the process
  return *table;
}

}  // namespace

void QNDClassRegistry::announce(QNDLibraryClass library_class) {
  auto& table = classTable();
  std::lock_guard lock(table.mutex);
  // The name is copied before library_class is moved into the map; announcing a name that is
  // already present replaces the earlier entry.
  const std::string name = library_class.class_name;
  table.classes[name] = std::move(library_class);
}

std::optional<QNDLibraryClass> QNDClassRegistry::lookup(const std::string& class_name) {
  auto& table = classTable();
  std::lock_guard lock(table.mutex);
  auto found = table.classes.find(class_name);
  if (found == table.classes.end()) return std::nullopt;
  return found->second;
}

void QNDClassRegistry::removeAllForTesting() {
  auto& table = classTable();
  std::lock_guard lock(table.mutex);
  table.classes.clear();
}

}  // namespace kv::quenda
