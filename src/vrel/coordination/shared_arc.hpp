// A byte value in a file that several processes hold at once, counted by its holders
// like a reference count: each handle owns one holder slot, holders of dead processes
// are swept, and the last holder to let go removes the file unless it asked to keep it.
//
//   0   u64  magic "SHAREDAR"
//   8   u64  max_holders
//   16  u64  value_bytes
//   24  40 bytes reserved
//   64  max_holders holder slots of 64 bytes (holder_table.hpp; payload 1 = held)
//   64 + 64 x max_holders: the value
//
// Slots are taken by the shared holder-slot operations: the taking marker and the
// taker's pid are written in one step, so a sweep judges a claim under way by its
// claimer (alive: left alone) and never frees a slot a live process is claiming.
//
// A handle's slot is its process's: a forked child's copy of the handle holds none,
// and letting it go neither gives the parent's slot back nor removes the file.
//
// The handle keeps the directory of its path (held_directory.hpp): the last holder
// removes its own file there, wherever the process has gone since it made the handle.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vrel/base/claim_taker.hpp"
#include "vrel/files/held_directory.hpp"
#include "vrel/files/holder_table.hpp"
#include "vrel/files/mmf_attach.hpp"

namespace quenlor {

class SharedArc {
 public:
  // Whether one file holds a geometry (at least one holder); when not, the caller's
  // RefusalNotes hears which argument broke which range.
  static bool sizes_fit(std::uint64_t max_holders, std::uint64_t value_bytes) noexcept;

  // Creates the file holding `value` or attaches the one at `path`, whose value stays
  // even when every holder before was killed: `value` then gives only the length (and
  // is otherwise ignored). Takes a holder slot.
  static std::expected<SharedArc, HolderError> create_or_attach(std::string_view path, std::span<const std::byte> value,
                                                                std::uint64_t max_holders, bool keep_on_last);
  // Attaches an existing file only, and takes a holder slot.
  static std::expected<SharedArc, HolderError> open(std::string_view path, std::uint64_t value_bytes,
                                                    std::uint64_t max_holders, bool keep_on_last);

  SharedArc(SharedArc&& other) noexcept;
  SharedArc& operator=(SharedArc&&) = delete;
  // Lets go: gives the slot back and, as the last holder without keep_on_last, removes
  // the file (a failure is one line on standard error, never an exception). A copy in
  // a forked child lets go of nothing.
  ~SharedArc();

  std::span<const std::byte> value() const noexcept { return {file_.base() + value_offset(), value_bytes_}; }
  std::uint64_t value_bytes() const noexcept { return value_bytes_; }
  // A range of the value; LayoutMismatch when it runs past the end (or overflows).
  std::expected<std::span<const std::byte>, HolderError> read_at(std::uint64_t offset, std::uint64_t length) const;
  std::expected<void, HolderError> write_at(std::uint64_t offset, std::span<const std::byte> bytes);
  // The live holders: holders of ended processes are swept first (a system call or
  // two for each slot held); claims under way count.
  std::uint64_t holders() noexcept;

  // Test-only: runs between taking a slot and marking it held, so a test can stop or
  // kill a claimer there. Null in normal use.
  static inline void (*claim_pause_for_tests)() = nullptr;

 private:
  SharedArc(std::string path, std::shared_ptr<const KeptDirectory> dir, MappedFile file, std::uint64_t max_holders,
            std::uint64_t value_bytes, bool keep)
      : path_(std::move(path)), dir_(std::move(dir)), file_(std::move(file)), max_holders_(max_holders),
        value_bytes_(value_bytes), keep_on_last_(keep) {}
  static std::expected<SharedArc, HolderError> claim(SharedArc arc);
  std::uint64_t value_offset() const noexcept { return 64 + 64 * max_holders_; }
  HolderSlots slots() const noexcept { return holder_slots(file_.base() + 64, max_holders_); }
  void let_go() noexcept;

  std::string path_;
  std::shared_ptr<const KeptDirectory> dir_;  // where path_ is
  MappedFile file_;
  std::uint64_t max_holders_;
  std::uint64_t value_bytes_;
  bool keep_on_last_;
  std::size_t own_slot_ = 0;
  ClaimTaker taker_;
  bool holding_ = false;
};

}  // namespace quenlor
