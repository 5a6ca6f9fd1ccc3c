/*
 * Holds the one definition that process_state() refers to everywhere.
 */
#include "module/state.h"

namespace colmesh::binding {

// A member default needing run-time code fails to compile here.
constinit ProcessState process_state_record;

}  // namespace colmesh::binding
