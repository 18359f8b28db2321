// Python face of the region file: `Region`, with its slot area as a buffer.
#include <string>

#include "py/bind/module.hpp"
#include "py/bind/width_notes.hpp"
#include "vrel/files/shared_region.hpp"

namespace quenlor::py {
namespace {

using Capacity = BoundedCount;  // its range follows the alignment
using SlotSize = Counted<std::uint64_t, SharedRegion::kSlotSize>;
using Alignment = Counted<std::uint64_t, SharedRegion::kAlignment>;

// What each Python Region owns: the mapped region and a count of the buffers handed out over it.
struct RegionHandle {
  SharedRegion region;
  std::uint64_t exports = 0;  // buffer views taken and not yet released; changed under the exclusive borrow
};

// Nothing is copied: the span points into the Python bytes object and is good only while that
// object is alive, which here means for the length of the call.
std::span<const std::byte> as_bytes(const BytesRef& value) {
  return {reinterpret_cast<const std::byte*>(value.begin()), value.size()};
}

PyResult<RegionHandle> region_new(FsPath path, Capacity capacity, SlotSize slot_size,
                                  Alignment alignment, std::uint64_t tag) {
  // The largest capacity depends on the alignment, so it cannot be part of the argument's type as
  // it is for the slot size. A number too wide is only marked during conversion, and is refused
  // here, where the alignment is known.
  if (capacity.past_width) return past_width(capacity, SharedRegion::capacity_range(alignment));
  // One call serves the process that makes the file and those that join it later, so callers need
  // not agree on who goes first.
  auto made = SharedRegion::create_or_attach(path, RegionLayout{capacity, slot_size, alignment, tag});
  if (!made) return os_error("opening the region", made.error());
  return RegionHandle{std::move(*made)};
}

// A slot's refusal of `value`: one of another length than the slots is named in a note.
[[gnu::cold]] std::unexpected<PendingError> slot_refused(std::string_view context, const RegionHandle& self,
                                                         const RegionError& e, std::size_t value) {
  // The plain OSError is built first and is the whole answer for failures that have nothing to do
  // with length.
  auto refused = os_error(context, e);
  if (e.code != RegionError::Code::PayloadTooLarge) return refused;
  // Sets the two lengths side by side: a 10-byte value refused by a region of 8-byte slots gets a
  // note holding 8 and 10.
  return with_width_notes(std::move(refused), {{{"value", "this region's slots", self.region.slot_size()}, value}});
}

PyResult<std::uint64_t> region_allocate(RegionHandle& self, BytesRef value) {
  auto index = self.region.allocate(as_bytes(value));
  // The value's size is passed along only for that note; the decision to refuse was made by the
  // region.
  if (!index) return slot_refused("allocating a slot", self, index.error(), value.size());
  return *index;
}

PyResult<NewRef> region_get(RegionHandle& self, std::uint32_t index) {
  auto slot = self.region.slot(index);
  if (!slot) return os_error("reading a slot", slot.error());
  // PyBytes_FromStringAndSize copies the slot, so the bytes object keeps its contents when the
  // slot is written again later. memoryview(region) is the way to read without a copy.
  PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(slot->data()),
                                              static_cast<Py_ssize_t>(slot->size()));
  // On null Python has already set its own exception, usually MemoryError, and already_raised
  // passes that one on without replacing it.
  if (!bytes) return already_raised();
  return NewRef{bytes};
}

PyResult<void> region_set(RegionHandle& self, std::uint32_t index, BytesRef value) {
  auto written = self.region.set(index, as_bytes(value));
  if (!written) return slot_refused("writing a slot", self, written.error(), value.size());
  return {};
}

std::uint64_t region_capacity(RegionHandle& self) { return self.region.capacity(); }
// len() counts slots in use while the capacity getter counts all of them: with 3 slots taken out
// of 100, len(region) is 3. An empty region is therefore false in a Python truth test.
std::uint64_t region_len(RegionHandle& self) { return self.region.used(); }
// False tells Python to let an exception raised in the with block carry on. Nothing is closed or
// unmapped, so the region can still be used after the block.
bool region_exit(RegionHandle&) { return false; }

std::string region_repr(RegionHandle& self) {
  return "<quenlor.Region capacity=" + std::to_string(self.region.capacity()) +
         " slot_size=" + std::to_string(self.region.slot_size()) +
         " bytes=" + std::to_string(self.region.slots().size()) + ">";
}

struct RegionClass;
// Takes This, not a plain RegionHandle&, because the view must hold a reference to the Python
// object and the handle alone does not lead back to it.
PyResult<void> region_fill_buffer(This<RegionClass> self, Py_buffer* view, int flags);
void region_release_buffer(RegionHandle& self, Py_buffer*);

struct RegionClass {
  using Value = RegionHandle;
  static constexpr const char* name = "Region";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  static void define(ClassBuilder<RegionClass>& c) {
    c.doc("Region(path, capacity, slot_size, alignment=1, tag=0)\n--\n\n"
          "A fixed-capacity arena of equal-sized slots in a file every process maps,\n"
          "exposed to Python as a buffer.\n\n"
          "`memoryview(region)` views the whole slot area (capacity * slot_size bytes)\n"
          "in place. Slot i starts at byte i * slot_size. Slots are taken, never given\n"
          "back; their contents are not synchronised between writers.\n\n"
          "That view is read-only: the region hands out a writable buffer only to a\n"
          "caller that asks for one. To write in place, use `set(i, value)` for a whole\n"
          "slot, `struct.pack_into(fmt, region, offset, ...)`, a file's `readinto(region)`,\n"
          "or from Python 3.12 on `region.__buffer__(inspect.BufferFlags.WRITABLE)`, a\n"
          "writable memoryview. (`ctypes` `from_buffer` asks for a plain buffer and so\n"
          "refuses the region.)");
    c.constructor<&region_new>();
    c.method<&region_allocate>(
        "allocate($self, value)\n--\n\n"
        "Take a slot and write `value` into it, returning its index.");
    c.method<&region_get>("get($self, index)\n--\n\nAnswer a copy of slot `index`.");
    c.method<&region_set>(
        "set($self, index, value)\n--\n\nWrite `value`, exactly `slot_size` bytes, into slot `index`.");
    c.getter<&region_capacity>("capacity", "How many slots the region holds.");
    c.len<&region_len>();
    // The two functions work as a pair: each successful fill is matched by one release when Python
    // drops the view.
    c.buffer<&region_fill_buffer, &region_release_buffer>();
    c.enter();
    c.method<&region_exit>(
        "__exit__($self, *_args)\n--\n\n"
        "Answer False. A memoryview taken inside the block stays valid after it,\n"
        "because the view holds its own reference to the region.");
    c.repr<&region_repr>();
  }
};

// A view over the mapping itself: read-only unless a writable one is asked for. The
// view holds a reference to the region, so the mapping outlives every view.
PyResult<void> region_fill_buffer(This<RegionClass> self, Py_buffer* view, int flags) {
  std::span<std::byte> slots = self.value.region.slots();
  // memoryview() does not ask for a writable buffer and gets 1 here; readinto() does ask and gets
  // 0. Since the answer follows the request, PyBuffer_FillInfo never has to refuse a writer for
  // being read-only.
  const int readonly = (flags & PyBUF_WRITABLE) ? 0 : 1;
  // This stores the new reference to self.obj in the view, and PyBuffer_Release gives it back, so
  // the release function below must not drop it a second time.
  if (PyBuffer_FillInfo(view, self.obj, slots.data(), static_cast<Py_ssize_t>(slots.size()), readonly, flags) < 0) {
    return already_raised();
  }
  // Counted only after the fill has succeeded, because Python calls no release for a view it never
  // got.
  ++self.value.exports;
  return {};
}

void region_release_buffer(RegionHandle& self, Py_buffer*) {
  // The count is unsigned, so taking one from zero would wrap round to the largest 64-bit number;
  // the test keeps it at zero.
  if (self.exports > 0) --self.exports;
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(Region, quenlor::py::RegionClass)
