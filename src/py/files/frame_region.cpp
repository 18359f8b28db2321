// FrameRegion: a pool of fixed-size blocks in a file, for payloads too large for a ring slot.
#include <cstring>

#include "py/bind/module.hpp"
#include "py/bind/width_notes.hpp"
#include "vrel/files/frame_region.hpp"

namespace quenlor::py {
namespace {

using BlockSize = Counted<std::uint64_t, FrameRegion::kBlockSize>;
using BlockCount = BoundedCount;  // its range follows the block size

// Named early because `frame_region_open` answers an `Instance` of it, while its `define` needs
// that function's address.
struct FrameRegionClass;

PyResult<FrameRegion> frame_region_new(FsPath path, BlockSize block_size, BlockCount block_count) {
  // The range of block counts can be worked out only once the block size is known, so this width
  // check is made here and not by the argument type. It must precede the use of `block_count` as a
  // number.
  if (block_count.past_width) return past_width(block_count, FrameRegion::block_count_range(block_size));
  auto region = frame_region_create_file(path, block_size, block_count);
  if (!region) return os_error("opening the frame region", region.error());
  return std::move(*region);
}

PyResult<Instance<FrameRegionClass>> frame_region_open(FsPath path, BlockSize block_size,
                                                       BlockCount block_count);

// A payload of exactly one block passes, and so does an empty one; a longer one is refused before
// any block is taken or written, with a note that sets its size against the block size.
PyResult<void> check_payload(const FrameRegion& r, BytesRef payload) {
  if (payload.size() > r.block_size()) {
    return with_width_notes(value_error("the payload is longer than a block"),
                            {{{"payload", "this region's payloads", r.block_size(), true}, payload.size()}});
  }
  return {};
}
// Guards `copy_block`, which does not check the length itself. With blocks of 64 bytes, a length
// of 65 would read one byte beyond the block.
PyResult<void> check_length(const FrameRegion& r, std::uint64_t length) {
  if (length > r.block_size()) return value_error("the length asked for is longer than a block");
  return {};
}

// An empty optional becomes `None`: a full region is an ordinary answer here, not an exception.
std::optional<std::uint32_t> frame_allocate(FrameRegion& r) { return r.allocate(); }
void frame_free(FrameRegion& r, std::uint32_t index) { r.free(index); }

PyResult<std::optional<std::uint32_t>> frame_write_new(FrameRegion& r, BytesRef payload) {
  // Checked before `allocate`: a refusal after it would leave a block taken whose index the caller
  // never learns.
  if (auto ok = check_payload(r, payload); !ok) return std::unexpected(ok.error());
  auto block = r.allocate();
  // When the region is full nothing is written, and the empty optional is returned as it is.
  if (block) r.write_block(*block, std::as_bytes(payload.data));
  return block;
}

PyResult<void> frame_write_block(FrameRegion& r, std::uint32_t index, BytesRef payload) {
  if (auto ok = check_payload(r, payload); !ok) return ok;
  // An index past the region is skipped without an error, so the caller gets the same `None` as
  // for a write that was made. Whether the block is currently allocated is not checked.
  if (index < r.block_count()) r.write_block(index, std::as_bytes(payload.data));
  return {};
}

// Expects a length already passed by `check_length`. An index past the region gives empty bytes,
// so a short answer can mean a wrong index and not only a length of 0.
Bytes copy_block(const FrameRegion& r, std::uint32_t index, std::uint64_t length) {
  if (index >= r.block_count()) return {};
  const std::byte* start = r.block(index);
  // The pair of pointers makes the vector copy the range, so the answer no longer depends on the
  // mapping or on what is later written to the block.
  return Bytes{{reinterpret_cast<const std::uint8_t*>(start), reinterpret_cast<const std::uint8_t*>(start) + length}};
}

PyResult<Bytes> frame_read_block(FrameRegion& r, std::uint32_t index, std::uint64_t length) {
  if (auto ok = check_length(r, length); !ok) return std::unexpected(ok.error());
  return copy_block(r, index, length);
}

PyResult<Bytes> frame_take_block(FrameRegion& r, std::uint32_t index, std::uint64_t length) {
  // A refused length returns before the `free` below, so the block still belongs to the caller,
  // who can try again with a smaller length.
  if (auto ok = check_length(r, length); !ok) return std::unexpected(ok.error());
  // The copy has to be complete before the block is given back: once free, it can be taken and
  // overwritten by another process at any moment.
  Bytes copy = copy_block(r, index, length);
  // Also reached with an index past the region, after an empty copy; `free` is relied on to ignore
  // such an index.
  r.free(index);
  return copy;
}

std::uint64_t frame_block_size(FrameRegion& r) { return r.block_size(); }
std::uint64_t frame_block_count(FrameRegion& r) { return r.block_count(); }
// Gives no block back: those taken inside the `with` statement stay taken until `free` or
// `take_block` is called for them.
bool frame_exit(FrameRegion&) { return false; }

std::string frame_repr(FrameRegion& r) {
  return "<quenlor.FrameRegion " + std::to_string(r.block_count()) + " blocks of " + std::to_string(r.block_size()) +
         " bytes>";
}

struct FrameRegionClass {
  using Value = FrameRegion;
  static constexpr const char* name = "FrameRegion";
  static constexpr bool frozen = false;
  static constexpr bool thread_bound = false;
  // `write_new` and `take_block` are the one-call forms of allocate with write and of read with
  // free; the single steps stay available for a caller that fills or reads a block in several
  // goes.
  static void define(ClassBuilder<FrameRegionClass>& c) {
    c.doc(
        "FrameRegion(path, block_size, block_count)\n--\n\n"
        "A pool of fixed-size blocks in a file every process maps, for payloads too large\n"
        "for a ring slot: a producer takes a block and fills it, a consumer reads it and\n"
        "gives it back. Taking and giving back are lock-free across processes.");
    c.constructor<&frame_region_new>();
    c.static_method<&frame_region_open>(
        "open(path, block_size, block_count)\n--\n\n"
        "Attach to a frame region that already exists, raising `OSError` when there is none. "
        "`block_size` and `block_count` must be the ones it was created with, since they are its layout.");
    c.method<&frame_allocate>(
        "allocate($self)\n--\n\n"
        "Take a block, or `None` when every block is in use.");
    c.method<&frame_free>(
        "free($self, index)\n--\n\n"
        "Give a block back. Free each block once, after you are done with it; an index beyond\n"
        "the region is ignored.");
    c.method<&frame_write_new>(
        "write_new($self, payload)\n--\n\n"
        "Take a block and write `payload` at its start, in one crossing; `None` when every\n"
        "block is in use.");
    c.method<&frame_write_block>(
        "write_block($self, index, payload)\n--\n\n"
        "Write `payload` at the start of a block; the rest of the block stays as it was.");
    c.method<&frame_read_block>(
        "read_block($self, index, length)\n--\n\n"
        "The first `length` bytes of a block.");
    c.method<&frame_take_block>(
        "take_block($self, index, length)\n--\n\n"
        "Read the first `length` bytes of a block and give the block back, in one crossing.");
    c.getter<&frame_block_size>("block_size", "Bytes per block.");
    c.getter<&frame_block_count>("block_count", "How many blocks the region holds.");
    c.enter();
    c.method<&frame_exit>(
        "__exit__($self, *_args)\n--\n\n"
        "Leave the `with` block; the blocks stay as written for whoever attaches next.");
    c.repr<&frame_repr>();
  }
};

PyResult<Instance<FrameRegionClass>> frame_region_open(FsPath path, BlockSize block_size,
                                                       BlockCount block_count) {
  // The same check as in `frame_region_new`, made before the file is opened, so an oversized count
  // is reported as an argument error and not as a failure to attach.
  if (block_count.past_width) return past_width(block_count, FrameRegion::block_count_range(block_size));
  auto region = frame_region_open_file(path, block_size, block_count);
  if (!region) return os_error("attaching to the frame region", region.error());
  return Instance<FrameRegionClass>{std::move(*region)};
}

}  // namespace
}  // namespace quenlor::py

QUENLOR_CLASS(FrameRegion, quenlor::py::FrameRegionClass)
