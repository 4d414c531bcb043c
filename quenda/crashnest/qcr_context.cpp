#include "quenda/crashnest/qcr_context.h"

namespace kv::quenda {

QCRContext qcrContext;

}  // namespace kv::quenda
