// Whether a supervising process started the agent ("__QX_SUPERVISOR" set to a non-empty
// value); the single-instance lock is then not taken.
#pragma once

namespace qx::options {

bool IsSupervisorChild();

}  // namespace qx::options
