#pragma once

// User logs, custom keys and non-fatal records, written at once into the current report's
// record files so that they survive a crash without work at crash time.

#include "quenda/crashnest/qcr_user_logging_state.h"

namespace kv::quenda {

struct QCRContextInitData;

// Fills the stores' paths and limits from the init data, sets the active paths to the A files and
// zeroes the counters. Called by context set-up.
void QCRUserLoggingInit(const QCRContextInitData& init_data);

}  // namespace kv::quenda
