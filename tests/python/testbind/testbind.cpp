// A test-only module made of the same binding core as _quenlor, so that every
// argument rule, borrow and thread-binding behaviour can be tested before real
// classes exercise it. Never installed.
#include <chrono>
#include <memory>
#include <thread>

#include "calibration_hooks.hpp"
#include "py/bind/module.hpp"
#include "py/bind/options.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/channels/transport_error.hpp"

namespace quenlor::py::testbind {
using quenlor::AttachError;
using quenlor::IoErrorKind;
using quenlor::TransportError;
using quenlor::TransportFault;

// The value behind ProbeClass. Each body below takes it as its first parameter, even when unused,
// because that parameter is the `$self` of the Python method.
struct Probe {
  std::uint64_t value = 0;
  // An atomic can be neither copied nor moved, so it sits behind a pointer. That keeps Probe
  // movable, which probe_new needs to hand it back inside a PyResult.
  std::unique_ptr<std::atomic<bool>> inside = std::make_unique<std::atomic<bool>>(false);
  std::vector<std::uint8_t> bytes;
};

PyResult<Probe> probe_new(std::uint64_t value) { Probe p;
  p.value = value;
  return p; }

std::uint64_t take_u64(Probe&, std::uint64_t v) { return v; }
std::uint64_t add2(Probe&, std::uint64_t a, std::uint64_t b) { return a + b; }
std::int64_t take_i64(Probe&, std::int64_t v) { return v; }
// Mixes four integer widths in one signature. The sum is carried out in long, so with a 64-bit
// long the arguments 255, -1, 4294967295 and -1 give 4294967548 instead of wrapping at 32 bits.
long take_narrow(Probe&, std::uint8_t a, std::int16_t b, std::uint32_t c, std::int32_t d) {
  return long(a) + b + long(c) + d;
}
double take_float(Probe&, double v) { return v; }
bool take_bool(Probe&, bool v) { return v; }
std::string take_str(Probe&, std::string_view v) { return std::string(v); }
std::uint64_t take_bytes(Probe&, BytesRef b) { return b.size(); }
// Moves the buffer out of the parameter into the result, so this body adds no second copy.
Bytes take_copy(Probe&, BytesCopy b) { return Bytes{std::move(b.data)}; }
// An empty run gives 0, and a sum past 64 bits wraps, as unsigned arithmetic does.
std::uint64_t take_run(Probe&, Seq<std::uint64_t> run) {
  std::uint64_t sum = 0;
  for (auto v : run.items) sum += v;
  return sum;
}
std::tuple<std::uint64_t, std::uint64_t, std::optional<std::uint64_t>> three(Probe&, std::uint64_t a,
                                                                             std::uint64_t b, std::uint64_t c,
                                                                             std::optional<std::uint64_t> d) {
  (void)c;
  // c is accepted but left out of the result, and an omitted d comes back as an empty optional in
  // third place.
  return {a, b, d};
}
std::optional<std::string> maybe(Probe&, std::optional<std::string> s) { return s; }
// Defaults of several kinds, converted once when the class is made.
std::tuple<std::string, double, std::uint64_t, bool> take_defaults(Probe& p, std::string_view s, double f,
                                                                   Seq<std::uint64_t> items, bool flag) {
  return {std::string(s), f, take_run(p, std::move(items)), flag};
}
// A default the parameter cannot take: refused on each call that leaves it out.
std::uint64_t bad_default(Probe&, std::uint64_t v) { return v; }
// Conversions that count themselves: one converted once for its default, one
// that asks for every call.
std::atomic<std::uint64_t> g_conversions{0};
// seen holds the running number of the conversion that filled it. Two calls that return the same
// number shared one conversion; a higher number means a new one took place.
struct CountedOnce {
  std::uint64_t seen = 0;
};
// Inherits the field and, through the base check on Arg, the converter. It is still a type of its
// own, so the per-call trait can be set for it alone.
struct CountedPerCall : CountedOnce {};
std::uint64_t counted_once(Probe&, CountedOnce c) { return c.seen; }
std::uint64_t counted_per_call(Probe&, CountedPerCall c) { return c.seen; }
}  // namespace quenlor::py::testbind

namespace quenlor::py {
template <class T>
  requires std::is_base_of_v<testbind::CountedOnce, T>
struct Arg<T> {
  // Ignores the Python object, so whatever is passed converts. fetch_add returns the count before
  // the increment, hence the + 1: the first conversion is number 1, and 0 is left for a value that
  // was never converted. Both counted types draw from the same counter.
  static bool convert(PyObject*, T& out) {
    out.seen = testbind::g_conversions.fetch_add(1) + 1;
    return true;
  }
};
// A specialization matches the exact type, so CountedOnce keeps the general rule. It has to be
// declared before ProbeClass binds counted_per_call, or the primary template could already be in
// use for that type.
template <>
struct ConvertDefaultPerCall<testbind::CountedPerCall> : std::true_type {};
}  // namespace quenlor::py

namespace quenlor::py::testbind {

// Waits detached while holding its borrow, so other threads can collide with it.
std::atomic<int> g_holding{0};
void hold_shared(Probe& p, double seconds) {
  // Lives until the function returns, so the sleep and the flag updates all run detached. Nothing
  // in between may touch Python objects.
  Detached detached;
  // The flag goes up before the counter and comes down after it. A test that sees holding() become
  // 1 for a single holder therefore finds that probe's flag already set.
  p.inside->store(true);
  g_holding.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  g_holding.fetch_sub(1);
  p.inside->store(false);
}
// Static, so it takes no borrow: how many hold_* calls are inside right now.
int holding() { return g_holding.load(); }
// Same body as hold_shared; the difference lies in the binding, which asks for Borrow::Exclusive.
// It needs its own function because one method body cannot be bound under two names.
void hold_exclusive(Probe& p, double seconds) { hold_shared(p, seconds); }
bool is_inside(Probe& p) { return p.inside->load(); }

std::uint64_t get_value(Probe& p) { return p.value; }
void set_value(Probe& p, std::uint64_t v) { p.value = v; }
std::string probe_repr(Probe& p) { return "<quenlor.Probe " + std::to_string(p.value) + ">"; }
std::uint64_t probe_len(Probe& p) { return p.value; }
// Acts like a range from 0 up to value: with value 3 it contains 0, 1 and 2 but not 3, and with
// value 0 it contains nothing.
bool probe_contains(Probe& p, std::uint64_t v) { return v < p.value; }
// A false result from `__exit__` tells Python not to swallow an exception raised in the with
// block.
bool exit_false(Probe&) { return false; }
PyResult<void> fail_os(Probe&) { return os_error("doing the thing", AttachError::io(IoErrorKind::NotFound)); }
void do_panic(Probe&) { panic("the impossible happened"); }
// The front-door translation: the variant that reports an item too big for
// the transport (0), the transport's own PayloadTooLarge fault (1), a timeout (2).
PyResult<void> fail_front_door(Probe&, std::uint32_t which) {
  // The position in this array is the number the caller passes, so reordering the entries changes
  // what each number means.
  const TransportError errors[] = {TransportError::payload_too_large(),
                                   TransportError::transport(TransportFault::PayloadTooLarge),
                                   TransportError::timeout()};
  // The remainder keeps the index inside the array for each input; 4, for example, selects entry
  // 1.
  return transport_error("sending", errors[which % 3]);
}

struct Bound {
  std::uint64_t id;
};
// Both classes are only declared here because make_bound and twice name them in their signatures
// and ProbeClass::define binds those two. Their bodies follow once both classes are complete.
struct BoundClass;
struct ProbeClass;

PyResult<Instance<BoundClass>> make_bound(Probe& p);
std::uint64_t bound_id(Bound& b) { return b.id; }
std::uint64_t twice(Ref<ProbeClass> other);
std::uint64_t static_sum(std::uint64_t a, std::uint64_t b) { return a + b; }

struct ProbeClass {
  using Value = Probe;
  static constexpr const char* name = "Probe";
  static constexpr bool frozen = false, thread_bound = false;
  // Each body is a template argument, and the text beside it supplies the Python name, the
  // parameter names and the defaults. A change to a body's parameters must be matched in its text.
  static void define(ClassBuilder<ProbeClass>& c) {
    c.doc("Probe(value=0)\n--\n\nA class that exercises the binding rules.");
    c.constructor<&probe_new>();
    c.method<&take_u64>("take_u64($self, v)\n--\n\n");
    c.method<&add2>("add2($self, a, b)\n--\n\n");
    c.method<&take_i64>("take_i64($self, v)\n--\n\n");
    c.method<&take_narrow>("take_narrow($self, a, b, c, d)\n--\n\n");
    c.method<&take_float>("take_float($self, v)\n--\n\n");
    c.method<&take_bool>("take_bool($self, v)\n--\n\n");
    c.method<&take_str>("take_str($self, v)\n--\n\n");
    c.method<&take_bytes>("take_bytes($self, v)\n--\n\n");
    c.method<&take_copy>("take_copy($self, v)\n--\n\n");
    c.method<&take_run>("take_run($self, items)\n--\n\n");
    c.method<&three>("three($self, a, b, c, d=None)\n--\n\n");
    c.method<&maybe>("maybe($self, s=None)\n--\n\n");
    // The defaults exist only in this text, not in the body. A call without arguments returns
    // 'word', 0.25, 6 and True, the 6 being the sum of 1, 2 and 3.
    c.method<&take_defaults>("take_defaults($self, s='word', f=0.25, items=(1, 2, 3), flag=True)\n--\n\n");
    // -1 lies outside the range of the unsigned parameter, which is what makes this default
    // unusable.
    c.method<&bad_default>("bad_default($self, v=-1)\n--\n\n");
    c.method<&counted_once>("counted_once($self, c=0)\n--\n\n");
    c.method<&counted_per_call>("counted_per_call($self, c=0)\n--\n\n");
    c.method<&hold_shared>("hold_shared($self, seconds)\n--\n\n");
    c.method<&hold_exclusive, Borrow::Exclusive>("hold_exclusive($self, seconds)\n--\n\n");
    c.method<&is_inside>("is_inside($self)\n--\n\n");
    c.method<&fail_os>("fail_os($self)\n--\n\n");
    c.method<&do_panic>("do_panic($self)\n--\n\n");
    c.method<&fail_front_door>("fail_front_door($self, which)\n--\n\n");
    c.method<&make_bound>("make_bound($self)\n--\n\n");
    // Python passes three arguments to `__exit__`, while the body takes none beyond the probe;
    // `*_args` absorbs them.
    c.method<&exit_false>("__exit__($self, *_args)\n--\n\n");
    c.static_method<&twice>("twice(other)\n--\n\n");
    c.static_method<&static_sum>("static_sum(a, b=2)\n--\n\n");
    c.static_method<&holding>("holding()\n--\n\n");
    c.enter();
    // get_value serves two attributes: here paired with a setter, and below without one.
    c.property<&get_value, &set_value>("value", "The value.");
    c.getter<&get_value>("readonly_value", "The value, read only.");
    c.class_attr("LIMIT", 52);
    c.repr<&probe_repr>();
    c.len<&probe_len>();
    c.contains<&probe_contains>();
  }
};

// Declares no constructor, so instances come from make_bound. Unlike the other classes here, it is
// marked thread-bound.
struct BoundClass {
  using Value = Bound;
  static constexpr const char* name = "Bound";
  static constexpr bool frozen = false, thread_bound = true;
  static void define(ClassBuilder<BoundClass>& c) {
    c.doc("A thread-bound handle without a constructor.");
    c.method<&bound_id>("id($self)\n--\n\n");
  }
};

// The first value() reaches the Probe behind the reference, the second value is its field, so a
// probe holding 21 gives 42.
std::uint64_t twice(Ref<ProbeClass> other) { return other.value().value * 2; }

// Copies the number, so a later change to the probe's value leaves the id of the Bound as it was.
PyResult<Instance<BoundClass>> make_bound(Probe& p) { return Instance<BoundClass>{Bound{p.value}}; }

// A value that keeps one mapped file, for the shared flush members.
struct Mapped {
  MappedFile file;
  // Lends the file by reference; Mapped stays the owner, so the reference is good only while the
  // Mapped lives.
  const MappedFile& mapping() const { return file; }
};
PyResult<Mapped> mapped_new(FsPath path) {
  FileKind kind;
  kind.magic = Magic::text4("TMAP");
  kind.length = 8192;
  // The callback is empty because the test file needs no initial contents of its own.
  auto made = create_or_attach(path, kind, [](std::span<std::byte>) {});
  if (!made) return os_error("opening the mapped test file", made.error());
  return Mapped{std::move(*made)};
}
void mapped_write(Mapped& m, std::uint64_t offset, std::uint8_t byte) {
  // An offset at or past the end is ignored without an error. With a length of 8192, offset 8191
  // is the last that writes.
  if (offset < m.file.len()) m.file.base()[offset] = std::byte{byte};
}
struct MappedClass {
  using Value = Mapped;
  static constexpr const char* name = "Mapped";
  static constexpr bool frozen = false, thread_bound = false;
  static void define(ClassBuilder<MappedClass>& c) {
    c.doc("Mapped(path)\n--\n\nA mapped file for the shared flush members.");
    c.constructor<&mapped_new>();
    c.method<&mapped_write>("write($self, offset, byte)\n--\n\n");
    c.flush_members();
  }
};

std::uint64_t add3(std::uint64_t a, std::uint64_t b, std::uint64_t c) { return a + b + c; }

constexpr SizeRange kTestElementSize{"element_size", 1, 0xFFFF'FFFF, "bytes"};
// The shift is done in 64 bits because a plain int 1 shifted by 31 would come out negative.
constexpr SizeRange kTestAlignment = powers_of_two("alignment", 1, std::uint64_t{1} << 31);
PyResult<void> element_layout(std::uint64_t element_size, std::uint64_t alignment) {
  return check_element_layout(element_size, alignment, kTestElementSize, kTestAlignment);
}
PyResult<std::optional<std::uint64_t>> managed(bool managed, std::optional<std::uint64_t> scan_interval_us,
                                               bool has_default, std::string_view kind) {
  auto r = managed_ring_options(managed, scan_interval_us, has_default, kind);
  // Two layers are unpacked in turn: first whether the options were refused, then whether there is
  // an interval at all. Only after both checks may count() be read.
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{(*r)->count()};
}
std::string_view ordering(OrderingMode mode) { return ordering_mode_name(mode); }

// Drops a reference on a thread that never attaches, while the caller stays
// attached: the drop must wait for the next entry.
void drop_elsewhere(AnyObject obj) {
  // The reference is taken on the calling thread, before the new one starts. Moving it into a
  // local makes the drop happen inside the thread's body, and mutable is needed for that move. The
  // join makes sure the drop has happened when the caller goes on.
  std::thread([ref = HeldRef::take(obj.obj)]() mutable { HeldRef gone = std::move(ref); }).join();
}

// A pending error of the named kind with these bytes as its message.
PyResult<void> raise_error(std::string_view kind, BytesRef message) {
  // Built from pointer and length, so zero bytes and bytes that are not valid text stay in the
  // message.
  std::string text(reinterpret_cast<const char*>(message.begin()), message.size());
  // Any kind other than exactly "Lagged" becomes an OSError.
  return fail(kind == "Lagged" ? Exc::Lagged : Exc::OSError, std::move(text));
}

// A class whose making fails with a C++ exception when asked to, after one of
// its members was declared; a later attempt must make it whole.
std::atomic<bool> g_flaky_fail{false};
struct Flaky {
  std::uint64_t a, b;
};
Flaky flaky_new(std::uint64_t a, std::uint64_t b) { return {a, b}; }
std::uint64_t flaky_sum(Flaky& f, std::uint64_t c) { return f.a + f.b + c; }
std::uint64_t flaky_sum2(Flaky& f, std::uint64_t c, std::uint64_t d) { return f.a + f.b + c + d; }
struct FlakyClass {
  using Value = Flaky;
  static constexpr const char* name = "Flaky";
  static constexpr bool frozen = false, thread_bound = false;
  static void define(ClassBuilder<FlakyClass>& c) {
    c.doc("Flaky(a, b)\n--\n\n");
    c.constructor<&flaky_new>();
    c.method<&flaky_sum>("sum($self, c)\n--\n\n");
    // Thrown after the constructor and sum were declared, so the builder is abandoned half-way.
    if (g_flaky_fail.load()) throw std::bad_alloc();
  }
};
PyResult<NewRef> flaky_type(bool fail) {
  // Must be set before the type is requested, since define reads the flag while the class is being
  // made.
  g_flaky_fail.store(fail);
  PyObject* type = try_class_type_object<FlakyClass>();
  if (!type) return already_raised();
  // The class keeps its own reference to the type, so the caller is given a new one.
  return NewRef{Py_NewRef(type)};
}

// Declarations the core refuses when it makes the class: one body bound under
// two names, a signature that names more parameters than the body takes, a
// None default for a body that cannot take None, and a required parameter
// after an optional one.
template <int Which>
struct BrokenClass {
  using Value = Flaky;
  static constexpr const char* name = "Broken";
  static constexpr bool frozen = false, thread_bound = false;
  static void define(ClassBuilder<BrokenClass>& c) {
    // Each value of Which is a separate class holding one faulty declaration, so the refusals are
    // tested independently.
    if constexpr (Which == 0) {
      c.template method<&flaky_sum>("sum($self, c)\n--\n\n");
      c.template method<&flaky_sum>("total($self, c)\n--\n\n");
    } else if constexpr (Which == 1) {
      c.template method<&flaky_sum>("sum($self, c, d)\n--\n\n");
    } else if constexpr (Which == 2) {
      c.template method<&flaky_sum>("sum($self, c=None)\n--\n\n");
    } else {
      // Uses the body with two parameters so that the count matches the signature and the order of
      // the defaults is the only thing wrong.
      c.template method<&flaky_sum2>("sum($self, c=1, d)\n--\n\n");
    }
  }
};
// Turns a run-time number into a template argument; 3 and anything above it select the last case.
PyResult<NewRef> broken_type(std::uint8_t which) {
  PyObject* type = which == 0   ? try_class_type_object<BrokenClass<0>>()
                   : which == 1 ? try_class_type_object<BrokenClass<1>>()
                   : which == 2 ? try_class_type_object<BrokenClass<2>>()
                                : try_class_type_object<BrokenClass<3>>();
  if (!type) return already_raised();
  return NewRef{Py_NewRef(type)};
}

// Has no method table, because the init function adds the functions itself, and no slots, as
// PyModule_Create requires.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_quenlor_testbind", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace quenlor::py::testbind

// The import system looks this symbol up by the module's name, so it must match the name in
// kModule and stay exported even when other symbols are hidden.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quenlor_testbind() {
  using namespace quenlor::py;
  using namespace quenlor::py::testbind;
  PyObject* m = PyModule_Create(&kModule);
  if (!m) return nullptr;
  PyObject* probe = try_class_type_object<ProbeClass>();
  PyObject* bound = try_class_type_object<BoundClass>();
  PyObject* mapped = try_class_type_object<MappedClass>();
  if (!mapped || PyModule_AddObjectRef(m, "Mapped", mapped) < 0) {
    // PyModule_AddObjectRef takes a reference of its own, so dropping the module is all the
    // cleanup needed here.
    Py_DECREF(m);
    return nullptr;
  }
  PyMethodDef* add3_def = function_def<&add3>("add3(a, b, c)\n--\n\n");
  if (!probe || !bound || !add3_def || PyModule_AddObjectRef(m, "Probe", probe) < 0 ||
      PyModule_AddObjectRef(m, "Bound", bound) < 0 ||
      PyModule_AddObjectRef(m, "PanicException", panic_exception_type()) < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  PyMethodDef* defs[] = {
      add3_def,
      function_def<&element_layout>("element_layout(element_size, alignment=1)\n--\n\n"),
      function_def<&managed>("managed(managed, scan_interval_us=None, has_default=True, kind='ring')\n--\n\n"),
      function_def<&ordering>("ordering(mode)\n--\n\n"),
      function_def<&drop_elsewhere>("drop_elsewhere(obj)\n--\n\n"),
      function_def<&raise_error>("raise_error(kind, message)\n--\n\n"),
      function_def<&flaky_type>("flaky_type(fail)\n--\n\n"),
      function_def<&broken_type>("broken_type(which)\n--\n\n"),
      function_def<&calibration_steady_load>("calibration_steady_load(busy_fraction, processors)\n--\n\n"),
      function_def<&calibration_state>("calibration_state()\n--\n\n"),
      function_def<&park_spin>("park_spin(cross_process)\n--\n\n"),
      function_def<&default_spin>("default_spin()\n--\n\n"),
  };
  for (PyMethodDef* def : defs) {
    // A definition that could not be made is null and ends in the same failure path as a failed
    // function object. Function objects keep the pointer to their definition, so it must outlive
    // them.
    PyObject* fn = def ? PyCFunction_NewEx(def, m, nullptr) : nullptr;
    if (!fn || PyModule_AddObject(m, def->ml_name, fn) < 0) {
      // PyModule_AddObject takes over the reference only on success, so on failure it is still
      // ours to drop; fn may also be null here.
      Py_XDECREF(fn);
      Py_DECREF(m);
      return nullptr;
    }
  }
#ifdef Py_GIL_DISABLED
  // On a free-threaded interpreter, importing a module that does not declare this turns the GIL
  // back on.
  PyUnstable_Module_SetGIL(m, Py_MOD_GIL_NOT_USED);
#endif
  return m;
}
