#include "module/state.h"

namespace colmesh::binding {

ProcessState& process_state() noexcept {
    static ProcessState state;
    return state;
}

}  // namespace colmesh::binding
