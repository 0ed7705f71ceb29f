// The database liveness checkpoint: the pollers record when they last heard from the server,
// and `IsAlive` tells whether that was less than 15 s ago.
#pragma once

#include "core/runtime/clock.h"

namespace qx::dbstatus {

void SetCheckPoint(runtime::Clock& clock);
// False until the first checkpoint.
bool IsAlive(runtime::Clock& clock);

}  // namespace qx::dbstatus
