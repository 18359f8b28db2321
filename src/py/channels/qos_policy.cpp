// QosPolicy and QosSnapshot: what a stream needs, and a frozen copy of it that
// answers where the bytes should live and whose order a reader needs.
#include <atomic>
#include <string>

#include "py/bind/module.hpp"
#include "py/bind/timeouts.hpp"
#include "vrel/channels/qos_policy.hpp"

namespace quenlor::py {
namespace {

// Each setting is a word of its own, so getters, setters and snapshot() from
// any threads at once take no lock and always copy a setting whole.
class QosPolicyValue {
 public:
  // This runs before any other thread can reach the object, so the order in which store() fills
  // the words does not matter.
  explicit QosPolicyValue(const QosSettings& s) { store(s); }
  // Atomics can be neither copied nor moved, so without this the value could not leave policy_new
  // inside its result. The settings are copied across and the source keeps its own.
  QosPolicyValue(QosPolicyValue&& other) noexcept { store(other.load()); }

  // The five loads are separate. Each setting comes out whole, but a setter on another thread may
  // land between two of them, so the result can hold an older keep_last beside a newer durability.
  // Relaxed order is enough because no setting announces that another one is ready.
  QosSettings load() const noexcept {
    QosSettings s;
    s.keep_last = unpack_keep_last(keep_last_.load(std::memory_order_relaxed));
    s.max_latency_ns = max_latency_ns_.load(std::memory_order_relaxed);
    s.durability = durability_.load(std::memory_order_relaxed);
    s.reliability = reliability_.load(std::memory_order_relaxed);
    s.ordering = ordering_.load(std::memory_order_relaxed);
    return s;
  }
  // The count and the bit saying it exists go out in one store, so a reader cannot pair the bit of
  // one call with the count of another.
  void set_keep_last(std::optional<std::uint32_t> k) noexcept {
    keep_last_.store(pack_keep_last(k), std::memory_order_relaxed);
  }
  void set_max_latency_ns(std::uint64_t ns) noexcept { max_latency_ns_.store(ns, std::memory_order_relaxed); }
  void set_durability(Durability d) noexcept { durability_.store(d, std::memory_order_relaxed); }
  void set_reliability(Reliability r) noexcept { reliability_.store(r, std::memory_order_relaxed); }
  void set_ordering(Ordering o) noexcept { ordering_.store(o, std::memory_order_relaxed); }

 private:
  // Bit 32 says a count is there.
  static std::uint64_t pack_keep_last(std::optional<std::uint32_t> k) noexcept {
    // 1024 becomes 2^32 + 1024 = 4294968320, and no count becomes 0. A count of 0 would be 2^32,
    // so it stays distinct from no count at all.
    return k ? (std::uint64_t{1} << 32) | *k : 0;
  }
  static std::optional<std::uint32_t> unpack_keep_last(std::uint64_t w) noexcept {
    // Only the upper half decides whether a count is present. Testing the whole word's low bits
    // instead would confuse a count of 0 with none.
    if ((w >> 32) == 0) return std::nullopt;
    // The cast keeps the low 32 bits and so drops the flag: 4294968320 comes back as 1024.
    return static_cast<std::uint32_t>(w);
  }
  // Both constructors fill the words through the setters, which leaves pack_keep_last as the one
  // place that knows the packed form. A new setting needs a line here and one in load(), or a move
  // would lose it.
  void store(const QosSettings& s) noexcept {
    set_keep_last(s.keep_last);
    set_max_latency_ns(s.max_latency_ns);
    set_durability(s.durability);
    set_reliability(s.reliability);
    set_ordering(s.ordering);
  }

  // 0 is the packed form of no count. These initial values are overwritten by store() in both
  // constructors before anyone can read them.
  std::atomic<std::uint64_t> keep_last_{0};
  std::atomic<std::uint64_t> max_latency_ns_{0};
  std::atomic<Durability> durability_{Durability::Volatile};
  std::atomic<Reliability> reliability_{Reliability::BestEffort};
  std::atomic<Ordering> ordering_{Ordering::PerProducer};
};

// The settings' words, parsed with the refusal each parser names.
PyResult<Durability> durability_of(std::string_view word) {
  // An unknown word is an empty optional, not an exception, and becomes a ValueError built from
  // the word itself. The constructor and the property setter both come through here, so they
  // refuse alike.
  if (auto d = parse_durability(word)) return *d;
  return value_error(unknown_durability(word));
}
PyResult<Reliability> reliability_of(std::string_view word) {
  if (auto r = parse_reliability(word)) return *r;
  return value_error(unknown_reliability(word));
}
// Used by the ordering setter and by snap_ordering_change. policy_new takes no ordering and does
// not call it.
PyResult<Ordering> ordering_of(std::string_view word) {
  if (auto o = parse_ordering(word)) return *o;
  return value_error(unknown_ordering(word));
}
// Turns Python's seconds into the nanosecond count that is stored, for the constructor and the
// max_latency setter alike.
PyResult<std::uint64_t> latency_of(double seconds) {
  if (auto ns = latency_nanos(seconds)) return *ns;
  auto err = refused_seconds(kLatencyMessage, seconds);
  // Not negative, yet refused: the words alone would call it so.
  if (seconds > 0.0) err.error().with_note("a latency here is below 2^64 seconds, and infinity is past that");
  return err;
}

// Shared by both classes, which differ only in the name passed as cls. keep_last and max_latency
// are left out, giving for instance <quenlor.QosPolicy volatile best_effort
// ordering=per_producer>.
std::string settings_repr(const char* cls, const QosSettings& s) {
  return std::string("<quenlor.") + cls + " " + std::string(durability_name(s.durability)) + " " +
         std::string(reliability_name(s.reliability)) + " ordering=" + std::string(ordering_name(s.ordering)) + ">";
}

// ---- QosSnapshot ------------------------------------------------------------------------

std::optional<std::uint32_t> snap_keep_last(QosSettings& s) { return s.keep_last; }
double snap_max_latency(QosSettings& s) { return s.max_latency_seconds(); }
std::string_view snap_durability(QosSettings& s) { return durability_name(s.durability); }
std::string_view snap_reliability(QosSettings& s) { return reliability_name(s.reliability); }
std::string_view snap_ordering(QosSettings& s) { return ordering_name(s.ordering); }
std::string snap_repr(QosSettings& s) { return settings_repr("QosSnapshot", s); }

// There are three outcomes: an unknown word is a ValueError, a needed move is the name of the new
// place, and no move is None.
PyResult<std::optional<std::string_view>> snap_locale_change(QosSettings& s, std::string_view current) {
  auto locale = parse_locale(current);
  if (!locale) return value_error(unknown_locale(current));
  if (auto change = s.locale_change(*locale)) return std::optional<std::string_view>(locale_name(*change));
  // An empty optional inside a successful result, which is the None answer. It must not be
  // mistaken for the failure returned above.
  return std::optional<std::string_view>{};
}

PyResult<std::optional<std::string_view>> snap_ordering_change(QosSettings& s, std::string_view current) {
  auto ordering = ordering_of(current);
  // The error is passed on as ordering_of made it, so a bad word here reads the same as one given
  // to the ordering setter.
  if (!ordering) return std::unexpected(ordering.error());
  // With global_fifo stored, a caller at per_producer is told global_fifo, and a caller already at
  // global_fifo is told None.
  if (auto change = s.ordering_change(*ordering)) return std::optional<std::string_view>(ordering_name(*change));
  return std::optional<std::string_view>{};
}

// The value is a plain QosSettings with no atomics. That holds only while every member bound below
// is a reader, so a setter added here would need the treatment QosPolicyValue gives its words.
struct QosSnapshotClass {
  using Value = QosSettings;
  static constexpr const char* name = "QosSnapshot";
  static constexpr bool frozen = true, thread_bound = false;  // never changes once made
  static void define(ClassBuilder<QosSnapshotClass>& c) {
    c.doc(
        "Every QoS setting as it stood at one moment, made by `QosPolicy.snapshot()`.\n\n"
        "It answers two questions, and acts on neither: where the bytes should live, as the word\n"
        "`LocaleRing.migrate_to` takes, and whose order a reader needs.");
    c.getter<&snap_durability>("durability", "volatile, transient or persistent.");
    c.getter<&snap_reliability>("reliability", "best_effort or reliable.");
    c.getter<&snap_keep_last>("keep_last", "How many items to hold, or None for everything there is room for.");
    c.getter<&snap_max_latency>("max_latency", "How long an item may take, in seconds.");
    c.getter<&snap_ordering>("ordering", "per_producer or global_fifo.");
    // CPython takes the text before the "--" line as the signature that help() and inspect show.
    // It is written by hand, so it has to follow the parameters of the bound function.
    c.method<&snap_locale_change>(
        "recommends_locale_change($self, current)\n--\n\n"
        "Where the bytes should live given how long they must last, or None when that is where they "
        "already are.");
    c.method<&snap_ordering_change>(
        "recommends_ordering_change($self, current)\n--\n\n"
        "The ordering this asks for, when it is not the one already in force, and None when it is.");
    c.repr<&snap_repr>();
  }
};

// ---- QosPolicy ---------------------------------------------------------------------------

// The max_latency setter's value: a conversion failure names `seconds`.
struct LatencySeconds {
  double value = 0;
};

}  // namespace

// A specialization has to stand in the namespace of its template, so the unnamed namespace is
// closed before it and opened again after. It must also come before the max_latency property is
// bound, which is what uses it.
template <>
struct Arg<LatencySeconds> {
  static bool convert(PyObject* o, LatencySeconds& out) {
    if (Arg<double>::convert(o, out.value)) return true;
    // The conversion itself is the one for double; only the note on its failure is added.
    // policy_new takes a bare double, so its failures do not carry this name.
    add_argument_note("seconds");
    return false;
  }
};

namespace {

using KeepLast = Counted<std::uint32_t, QosSettings::kKeepLast>;

// Strips the range-checked wrapper down to the bare count. None passes through as None.
std::optional<std::uint32_t> held(std::optional<KeepLast> k) { return k.transform([](KeepLast n) { return n.value; }); }

// The arguments are checked in the order durability, reliability, max_latency, and the first bad
// one is reported. No policy exists until all have passed.
PyResult<QosPolicyValue> policy_new(std::string_view durability, std::string_view reliability,
                                    std::optional<KeepLast> keep_last, double max_latency) {
  // ordering is not among the arguments, so it keeps the default that QosSettings gives it.
  QosSettings s;
  auto d = durability_of(durability);
  if (!d) return std::unexpected(d.error());
  auto r = reliability_of(reliability);
  if (!r) return std::unexpected(r.error());
  auto ns = latency_of(max_latency);
  if (!ns) return std::unexpected(ns.error());
  s.durability = *d;
  s.reliability = *r;
  s.keep_last = held(keep_last);
  s.max_latency_ns = *ns;
  return QosPolicyValue(s);
}

// The class names the three presets in define(), and the presets return an instance of the class.
// Declaring both here breaks the circle; the bodies follow once the class is complete.
struct QosPolicyClass;
Instance<QosPolicyClass> policy_streaming();
Instance<QosPolicyClass> policy_persistent_log();
Instance<QosPolicyClass> policy_reliable_pubsub();

// load() reads all five words and one is kept. The getters below work the same way.
std::string_view policy_durability(QosPolicyValue& p) { return durability_name(p.load().durability); }
PyResult<void> policy_set_durability(QosPolicyValue& p, std::string_view word) {
  auto d = durability_of(word);
  // The store comes only after the word has parsed, so a refused assignment leaves the old setting
  // in force. The reliability, max_latency and ordering setters keep the same order.
  if (!d) return std::unexpected(d.error());
  p.set_durability(*d);
  return {};
}
std::string_view policy_reliability(QosPolicyValue& p) { return reliability_name(p.load().reliability); }
PyResult<void> policy_set_reliability(QosPolicyValue& p, std::string_view word) {
  auto r = reliability_of(word);
  if (!r) return std::unexpected(r.error());
  p.set_reliability(*r);
  return {};
}
std::optional<std::uint32_t> policy_keep_last(QosPolicyValue& p) { return p.load().keep_last; }
// Returns nothing because there is nothing left to refuse: a bad count has to fail while the
// argument is being converted to KeepLast, before this is called.
void policy_set_keep_last(QosPolicyValue& p, std::optional<KeepLast> k) { p.set_keep_last(held(k)); }
double policy_max_latency(QosPolicyValue& p) { return p.load().max_latency_seconds(); }
PyResult<void> policy_set_max_latency(QosPolicyValue& p, LatencySeconds seconds) {
  auto ns = latency_of(seconds.value);
  if (!ns) return std::unexpected(ns.error());
  p.set_max_latency_ns(*ns);
  return {};
}
std::string_view policy_ordering(QosPolicyValue& p) { return ordering_name(p.load().ordering); }
PyResult<void> policy_set_ordering(QosPolicyValue& p, std::string_view word) {
  auto o = ordering_of(word);
  if (!o) return std::unexpected(o.error());
  p.set_ordering(*o);
  return {};
}
// The settings are copied out into a new object, so later changes to the policy do not reach the
// snapshot.
Instance<QosSnapshotClass> policy_snapshot(QosPolicyValue& p) { return {p.load()}; }
std::string policy_repr(QosPolicyValue& p) { return settings_repr("QosPolicy", p.load()); }

struct QosPolicyClass {
  using Value = QosPolicyValue;
  static constexpr const char* name = "QosPolicy";
  // Being frozen does not rule out the property setters below. Each one stores a single atomic
  // word, so it needs no exclusive hold on the value.
  static constexpr bool frozen = true, thread_bound = false;  // plain words, no borrow
  static void define(ClassBuilder<QosPolicyClass>& c) {
    c.doc(
        "QosPolicy(durability='volatile', reliability='best_effort', keep_last=1024, max_latency=0.1)\n--\n\n"
        "What a stream needs, written down, so the shape underneath it can be chosen to match rather than\n"
        "guessed at.\n\n"
        "`durability` is how long the bytes must outlive the process that wrote them, and the place they\n"
        "should live follows from it. `reliability` is whether a full ring may drop or must make the sender\n"
        "wait. `keep_last` is how many items to hold (None: everything there is room for), `max_latency`\n"
        "how long an item may take, in seconds. `ordering` is set on its own, since whose order a reader\n"
        "needs is something only the application knows, and nothing here ever changes it from watching\n"
        "the traffic. Nothing is shared with other processes, and nothing acts on the advice by itself.");
    // Parameter order in policy_new has to agree with the first line of the doc text above, which
    // is what callers read.
    c.constructor<&policy_new>();
    c.static_method<&policy_streaming>(
        "streaming()\n--\n\n"
        "A stream that would rather lose an item than hold its sender up: in-process memory, dropping when "
        "full, the last thousand or so items, a tenth of a second.");
    c.static_method<&policy_persistent_log>(
        "persistent_log()\n--\n\n"
        "A stream that must survive the process: a mapped file, senders waiting, everything kept.");
    c.static_method<&policy_reliable_pubsub>(
        "reliable_pubsub()\n--\n\n"
        "A stream nothing may fall out of: named memory other processes can reach, senders waiting rather "
        "than dropping.");
    c.property<&policy_durability, &policy_set_durability>("durability", "volatile, transient or persistent.");
    c.property<&policy_reliability, &policy_set_reliability>("reliability", "best_effort or reliable.");
    c.property<&policy_keep_last, &policy_set_keep_last>(
        "keep_last", "How many items to hold, or None for everything there is room for.");
    c.property<&policy_max_latency, &policy_set_max_latency>("max_latency", "How long an item may take, in seconds.");
    c.property<&policy_ordering, &policy_set_ordering>("ordering", "per_producer or global_fifo.");
    c.method<&policy_snapshot>("snapshot($self)\n--\n\nA copy of every setting as it stands now.");
    c.repr<&policy_repr>();
  }
};

// Each preset wraps the settings in a fresh QosPolicyValue, so changing the policy a caller got
// does not alter the next one handed out.
Instance<QosPolicyClass> policy_streaming() { return {QosPolicyValue(QosSettings::streaming())}; }
Instance<QosPolicyClass> policy_persistent_log() { return {QosPolicyValue(QosSettings::persistent_log())}; }
Instance<QosPolicyClass> policy_reliable_pubsub() { return {QosPolicyValue(QosSettings::reliable_pubsub())}; }

}  // namespace
}  // namespace quenlor::py

// Placed outside the namespaces, hence the full names. The classes live in an unnamed namespace,
// so they can be registered only from this source file.
QUENLOR_CLASS(QosPolicy, quenlor::py::QosPolicyClass)
QUENLOR_CLASS(QosSnapshot, quenlor::py::QosSnapshotClass)
