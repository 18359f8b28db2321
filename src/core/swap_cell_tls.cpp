// The thread-local that holds this thread's node of debt slots, read on every borrow
// through this call only (the build file says why).
#include "core/swap_cell.hpp"

namespace quenlor::swap_cell_detail {

namespace {
constinit thread_local DebtNode* t_node = nullptr;
}  // namespace

[[gnu::noipa]] DebtNode*& thread_node_slot() noexcept { return t_node; }

}  // namespace quenlor::swap_cell_detail
