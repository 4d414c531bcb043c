#include "quenda/core/qnd_app.h"
#include "quenda/core/qnd_installations.h"

namespace kv::quenda::detail {

// The libraries of this module; other modules register theirs from their own start-up code.
void registerBuiltInLibraries() { QNDInstallations::registerLibrary(); }

}  // namespace kv::quenda::detail
