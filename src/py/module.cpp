// The module _quenlor: its definition, and the one initialisation step that
// fills it with the classes, exception types, functions and attributes.
#include <cstring>

#include "py/bind/module.hpp"

// The roster. Every class and module function is named here in the order the
// module adds it; each is declared weakly, so one that is not built yet has a
// null maker and is skipped, and a binding file joins the module simply by
// defining its maker (QUENLOR_CLASS, QUENLOR_FUNCTION).
#define QUENLOR_WEAK extern "C" __attribute__((weak))
// A new class needs two edits in this file: a declaration here and a row in one of the two class
// tables below. The makers have C linkage, so the linker matches them by bare name alone; a
// spelling that differs between this list and the binding file leaves the address null instead of
// failing the link.
QUENLOR_WEAK PyObject* quenlor_roster_class_Atomic();
QUENLOR_WEAK PyObject* quenlor_roster_class_Region();
QUENLOR_WEAK PyObject* quenlor_roster_class_SpscRing();
QUENLOR_WEAK PyObject* quenlor_roster_class_BroadcastRing();
QUENLOR_WEAK PyObject* quenlor_roster_class_MpscProducer();
QUENLOR_WEAK PyObject* quenlor_roster_class_MpscConsumer();
QUENLOR_WEAK PyObject* quenlor_roster_class_MpmcProducer();
QUENLOR_WEAK PyObject* quenlor_roster_class_MpmcConsumer();
QUENLOR_WEAK PyObject* quenlor_roster_class_Cell();
QUENLOR_WEAK PyObject* quenlor_roster_class_Vec();
QUENLOR_WEAK PyObject* quenlor_roster_class_HashMap();
QUENLOR_WEAK PyObject* quenlor_roster_class_Slab();
QUENLOR_WEAK PyObject* quenlor_roster_class_BTreeMap();
QUENLOR_WEAK PyObject* quenlor_roster_class_Arena();
QUENLOR_WEAK PyObject* quenlor_roster_class_LinkedList();
QUENLOR_WEAK PyObject* quenlor_roster_class_RWLock();
QUENLOR_WEAK PyObject* quenlor_roster_class_Hold();
QUENLOR_WEAK PyObject* quenlor_roster_class_Semaphore();
QUENLOR_WEAK PyObject* quenlor_roster_class_PermitHold();
QUENLOR_WEAK PyObject* quenlor_roster_class_FrameRegion();
QUENLOR_WEAK PyObject* quenlor_roster_class_LamportProducer();
QUENLOR_WEAK PyObject* quenlor_roster_class_LamportConsumer();
QUENLOR_WEAK PyObject* quenlor_roster_class_PubSub();
QUENLOR_WEAK PyObject* quenlor_roster_class_Subscriber();
QUENLOR_WEAK PyObject* quenlor_roster_class_Stack();
QUENLOR_WEAK PyObject* quenlor_roster_class_Deque();
QUENLOR_WEAK PyObject* quenlor_roster_class_Ring();
QUENLOR_WEAK PyObject* quenlor_roster_class_BloomFilter();
QUENLOR_WEAK PyObject* quenlor_roster_class_Histogram();
QUENLOR_WEAK PyObject* quenlor_roster_class_RateLimiter();
QUENLOR_WEAK PyObject* quenlor_roster_class_HyperLogLog();
QUENLOR_WEAK PyObject* quenlor_roster_class_CountMinSketch();
QUENLOR_WEAK PyObject* quenlor_roster_class_BitVec();
QUENLOR_WEAK PyObject* quenlor_roster_class_LazyValue();
QUENLOR_WEAK PyObject* quenlor_roster_class_FenceClock();
QUENLOR_WEAK PyObject* quenlor_roster_class_Condvar();
QUENLOR_WEAK PyObject* quenlor_roster_class_Heartbeat();
QUENLOR_WEAK PyObject* quenlor_roster_class_EpochBarrier();
QUENLOR_WEAK PyObject* quenlor_roster_class_LeaderElection();
QUENLOR_WEAK PyObject* quenlor_roster_class_HolderTable();
QUENLOR_WEAK PyObject* quenlor_roster_class_SharedArc();
QUENLOR_WEAK PyObject* quenlor_roster_class_NotifierSet();
QUENLOR_WEAK PyObject* quenlor_roster_class_Notifier();
QUENLOR_WEAK PyObject* quenlor_roster_class_LruCache();
QUENLOR_WEAK PyObject* quenlor_roster_class_Epochs();
QUENLOR_WEAK PyObject* quenlor_roster_class_CapacityRing();
QUENLOR_WEAK PyObject* quenlor_roster_class_LocaleRing();
QUENLOR_WEAK PyObject* quenlor_roster_class_OrderedReceiver();
QUENLOR_WEAK PyObject* quenlor_roster_class_ReorderWindow();
QUENLOR_WEAK PyObject* quenlor_roster_class_OwnerLease();
QUENLOR_WEAK PyObject* quenlor_roster_class_LeaseHold();
QUENLOR_WEAK PyObject* quenlor_roster_class_Reservoir();
QUENLOR_WEAK PyObject* quenlor_roster_class_BlockedBloomFilter();
QUENLOR_WEAK PyObject* quenlor_roster_class_HandleTable();
QUENLOR_WEAK PyObject* quenlor_roster_class_TimePointTile();
QUENLOR_WEAK PyObject* quenlor_roster_class_VersionChain();
QUENLOR_WEAK PyObject* quenlor_roster_class_VersionedSlab();
QUENLOR_WEAK PyObject* quenlor_roster_class_SlabPin();
QUENLOR_WEAK PyObject* quenlor_roster_class_VersionedMap();
QUENLOR_WEAK PyObject* quenlor_roster_class_MapPin();
QUENLOR_WEAK PyObject* quenlor_roster_class_LanedMap();
QUENLOR_WEAK PyObject* quenlor_roster_class_LaneClaim();
QUENLOR_WEAK PyObject* quenlor_roster_class_LanedPin();
QUENLOR_WEAK PyObject* quenlor_roster_class_TopologyMap();
QUENLOR_WEAK PyObject* quenlor_roster_class_Graph();
QUENLOR_WEAK PyObject* quenlor_roster_class_Universal();
QUENLOR_WEAK PyObject* quenlor_roster_class_Tower();
QUENLOR_WEAK PyObject* quenlor_roster_class_QosPolicy();
QUENLOR_WEAK PyObject* quenlor_roster_class_QosSnapshot();
QUENLOR_WEAK PyObject* quenlor_roster_class_Channel();
QUENLOR_WEAK PyObject* quenlor_roster_class_KvMap();
QUENLOR_WEAK PyObject* quenlor_roster_class_WorkQueue();
QUENLOR_WEAK PyObject* quenlor_roster_class_AdaptiveQueue();
QUENLOR_WEAK PyObject* quenlor_roster_class_TinyBloom();
QUENLOR_WEAK PyObject* quenlor_roster_class_FineBloom();
QUENLOR_WEAK PyObject* quenlor_roster_class_Clock();
QUENLOR_WEAK PyObject* quenlor_roster_class_CausalClock();
QUENLOR_WEAK PyObject* quenlor_roster_class_LossKind();
QUENLOR_WEAK PyObject* quenlor_roster_class_LossBursts();
QUENLOR_WEAK PyObject* quenlor_roster_class_Timing();
QUENLOR_WEAK PyObject* quenlor_roster_class_RoundTripShape();
QUENLOR_WEAK PyObject* quenlor_roster_class_Periodicity();
QUENLOR_WEAK PyObject* quenlor_roster_class_Capacity();
QUENLOR_WEAK PyObject* quenlor_roster_class_Forecast();
QUENLOR_WEAK PyObject* quenlor_roster_class_PathChanges();
QUENLOR_WEAK PyObject* quenlor_roster_class_SensSender();
QUENLOR_WEAK PyObject* quenlor_roster_class_SensReceiver();
QUENLOR_WEAK PyObject* quenlor_roster_class_InstanceStats();
QUENLOR_WEAK PyObject* quenlor_roster_class_Registration();
QUENLOR_WEAK PyObject* quenlor_roster_class_Adaptive();
// Function makers hand back a method definition, not a finished object, because a module function
// has to be bound to the module it lives in. make_function does that binding once the module
// exists.
QUENLOR_WEAK PyMethodDef* quenlor_roster_function_sidecar_scan_now();
QUENLOR_WEAK PyMethodDef* quenlor_roster_function_sidecar_instance_count();
QUENLOR_WEAK PyMethodDef* quenlor_roster_function_sidecar_max_instances();
QUENLOR_WEAK PyMethodDef* quenlor_roster_function_sidecar_set_max_instances();
QUENLOR_WEAK PyMethodDef* quenlor_roster_function_sidecar_node_count();
// This one has a row in none of the tables: register_atexit takes it directly, so it runs at
// interpreter exit and does not become an attribute of the module.
QUENLOR_WEAK PyMethodDef* quenlor_roster_function_stop_python_policies();
QUENLOR_WEAK PyMethodDef* quenlor_roster_function_lamport_pair();
QUENLOR_WEAK PyMethodDef* quenlor_roster_function_lamport_pair_open();
QUENLOR_WEAK PyMethodDef* quenlor_roster_function_mpsc_pool();
QUENLOR_WEAK PyMethodDef* quenlor_roster_function_mpsc_pool_open();
QUENLOR_WEAK PyMethodDef* quenlor_roster_function_mpmc_grid();
QUENLOR_WEAK PyMethodDef* quenlor_roster_function_mpmc_grid_open();
QUENLOR_WEAK PyMethodDef* quenlor_roster_function_boundary_note();
#undef QUENLOR_WEAK

namespace quenlor::py {
namespace {

// One class to add: the attribute name it gets in the module, and the maker that returns its type
// object. `make` is the address of a weak symbol, so it may be null and has to be tested before
// the call.
struct ClassRow {
  const char* name;
  TypeMaker make;
};
// One module function to add. Its maker is also a weak symbol and may be null, and it returns a
// PyMethodDef that make_function turns into a callable.
struct FunctionRow {
  const char* name;
  FunctionMaker make;
};

// The classes are split over two tables because WrongLane, which comes between them, is made by
// wrong_lane_type() and not by a roster maker. Row order is the order in which names enter
// `__all__`, so moving a row changes what Python code sees there.
const ClassRow kClassesBeforeWrongLane[] = {
    {"Atomic", quenlor_roster_class_Atomic},
    {"Region", quenlor_roster_class_Region},
    {"SpscRing", quenlor_roster_class_SpscRing},
    {"BroadcastRing", quenlor_roster_class_BroadcastRing},
    {"MpscProducer", quenlor_roster_class_MpscProducer},
    {"MpscConsumer", quenlor_roster_class_MpscConsumer},
    {"MpmcProducer", quenlor_roster_class_MpmcProducer},
    {"MpmcConsumer", quenlor_roster_class_MpmcConsumer},
    {"Cell", quenlor_roster_class_Cell},
    {"Vec", quenlor_roster_class_Vec},
    {"HashMap", quenlor_roster_class_HashMap},
    {"Slab", quenlor_roster_class_Slab},
    {"BTreeMap", quenlor_roster_class_BTreeMap},
    {"Arena", quenlor_roster_class_Arena},
    {"LinkedList", quenlor_roster_class_LinkedList},
    {"RWLock", quenlor_roster_class_RWLock},
    {"Hold", quenlor_roster_class_Hold},
    {"Semaphore", quenlor_roster_class_Semaphore},
    {"PermitHold", quenlor_roster_class_PermitHold},
    {"FrameRegion", quenlor_roster_class_FrameRegion},
    {"LamportProducer", quenlor_roster_class_LamportProducer},
    {"LamportConsumer", quenlor_roster_class_LamportConsumer},
    {"PubSub", quenlor_roster_class_PubSub},
    {"Subscriber", quenlor_roster_class_Subscriber},
    {"Stack", quenlor_roster_class_Stack},
    {"Deque", quenlor_roster_class_Deque},
    {"Ring", quenlor_roster_class_Ring},
    {"BloomFilter", quenlor_roster_class_BloomFilter},
    {"Histogram", quenlor_roster_class_Histogram},
    {"RateLimiter", quenlor_roster_class_RateLimiter},
    {"HyperLogLog", quenlor_roster_class_HyperLogLog},
    {"CountMinSketch", quenlor_roster_class_CountMinSketch},
    {"BitVec", quenlor_roster_class_BitVec},
    {"LazyValue", quenlor_roster_class_LazyValue},
    {"FenceClock", quenlor_roster_class_FenceClock},
    {"Condvar", quenlor_roster_class_Condvar},
    {"Heartbeat", quenlor_roster_class_Heartbeat},
    {"EpochBarrier", quenlor_roster_class_EpochBarrier},
    {"LeaderElection", quenlor_roster_class_LeaderElection},
    {"HolderTable", quenlor_roster_class_HolderTable},
    {"SharedArc", quenlor_roster_class_SharedArc},
    {"NotifierSet", quenlor_roster_class_NotifierSet},
    {"Notifier", quenlor_roster_class_Notifier},
    {"LruCache", quenlor_roster_class_LruCache},
    {"Epochs", quenlor_roster_class_Epochs},
    {"CapacityRing", quenlor_roster_class_CapacityRing},
    {"LocaleRing", quenlor_roster_class_LocaleRing},
    {"OrderedReceiver", quenlor_roster_class_OrderedReceiver},
    {"ReorderWindow", quenlor_roster_class_ReorderWindow},
    {"OwnerLease", quenlor_roster_class_OwnerLease},
    {"LeaseHold", quenlor_roster_class_LeaseHold},
    {"Reservoir", quenlor_roster_class_Reservoir},
    {"BlockedBloomFilter", quenlor_roster_class_BlockedBloomFilter},
    {"HandleTable", quenlor_roster_class_HandleTable},
    {"TimePointTile", quenlor_roster_class_TimePointTile},
    {"VersionChain", quenlor_roster_class_VersionChain},
    {"VersionedSlab", quenlor_roster_class_VersionedSlab},
    {"SlabPin", quenlor_roster_class_SlabPin},
    {"VersionedMap", quenlor_roster_class_VersionedMap},
    {"MapPin", quenlor_roster_class_MapPin},
    {"LanedMap", quenlor_roster_class_LanedMap},
    {"LaneClaim", quenlor_roster_class_LaneClaim},
    {"LanedPin", quenlor_roster_class_LanedPin},
};
// These rows are added after WrongLane. A class appended here still comes before the module
// functions, the constants and the Lagged and Contended types in `__all__`.
const ClassRow kClassesAfterWrongLane[] = {
    {"TopologyMap", quenlor_roster_class_TopologyMap},
    {"Graph", quenlor_roster_class_Graph},
    {"Universal", quenlor_roster_class_Universal},
    {"Tower", quenlor_roster_class_Tower},
    {"QosPolicy", quenlor_roster_class_QosPolicy},
    {"QosSnapshot", quenlor_roster_class_QosSnapshot},
    {"Channel", quenlor_roster_class_Channel},
    {"KvMap", quenlor_roster_class_KvMap},
    {"WorkQueue", quenlor_roster_class_WorkQueue},
    {"AdaptiveQueue", quenlor_roster_class_AdaptiveQueue},
    {"TinyBloom", quenlor_roster_class_TinyBloom},
    {"FineBloom", quenlor_roster_class_FineBloom},
    {"Clock", quenlor_roster_class_Clock},
    {"CausalClock", quenlor_roster_class_CausalClock},
    {"LossKind", quenlor_roster_class_LossKind},
    {"LossBursts", quenlor_roster_class_LossBursts},
    {"Timing", quenlor_roster_class_Timing},
    {"RoundTripShape", quenlor_roster_class_RoundTripShape},
    {"Periodicity", quenlor_roster_class_Periodicity},
    {"Capacity", quenlor_roster_class_Capacity},
    {"Forecast", quenlor_roster_class_Forecast},
    {"PathChanges", quenlor_roster_class_PathChanges},
    {"SensSender", quenlor_roster_class_SensSender},
    {"SensReceiver", quenlor_roster_class_SensReceiver},
    {"InstanceStats", quenlor_roster_class_InstanceStats},
    {"Registration", quenlor_roster_class_Registration},
    {"Adaptive", quenlor_roster_class_Adaptive},
};
// Added straight after the last class, and before the exit handler is registered.
const FunctionRow kSidecarFunctions[] = {
    {"sidecar_scan_now", quenlor_roster_function_sidecar_scan_now},
    {"sidecar_instance_count", quenlor_roster_function_sidecar_instance_count},
    {"sidecar_max_instances", quenlor_roster_function_sidecar_max_instances},
    {"sidecar_set_max_instances", quenlor_roster_function_sidecar_set_max_instances},
    {"sidecar_node_count", quenlor_roster_function_sidecar_node_count},
};
// Kept apart from the table above because fill_module adds these last of the public names, after
// Lagged and Contended.
const FunctionRow kRingFunctions[] = {
    {"lamport_pair", quenlor_roster_function_lamport_pair},
    {"lamport_pair_open", quenlor_roster_function_lamport_pair_open},
    {"mpsc_pool", quenlor_roster_function_mpsc_pool},
    {"mpsc_pool_open", quenlor_roster_function_mpsc_pool_open},
    {"mpmc_grid", quenlor_roster_function_mpmc_grid},
    {"mpmc_grid_open", quenlor_roster_function_mpmc_grid_open},
    {"boundary_note", quenlor_roster_function_boundary_note},
};

// The docstring a user sees. CPython first sets `__doc__` from kDefinitionDoc when it creates the
// module, and the end of fill_module replaces it with this text.
constexpr const char kModuleDoc[] = "Quenlor: shared memory between processes, bound directly to the structures.";

// This text goes into the module definition and backs the Py_MOD_GIL_NOT_USED slot below. Whoever
// adds a binding has to keep the claim true, because the slot speaks for the whole module and not
// for single classes.
constexpr const char kDefinitionDoc[] =
    "This module tells a free-threaded interpreter not to switch the interpreter lock back on when\n"
    "it is imported. That is a claim: every call is safe with several threads inside it at once --\n"
    "every call that releases the interpreter, both kinds of lock hold, the semaphore's permits, a\n"
    "shared ring, a pinned scan running beside writers, a buffer view held across other threads'\n"
    "work. Anything added here that is not safe that way makes the declaration wrong.";

// Append the name to __all__ (making the list when absent), then set the attribute.
int add_named_object(PyObject* module, const char* name, PyObject* obj) {
  // This returns a new reference, as does the PyList_New path below, so `all` is owned here either
  // way and each exit has to release it.
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    // Only a missing attribute means that the list has to be made. Another error, such as one
    // raised while looking it up, is passed on unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) return -1;
    // Setting the attribute takes a reference of its own, so the module and this function share
    // one list and the append below shows up in the module.
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return -1;
    }
  }
  PyObject* str = PyUnicode_FromString(name);
  if (!str) {
    Py_DECREF(all);
    return -1;
  }
  // `__all__` could have been set to something other than a list, and PyList_Append accepts
  // nothing else. The check folds that case into the same -1 as a failed append.
  int appended = PyList_Check(all) ? PyList_Append(all, str) : -1;
  Py_DECREF(str);
  Py_DECREF(all);
  if (appended < 0) {
    // Depending on which case it was, an exception may or may not be pending. Clearing first makes
    // both end in the same panic.
    PyErr_Clear();
    raise_panic("could not append __name__ to __all__");
    return -1;
  }
  // The attribute takes its own reference and the caller keeps the one it passed in. The name is
  // already in `__all__` by now; nothing checks for duplicates, so adding one name twice would
  // list it twice while the attribute holds the later object.
  return PyObject_SetAttrString(module, name, obj);
}

// Returns 0 when the rows are done, or -1 with a Python exception set at the first one that fails.
// Skipped rows are not errors, so a table in which each maker is null also gives 0.
int add_classes(PyObject* module, const ClassRow* rows, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!rows[i].make) continue;  // not built yet
    PyObject* type = rows[i].make();
    // A null type means that the maker failed and has set the exception; testing it first keeps a
    // null from reaching the attribute call, where it would mean deletion.
    if (!type || add_named_object(module, rows[i].name, type) < 0) return -1;
  }
  return 0;
}

// Binds a method definition to the module and returns a new reference, or null with an exception
// set. The function object keeps the pointer to `def` and does not copy it, so a maker has to
// return a definition that lives as long as the function, in practice a static one.
PyObject* make_function(PyObject* module, FunctionMaker make) {
  PyMethodDef* def = make();
  if (!def) return nullptr;
  PyObject* modname = PyModule_GetNameObject(module);
  if (!modname) return nullptr;
  // The module is passed as the function's self, and its name becomes the function's `__module__`.
  // The function takes its own references to both, so the local one to the name can be dropped
  // right after.
  PyObject* fn = PyCMethod_New(def, module, modname, nullptr);
  Py_DECREF(modname);
  return fn;
}

int add_functions(PyObject* module, const FunctionRow* rows, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!rows[i].make) continue;  // not built yet
    PyObject* fn = make_function(module, rows[i].make);
    if (!fn) return -1;
    // The name that gets published is the function's own `__name__`, which comes from the method
    // definition, so the attribute and the function cannot disagree.
    PyObject* name = PyObject_GetAttrString(fn, "__name__");
    // `text` points into a buffer owned by the `name` object. That is why `name` is released only
    // after add_named_object has used it.
    const char* text = name ? PyUnicode_AsUTF8(name) : nullptr;
    // If either lookup failed, its exception is already set and -1 just carries it out, after both
    // references have been released below.
    int r = text ? add_named_object(module, text, fn) : -1;
    Py_XDECREF(name);
    Py_DECREF(fn);
    if (r < 0) return -1;
  }
  return 0;
}

// Takes over the caller's reference, unlike add_named_object, and drops it whether or not the add
// worked. A null `obj` counts as a failure that has already set its exception, so the result of a
// Py_BuildValue call can be passed in unchecked.
int add_new(PyObject* module, const char* name, PyObject* obj) {
  if (!obj) return -1;
  int r = add_named_object(module, name, obj);
  Py_DECREF(obj);
  return r;
}

// Registers stop_python_policies with Python's atexit module. Without that function linked in
// there is nothing to stop at exit, so the answer is success. atexit calls its handlers in reverse
// order of registration, so this one runs before those registered ahead of this import.
int register_atexit(PyObject* module) {
  if (!quenlor_roster_function_stop_python_policies) return 0;
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (!atexit) return -1;
  PyObject* fn = make_function(module, quenlor_roster_function_stop_python_policies);
  if (!fn) {
    Py_DECREF(atexit);
    return -1;
  }
  // atexit keeps its own reference to the function, so the local one can go. The call returns the
  // registered function again as a new reference, which is released below.
  PyObject* r = PyObject_CallMethod(atexit, "register", "O", fn);
  Py_DECREF(fn);
  Py_DECREF(atexit);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Adds the module's contents in a fixed order, which is also the order of `__all__`. The first
// failure returns -1 with the exception set and leaves the module partly filled; CPython then
// fails the import, so nothing is undone here.
int fill_module(PyObject* module) {
  PyObject* wrong_lane = nullptr;
  if (add_classes(module, kClassesBeforeWrongLane, std::size(kClassesBeforeWrongLane)) < 0) return -1;
  // The assignment inside the condition lets a null type stop the import with the exception that
  // wrong_lane_type set, before the name is added.
  if (!(wrong_lane = wrong_lane_type()) || add_named_object(module, "WrongLane", wrong_lane) < 0) return -1;
  if (add_classes(module, kClassesAfterWrongLane, std::size(kClassesAfterWrongLane)) < 0) return -1;
  if (add_functions(module, kSidecarFunctions, std::size(kSidecarFunctions)) < 0) return -1;
  if (register_atexit(module) < 0) return -1;
  if (add_os_error_rebuilder(module) < 0) return -1;
  // The format `[s]` builds a one-element list, `["sens"]`. The list is new and owned here, hence
  // add_new, which also deals with a failed build.
  PyObject* transports = Py_BuildValue("[s]", "sens");
  if (add_new(module, "transports", transports) < 0) return -1;
  // Py_True is borrowed, so it goes through add_named_object; add_new would release a reference
  // this code does not own. The value is a constant, not a reading of the running interpreter.
  if (add_named_object(module, "free_threaded", Py_True) < 0) return -1;
  PyObject* lagged = lagged_type();
  if (!lagged || add_named_object(module, "Lagged", lagged) < 0) return -1;
  PyObject* contended = contended_type();
  if (!contended || add_named_object(module, "Contended", contended) < 0) return -1;
  if (add_functions(module, kRingFunctions, std::size(kRingFunctions)) < 0) return -1;
  // Set, but left out of __all__: `from _quenlor import *` must not replace the
  // importing module's own docstring.
  PyObject* doc = PyUnicode_FromString(kModuleDoc);
  if (!doc) return -1;
  int r = PyObject_SetAttrString(module, "__doc__", doc);
  Py_DECREF(doc);
  return r;
}

// CPython calls this once for each module object it creates from kModule. The boundary is entered
// before anything else, and fill_module runs inside the guard. The result follows the slot's
// convention: 0 for success, -1 with an exception set to fail the import.
int exec_module(PyObject* module) {
  enter_boundary();
  return detail::guarded([&] { return fill_module(module); });
}

// Py_mod_gil is a macro that older CPython headers lack, so the test lets the same table compile
// against them. Where it exists, leaving the slot out would make a free-threaded interpreter turn
// its lock back on at import. The zero entry ends the table and has to stay last.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// The size of 0 says that the module keeps no per-module state, which is why the traverse, clear
// and free hooks at the end are null. The method table is null too, because fill_module adds the
// functions. The object has to be static: CPython keeps pointing at it after the import.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_quenlor", kDefinitionDoc, 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace quenlor::py

// Returns the definition and not a module, which is how multi-phase initialisation works: CPython
// creates the module itself and then runs the exec slot. The double underscore is `PyInit_`
// followed by the module name `_quenlor`; the import looks the symbol up by that exact name, so it
// has to stay exported.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quenlor() {
  return PyModuleDef_Init(&quenlor::py::kModule);
}
