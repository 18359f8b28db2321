// The thread-local that holds this thread's record of its own claims, read on every take
// and drop through these calls only (the build file says why).
#include "vrel/base/own_claims.hpp"

namespace quenlor::detail {

namespace {
constinit thread_local OwnClaimRecord* t_own_claims = &g_no_own_claims;
}  // namespace

[[gnu::noipa]] OwnClaimRecord* own_claims_record() noexcept { return t_own_claims; }
[[gnu::noipa]] OwnClaimRecord*& own_claims_record_slot() noexcept { return t_own_claims; }

}  // namespace quenlor::detail
