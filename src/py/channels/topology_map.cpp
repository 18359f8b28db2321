// Python face of the topology map: `TopologyMap`.
#include <limits>
#include <string>
#include <tuple>

#include "py/bind/module.hpp"
#include "py/bind/produced_run.hpp"
#include "py/sidecar/observe.hpp"
#include "vrel/channels/shared_topology_map.hpp"

namespace quenlor::py {
namespace {

using HeldParticipants = Counted<std::uint64_t, SharedTopologyMap::kParticipants>;

// define() is only declared here because it and the functions need each other: topology_open and
// topology_reset return an instance of this class, and define() binds them by name. Its body
// therefore comes last.
struct TopologyMapClass {
  using Value = SharedTopologyMap;
  static constexpr const char* name = "TopologyMap";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<TopologyMapClass>& c);
};

// Kept as 64 bits wide so that it compares with a 64-bit participant count without any narrowing.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The constructor and the reset refuse a count alike: 0 here, a larger one than
// a file can hold in participant_count.
constexpr char kNoParticipant[] = "a topology has at least one participant";
using Participants = AtLeastOne<kNoParticipant, SharedTopologyMap::kParticipants>;
using FanOut = Counted<std::uint32_t, SharedTopologyMap::kFanOutThreshold>;
using FanIn = Counted<std::uint32_t, SharedTopologyMap::kFanInThreshold>;

// A threshold given, or the default for None.
template <class Threshold>
std::uint32_t threshold(std::optional<Threshold> given) {
  // A template because FanOut and FanIn are different types, each carrying its own argument name.
  // Both fall back to the same default.
  return given ? given->value : SharedTopologyMap::kDefaultThreshold;
}

// The participant count of a constructor or reset, or the failure to raise.
PyResult<std::uint32_t> participant_count(std::uint64_t participants) {
  using T = SharedTopologyMap;
  // This has to come before the narrowing at the end: 4294967297 cast to 32 bits would be 1, and a
  // tiny map would be made without complaint.
  if (participants > kU32Max) {
    return count_refused("assertion failed: a participant count fits 32 bits", T::kParticipants, participants);
  }
  // An empty length means the file would be too big. The counts take 8 bytes for each pair, so
  // 3000000 participants need 72000000000000 bytes for them alone, above the 70368744177664 bytes
  // in 64 TiB, although the number itself fits 32 bits easily.
  if (!T::file_length(participants)) {
    return count_refused("a topology of " + std::to_string(participants) +
                             " participants would need a file of more than 64 TiB",
                         T::kParticipants, participants);
  }
  // Nothing is lost here, since the first check has bounded the value.
  return static_cast<std::uint32_t>(participants);
}

// Makes the map or joins the one already at the path. The count is checked first, so a refused one
// never gets as far as the file.
PyResult<SharedTopologyMap> topology_new(FsPath path, Participants participants,
                                         std::optional<FanOut> fan_out_threshold,
                                         std::optional<FanIn> fan_in_threshold) {
  auto n = participant_count(participants);
  if (!n) return std::unexpected(n.error());
  auto made = SharedTopologyMap::create_or_attach(path, *n,
                                                  threshold(fan_out_threshold),
                                                  threshold(fan_in_threshold));
  if (!made) return os_error("opening the topology", made.error());
  // The map is moved out of the result that held it. The constructor hands back the bare value,
  // while open and reset, being static methods, wrap theirs in an Instance.
  return std::move(*made);
}

// Takes no thresholds, because the map it joins already has them. The count is passed on as given,
// and whatever open() refuses is raised through os_error.
PyResult<Instance<TopologyMapClass>> topology_open(FsPath path, HeldParticipants participants) {
  auto made = SharedTopologyMap::open(path, participants);
  if (!made) return os_error("attaching to the topology", made.error());
  return Instance<TopologyMapClass>{std::move(*made)};
}

PyResult<Instance<TopologyMapClass>> topology_reset(FsPath path, Participants participants,
                                                    std::optional<FanOut> fan_out_threshold,
                                                    std::optional<FanIn> fan_in_threshold) {
  // Checked before anything is emptied, so a count that is refused leaves the existing map and its
  // counts as they were.
  auto n = participant_count(participants);
  if (!n) return std::unexpected(n.error());
  auto made = SharedTopologyMap::reset(path, *n,
                                       threshold(fan_out_threshold),
                                       threshold(fan_in_threshold));
  // Failures are worded by what was attempted, so the same underlying error can be told apart from
  // one met while opening or attaching.
  if (!made) return os_error("resetting the topology", made.error());
  return Instance<TopologyMapClass>{std::move(*made)};
}

PyResult<std::uint64_t> topology_record_send(SharedTopologyMap& m, std::uint32_t sender, std::uint32_t receiver) {
  // The number answered is for this one direction, sender to receiver, and not a total over the
  // sender. A refused pair surfaces as an error rather than as a count.
  auto count = m.record_send(sender, receiver);
  if (!count) return os_error("recording a send", count.error());
  return *count;
}

// Each pair goes through the same record_send as the single call, so both refuse the same pairs.
// The gain is that Python is crossed once for the whole sequence.
PyResult<std::uint64_t> topology_record_many(SharedTopologyMap& m, Seq<std::pair<std::uint32_t, std::uint32_t>> sends) {
  const std::size_t n = sends.items.size();
  PacedRun run("record_many", n);
  for (const auto& [sender, receiver] : sends.items) {
    // Asked before the send is recorded, so a stop falls between two pairs and what was recorded
    // before it stays in the shared counts.
    if (run.stop_now()) [[unlikely]] return run.stopped();
    // Nothing is rolled back. If the third of five pairs is refused, the first two stay counted
    // and the last two are never tried.
    if (auto count = m.record_send(sender, receiver); !count) return os_error("recording a send", count.error());
  }
  // The first n is the answer for Python and the second is how many items were done. They agree
  // because every way of falling short has already returned.
  return run.ended(n, n, sends);
}

std::uint64_t topology_fan_out(SharedTopologyMap& m, std::uint32_t sender) { return m.fan_out(sender); }
std::uint64_t topology_fan_in(SharedTopologyMap& m, std::uint32_t receiver) { return m.fan_in(receiver); }
// The pair is repacked as a tuple, with the participant first and its fan-out second.
// topology_busiest_receiver does the same for fan-in.
std::tuple<std::uint32_t, std::uint64_t> topology_busiest_sender(SharedTopologyMap& m) {
  auto [p, fan] = m.busiest_sender();
  return {p, fan};
}
std::tuple<std::uint32_t, std::uint64_t> topology_busiest_receiver(SharedTopologyMap& m) {
  auto [p, fan] = m.busiest_receiver();
  return {p, fan};
}
// Works the shape out from the counts at each call and writes nothing. topology_publish also
// stores it for others, and topology_published reads what was stored without looking at the
// counts.
std::string topology_recommend(SharedTopologyMap& m) { return std::string(topology_shape_name(m.recommend())); }
std::string topology_publish(SharedTopologyMap& m) {
  return std::string(topology_shape_name(m.publish_recommendation()));
}
std::string topology_published(SharedTopologyMap& m) {
  return std::string(topology_shape_name(m.published_recommendation()));
}
std::uint32_t topology_root(SharedTopologyMap& m) { return m.broadcast_root(); }
std::uint64_t topology_epoch(SharedTopologyMap& m) { return m.recommendation_epoch(); }
std::uint64_t topology_total(SharedTopologyMap& m) { return m.total_sends(); }
std::uint64_t topology_participants(SharedTopologyMap& m) { return m.participants(); }
// Python swallows an exception when __exit__ returns something true, so false lets it carry on.
bool topology_exit(SharedTopologyMap&) { return false; }

// The shape is worked out afresh for each repr, and nothing is published. Other processes may be
// recording meanwhile, so the sends shown and the shape can come from slightly different moments.
std::string topology_repr(SharedTopologyMap& m) {
  return "<quenlor.TopologyMap " + std::to_string(m.participants()) + " participants, " +
         std::to_string(m.total_sends()) + " sends, looks " + std::string(topology_shape_name(m.recommend())) + ">";
}

void TopologyMapClass::define(ClassBuilder<TopologyMapClass>& c) {
  // The cost grows with the square: 1000 participants take 8000000 bytes of counts, and 2000 take
  // 32000000.
  c.doc("TopologyMap(path, participants, fan_out_threshold=None, fan_in_threshold=None)\n--\n\n"
        "Who sends to whom, counted, so the shape of the traffic can be read off it rather than guessed at.\n\n"
        "Sends between numbered participants are counted in the file at `path`, which every\n"
        "process shares; the map recommends point_to_point, broadcast_tree or all_to_all_mesh\n"
        "from the counts. The counts take 8 * participants**2 bytes, so keep the count small.\n"
        "A map another holder built keeps its own thresholds.");
  c.constructor<&topology_new>();
  c.static_method<&topology_open>(
      "open(path, participants)\n--\n\n"
      "Attach to a topology another holder made, with the participant count it was made with.");
  c.static_method<&topology_reset>(
      "reset(path, participants, fan_out_threshold=None, fan_in_threshold=None)\n--\n\n"
      "Empty the counts and remake the map at this size, throwing away what every other holder has "
      "recorded.\n\n"
      "A map of the same size is emptied where it stands, so other holders read the fresh map; a map of "
      "another size is replaced by a new file and the old holders keep the old one. Ctrl-C stops a long "
      "emptying part way: the map stays whole, the counts before the stop emptied and the later ones kept.");
  c.method<&topology_record_send>(
      "record_send($self, sender, receiver)\n--\n\nRecord one send, answering how many have gone that way.");
  // Bound as a producing run and not as a plain method, to go with the PacedRun inside the
  // function. A run that can be stopped part way belongs here.
  c.producing_run<&topology_record_many>(
      "record_many($self, sends)\n--\n\nRecord a run of sends in one crossing.\n\n"
      "`sends` is a sequence of (sender, receiver) tuples; at the first pair out of range the ones "
      "before it stay recorded.");
  c.method<&topology_fan_out>("fan_out($self, sender)\n--\n\nHow many different places this one sends to.");
  c.method<&topology_fan_in>("fan_in($self, receiver)\n--\n\nHow many different places send to this one.");
  // Read as an attribute although the answer is computed by the map at each read, so two reads in
  // a row can differ while others are sending.
  c.getter<&topology_busiest_sender>(
      "busiest_sender", "The participant sending to the most places, and how many places that is.");
  c.getter<&topology_busiest_receiver>(
      "busiest_receiver", "The participant reached from the most places, and how many places that is.");
  c.method<&topology_recommend>(
      "recommend($self)\n--\n\n"
      "Reading this does not publish it. The shape the counts suggest: point_to_point, broadcast_tree or "
      "all_to_all_mesh.");
  // A method and not a getter, because it changes the shared map. Reading an attribute in this
  // class never publishes.
  c.method<&topology_publish>(
      "publish_recommendation($self)\n--\n\n"
      "Work the shape out and write it down, so every process reads the same one. Answers what was published.");
  c.method<&topology_published>(
      "published_recommendation($self)\n--\n\n"
      "The shape last published, which may not be what the counts suggest now.");
  c.getter<&topology_root>("broadcast_root", "The participant at the center when the shape is one to many.");
  c.getter<&topology_epoch>(
      "recommendation_epoch",
      "Steps each time a recommendation is published, so a reader can tell a new one from the one it already "
      "acted on.");
  c.getter<&topology_total>("total_sends", "Every send recorded so far.");
  c.getter<&topology_participants>("participants", "How many participants the map counts.");
  add_observe(c);
  // Supplies __enter__, and the __exit__ bound next completes the pair that a with statement
  // needs. Neither may be removed alone.
  c.enter();
  c.method<&topology_exit>(
      "__exit__($self, *_args)\n--\n\n"
      "Close nothing and let an exception through: everything recorded stays counted for whoever "
      "attaches next, and `reset` is what clears the counts.");
  c.repr<&topology_repr>();
}

}  // namespace
}  // namespace quenlor::py

// Uses the full name because it stands outside the namespaces. Registering the class here makes
// the whole of define() reachable from Python.
QUENLOR_CLASS(TopologyMap, quenlor::py::TopologyMapClass)
