// Python face of the path change estimator: `PathChanges`.
#include "py/bind/module.hpp"
#include "py/link/estimator_args.hpp"
#include "vrel/link/path_changes.hpp"

namespace quenlor::py {
namespace {

// Publishes a route movement estimator to Python. Items fed through observe update one
// PathChangesState; two getters and the repr read its running figures straight from its fields,
// and `last` asks it for the latest item. The functions here return plain values and refuse
// nothing themselves, so they hold no error path.
PathChangesState path_changes_new() { return {}; }

// The three numbers are single bytes, so the state can be given 0 to 255 for each. They share one
// type, which means that arguments swapped here or in the call below would still compile.
void path_changes_observe(PathChangesState& self, std::uint8_t ttl, std::uint8_t congestion_mark,
                          std::uint8_t hops) {
  self.observe(ttl, congestion_mark, hops);
}

double path_changes_route_movement(PathChangesState& self) { return self.route_movement; }
double path_changes_marked_share(PathChangesState& self) { return self.marked_share; }

// An empty optional is what Python sees as None. The tuple has to keep the order that the `last`
// doc gives, since the compiler cannot tell its three bytes apart.
std::optional<std::tuple<std::uint8_t, std::uint8_t, std::uint8_t>> path_changes_last(PathChangesState& self) {
  return self.last();
}

std::string path_changes_repr(PathChangesState& self) {
  return "<quenlor.PathChanges movement " + fixed_decimals(self.route_movement, 2) + ">";
}

struct PathChangesClass {
  using Value = PathChangesState;
  static constexpr const char* name = "PathChanges";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<PathChangesClass>& c) {
    c.doc("PathChanges()\n--\n\n"
          "Whether the route changed under the traffic.\n\n"
          "Every item carries how many hops it took and whether anything on the way\n"
          "marked it as congested. A change in the hop count means the route moved,\n"
          "which explains a sudden change in delay that would otherwise look like\n"
          "congestion.");
    c.constructor<&path_changes_new>();
    c.method<&path_changes_observe, Borrow::Exclusive>(
        "observe($self, ttl, congestion_mark, hops)\n--\n\n"
        "Feed one item: its remaining time to live, its congestion marking, and how many hops it took.");
    c.getter<&path_changes_route_movement>(
        "route_movement", "How much the route has been moving, between zero and one.");
    c.getter<&path_changes_marked_share>(
        "marked_share", "The share of items something on the way marked as congested, between zero and one.");
    c.getter<&path_changes_last>(
        "last", "The last item's time to live, marking and hop count, or None when nothing has been fed.");
    c.repr<&path_changes_repr>();
  }
};

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(PathChanges, quenlor::py::PathChangesClass)
