// Python face of the leader election: `LeaderElection`.
#include <string>

#include "py/bind/module.hpp"
#include "py/coordination/acting_pid.hpp"
#include "py/coordination/grace_epochs.hpp"
#include "py/sidecar/observe.hpp"
#include "vrel/coordination/shared_leader_election.hpp"

namespace quenlor::py {
namespace {

// A thin face over SharedLeaderElection, which is itself the Python object's value. Methods that
// act for a process first turn their optional pid into a definite one with acting_pid. Only
// creating and attaching return a PyResult; the others answer with plain values, and losing the
// role shows as False, not as an exception.
struct LeaderElectionClass {
  using Value = SharedLeaderElection;
  static constexpr const char* name = "LeaderElection";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<LeaderElectionClass>& c);
};

PyResult<SharedLeaderElection> election_new(FsPath path) {
  auto made = SharedLeaderElection::create_or_attach(path.text);
  if (!made) return os_error("opening the election", made.error());
  return std::move(*made);
}

// The error of a missing file is passed on and never answered by creating one. Being a static
// method, this wraps the election in an Instance, where election_new returns it bare.
PyResult<Instance<LeaderElectionClass>> election_open(FsPath path) {
  auto made = SharedLeaderElection::open(path.text);
  if (!made) return os_error("attaching to the election", made.error());
  return Instance<LeaderElectionClass>{std::move(*made)};
}

// Say process 200 leads with its last beat at epoch 10 and the grace is 3. Process 300 is refused
// at epoch 13 (3 behind) and gets the role at 14 (4 behind), while process 100 would take it at
// once.
bool election_try_claim(SharedLeaderElection& e, PidArg pid, GraceEpochs grace_epochs) {
  return e.try_claim(acting_pid(pid), grace_epochs);
}
// The answer has to be looked at on each beat: a lower process id can take the role between two
// beats, and False is how the former leader learns to stop acting as one.
bool election_beat(SharedLeaderElection& e, PidArg pid) { return e.beat(acting_pid(pid)); }
bool election_step_down(SharedLeaderElection& e, PidArg pid) { return e.step_down(acting_pid(pid)); }
bool election_am_i_leader(SharedLeaderElection& e, PidArg pid) { return e.is_leader(acting_pid(pid)); }
std::uint32_t election_term(SharedLeaderElection& e) { return e.term(); }
std::uint64_t election_global_epoch(SharedLeaderElection& e) { return e.epoch(); }
std::uint64_t election_tick_epoch(SharedLeaderElection& e) { return e.tick_epoch(); }

std::optional<std::uint32_t> election_leader(SharedLeaderElection& e) {
  // The leader is read once into a local. With one call for the test and another for the value, a
  // leader stepping down in between would let 0, which stands for no leader, reach Python as a
  // process id.
  const std::uint32_t leader = e.leader();
  return leader == 0 ? std::nullopt : std::optional(leader);
}

// Leader and term come from separate reads, so a handover between them can show the old leader
// beside the new term; this text is for display.
std::string election_repr(SharedLeaderElection& e) {
  const std::uint32_t leader = e.leader();
  if (leader == 0) return "<quenlor.LeaderElection no leader>";
  return "<quenlor.LeaderElection leader=" + std::to_string(leader) + " term=" + std::to_string(e.term()) + ">";
}

void LeaderElectionClass::define(ClassBuilder<LeaderElectionClass>& c) {
  c.doc("LeaderElection(path)\n--\n\n"
        "Exactly one process holds the role of leader, and the role is taken back\n"
        "when its holder stops beating.\n\n"
        "A lower process id takes the role at once; a higher one only from a leader\n"
        "whose last beat lies more than the grace behind the epoch. Something has to\n"
        "tick the epoch or a dead leader's claim never ages out; the leader usually\n"
        "ticks once per scan of its own work.");
  c.constructor<&election_new>();
  c.static_method<&election_open>(
      "open(path)\n--\n\nAttach to an election that already exists; `OSError` when there is none.");
  // The order of pid and grace_epochs here has to match election_try_claim; OwnerLease.try_acquire
  // takes the two the other way round. The default grace of 3 stands only in this text.
  c.method<&election_try_claim>(
      "try_claim($self, pid=None, grace_epochs=3)\n--\n\n"
      "True when `pid` (this process by default) now holds the role and must keep\n"
      "beating; False when someone else holds it and is still alive.");
  c.method<&election_beat>(
      "beat($self, pid=None)\n--\n\n"
      "Say the leader is still alive; False means `pid` is not the leader any more.");
  c.method<&election_step_down>(
      "step_down($self, pid=None)\n--\n\n"
      "Give the role up so another process can take it without waiting out the\n"
      "grace; False when `pid` was not the leader.");
  c.method<&election_am_i_leader>(
      "am_i_leader($self, pid=None)\n--\n\n"
      "Whether `pid` holds the role right now; it only asks and never renews a claim.");
  c.getter<&election_leader>("leader", "The leader's process id, None when there is none.");
  c.getter<&election_term>("term",
                           "Steps each time the role changes hands, so a follower can tell a new\n"
                           "leader from the same one.");
  c.getter<&election_global_epoch>("global_epoch", "The epoch the grace is counted in.");
  // Ticking is a method because it changes what every process sees, while global_epoch is a getter
  // because reading it changes nothing.
  c.method<&election_tick_epoch>(
      "tick_epoch($self)\n--\n\nStep the epoch and answer the new value, not the old one.");
  add_observe(c);
  c.repr<&election_repr>();
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(LeaderElection, quenlor::py::LeaderElectionClass)
