// Python face of the version chain: `VersionChain`.
#include <optional>
#include <string>
#include <tuple>

#include "py/bind/module.hpp"
#include "py/sidecar/observe.hpp"
#include "vrel/versioned/shared_versioned_chain.hpp"

namespace quenlor::py {

// Binds a bounded chain of byte-string versions, each stamped with a version number, to a Python
// class. `define` ties the Python names to the free functions above it; these refuse the arguments
// they can judge, call the shared chain, and turn a failed result into an OSError that names the
// step. Their common state is the mapped chain itself. Clearing and flushing can take long, so
// both let other threads run meanwhile.
template <>
struct Ret<ChainValue> {
  // The length comes from the value and not from a terminator, so zero bytes inside it are kept.
  // CPython copies the bytes; if that fails it returns null with the exception set, and the null
  // is passed on as it is.
  static PyObject* convert(const ChainValue& v) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.bytes.data()), v.length);
  }
};

namespace {

using HeldCapacity = Counted<std::uint64_t, SharedVersionChain::kCapacity>;

struct VersionChainClass {
  using Value = SharedVersionChain;
  static constexpr const char* name = "VersionChain";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<VersionChainClass>& c);
};

// The constructor and the reset refuse a capacity alike: 0 here, a larger one
// than a chain can hold below.
constexpr char kEmptyChain[] = "a chain holds at least one version";
using ChainCapacity = AtLeastOne<kEmptyChain, SharedVersionChain::kCapacity>;

// Covers the upper end only, since `ChainCapacity` has refused 0 by then. Exactly kMaxCapacity
// passes; one more is refused. Both callers run it before they touch the path, so a refused reset
// leaves the existing chain as it was.
PyResult<void> check_capacity(std::uint64_t capacity) {
  if (capacity <= SharedVersionChain::kMaxCapacity) return {};
  return count_refused("a chain holds at most " + std::to_string(SharedVersionChain::kMaxCapacity) + " versions",
                       SharedVersionChain::kCapacity, capacity);
}

PyResult<SharedVersionChain> chain_new(FsPath path, ChainCapacity capacity) {
  if (auto ok = check_capacity(capacity); !ok) return std::unexpected(ok.error());
  auto made = SharedVersionChain::create_or_attach(path, capacity);
  if (!made) return os_error("opening the chain", made.error());
  return std::move(*made);
}

// Makes no `check_capacity` call: the number goes to `open` as given, and a failure there comes
// back as an OSError, not as a refused count.
PyResult<Instance<VersionChainClass>> chain_open(FsPath path, HeldCapacity capacity) {
  auto made = SharedVersionChain::open(path, capacity);
  if (!made) return os_error("attaching to the chain", made.error());
  return Instance<VersionChainClass>{std::move(*made)};
}

PyResult<Instance<VersionChainClass>> chain_reset(FsPath path, ChainCapacity capacity) {
  if (auto ok = check_capacity(capacity); !ok) return std::unexpected(ok.error());
  auto made = SharedVersionChain::reset(path, capacity);
  if (!made) return os_error("resetting the chain", made.error());
  return Instance<VersionChainClass>{std::move(*made)};
}

PyResult<void> chain_push(SharedVersionChain& c, std::uint64_t version, BytesRef value) {
  // Judged before the push, so a value that is too long raises ValueError and leaves the chain
  // untouched. An empty value passes. The order of version numbers is left to `push`, whose
  // refusal becomes an OSError.
  if (value.size() > kChainValueBytes) {
    return value_error("a value here is at most " + std::to_string(kChainValueBytes) + " bytes, got " +
                       std::to_string(value.size()));
  }
  auto pushed = c.push(version, std::as_bytes(value.data));
  if (!pushed) return os_error("writing a version", pushed.error());
  return {};
}

std::optional<ChainValue> chain_read_at(SharedVersionChain& c, std::uint64_t version) { return c.read_at(version); }
std::optional<std::tuple<std::uint64_t, ChainValue>> chain_current(SharedVersionChain& c) {
  // Number and value come from one call, so they belong to the same version. Asking for them
  // separately could pair an old number with the value of a later push.
  auto front = c.current();
  if (!front) return std::nullopt;
  return std::tuple{front->first, front->second};
}
PyResult<void> chain_clear(SharedVersionChain& c) {
  // A walk of the whole capacity: Ctrl-C stops it, and other threads run meanwhile.
  AttachedInterrupt stop(AttachedInterrupt::Others::Run);
  // The exception is handed on only when the clear was cut short and a signal handler raised.
  // `already_raised` reports an exception that is already set, so it must not be reached without
  // one.
  if (c.clear(stop.interrupt()) || !stop.raised()) return {};
  return already_raised();
}
std::uint64_t chain_capacity(SharedVersionChain& c) { return c.capacity(); }
std::uint64_t chain_len(SharedVersionChain& c) { return c.count(); }
// False from `__exit__` tells Python not to swallow an exception raised in the block.
bool chain_exit(SharedVersionChain&) { return false; }
// With 3 versions in a chain of 8 this reads `<quenlor.VersionChain 3 of 8>`.
std::string chain_repr(SharedVersionChain& c) {
  return "<quenlor.VersionChain " + std::to_string(c.count()) + " of " + std::to_string(c.capacity()) + ">";
}

template <FlushMode Mode>
PyResult<void> chain_flush(SharedVersionChain& c) {
  // Declared outside the braces so that the result outlives `detached`. The OSError is built after
  // the block, when the thread is attached to the interpreter again; Python objects must not be
  // made while detached.
  std::expected<void, IoFailure> done;
  {
    Detached detached;  // writing back may take as long as the disk does
    done = c.mapping().flush(Mode);
  }
  if (!done) return os_error("flushing", VersionChainError::io(done.error().kind()));
  return {};
}

void VersionChainClass::define(ClassBuilder<VersionChainClass>& c) {
  c.doc("VersionChain(path, capacity)\n--\n\n"
        "One value's history: every version it has had, each stamped with the version number it became "
        "current at.\n\n"
        "A reader holding a version number gets the value as it stood then, whatever has been written since. "
        "Writing does not overwrite; it adds to the front of the chain, which is what lets an old reader keep "
        "reading. The chain is bounded, so a long-lived value eventually needs its old versions cleared.");
  c.constructor<&chain_new>();
  c.static_method<&chain_open>(
      "open(path, capacity)\n--\n\nAttach to a chain another holder made, with the capacity it was made with.");
  c.static_method<&chain_reset>(
      "reset(path, capacity)\n--\n\nEmpty the chain and remake it at this capacity. Ctrl-C stops a large one part "
      "way, leaving the chain as a stopped `clear()` leaves it (a new file is not made).");
  c.method<&chain_push>(
      "push($self, version, value)\n--\n\n"
      "Write a new version. The version number must be above the one already at the front, which is what "
      "keeps the history in order.");
  c.method<&chain_read_at>(
      "read_at($self, version)\n--\n\n"
      "The value as it stood at `version`, or None when nothing had been written by then.");
  c.getter<&chain_current>(
      "current", "The version number and value at the front of the chain, or None when nothing has been written.");
  c.method<&chain_clear>(
      "clear($self)\n--\n\nThrow away every version. Ctrl-C stops a clear of a large chain part way: every version "
      "is gone already, but the chain then takes only as many new versions as the clear reached, until the next "
      "`clear()` or `reset`.");
  c.getter<&chain_capacity>("capacity", "The number of versions the chain holds.");
  // The same constant `chain_push` tests against, so a caller can check a length beforehand.
  c.class_attr("max_value_bytes", static_cast<long>(kChainValueBytes));
  c.method<&chain_flush<FlushMode::Sync>>(
      "flush($self)\n--\n\n"
      "Ask the operating system to write the mapping back to its file, and wait for it. Another process mapping "
      "the same file sees the versions without this; flushing is about surviving a machine that stops.");
  c.method<&chain_flush<FlushMode::Async>>(
      "flush_async($self)\n--\n\n"
      "Start writing the mapping back to its file and return at once, without waiting for the write to land. "
      "Nothing is on disk yet when this returns; `flush` is the form that waits.");
  add_observe(c);
  c.len<&chain_len>();
  c.enter();
  c.method<&chain_exit>(
      "__exit__($self, *_args)\n--\n\n"
      "Leave the block without closing anything, and let an exception through. Every version written inside "
      "the block is still in the chain after it, and nothing is reclaimed on the way out.");
  c.repr<&chain_repr>();
}

}  // namespace
}  // namespace quenlor::py

// Stands outside the namespaces, hence the qualified name. The class sits in an unnamed namespace,
// so it can be named only from this translation unit.
QUENLOR_CLASS(VersionChain, quenlor::py::VersionChainClass)
