// Mapped structure files: the handle, the attach step and the create-or-attach
// protocol by which every file-backed structure gets its mapping.
//
// Typical constructor and static open of a structure:
//
//   FileKind kind = file_kinds::atomic_cell(8);                 // magic, length, header fields
//   auto made = create_or_attach_checked(path, kind, [&](std::span<std::byte> m) {
//     store_u32(m, 4, 8);  store_u64(m, 8, init);                // every field but the magic
//   });
//   auto opened = open_existing(path, kind);                     // attach only, never creates
//
// Both answer a MappedFile or an AttachError (IoError(kind) / LayoutMismatch), which the
// structure turns into its own error with attach_error_as<E>(). The raw protocol
// (create_or_attach) answers the unfolded IoFailure for callers that want its text.
//
// Guarantees: a file visible under its final name is always complete (built under a
// private staging name, magic written last with a release store, published by hard link);
// any number of threads and processes may run this on one path at once, and exactly one
// of them builds. A creator that dies holding "<file>.building" is taken for gone as soon
// as it has ended (killed and not yet reaped included): the marker names it from the
// moment it exists (written first, then linked into place). A marker that names no
// creator (a full file system's, or one another build of the protocol made) delays the
// others by 5 s. Either way they remove the stale marker and compete again.
// Every file a call creates is reported to the calling thread's CreatedFiles guard
// (created_files.hpp), so a constructor that fails later removes it again. No call
// builds in or replaces a file that is not a regular file of this process's own user
// (may_take_over, the one question every such path asks); attaching to a finished file
// of the kind, whoever made it, is sharing it.
#pragma once

#include <sys/stat.h>

#include <cerrno>

#include <array>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vrel/base/function_ref.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/files/created_files.hpp"

namespace quenlor {

static_assert(std::endian::native == std::endian::little, "mapped files are little-endian");

// The system's page size, read once.
std::size_t page_size() noexcept;

// Pre-faults a mapping for writing (MADV_POPULATE_WRITE, else MADV_WILLNEED). Off for the
// whole process when QUENLOR_NO_MMF_WARM is exactly "1" at the first warm-up. The answer
// (whether an advice was taken) is informational only.
bool warm_mapping(void* base, std::size_t len) noexcept;

// Reserves the first `length` bytes of the file behind `fd` and makes the file at least
// that long (never shorter). Every page a mapping of that length touches is then backed,
// so a full file system is this StorageFull failure (its text says "no space") rather
// than SIGBUS at a first touch later. A length beyond the file system's free space is
// refused before a byte is allocated; the size grows only once every byte is held.
// Every path that creates or extends a file it maps runs this before mapping.
std::expected<void, IoFailure> reserve_file_bytes(int fd, std::uint64_t length);

// For constructors that make many files, so that a total their file system cannot hold
// is refused before the first is made (reserve_file_bytes refuses each file alone, but
// only after those before it have taken their share): what a file of `length` bytes at
// `path` would still take, its length in whole pages less the bytes a file already
// there holds...
std::uint64_t bytes_to_take(std::string_view path, std::uint64_t length) noexcept;
// ...and whether the file system of `path`'s directory has `bytes` free for this
// process (true when that cannot be told: the making then finds out).
bool room_beside(std::string_view path, std::uint64_t bytes) noexcept;

enum class FlushMode : std::uint8_t { Sync, Async };

// A shared mapping of a structure file from offset 0, and the descriptor it came from
// (read-write or read-only, close-on-exec). Move-only; dropping it unmaps and closes.
// It holds no path: structures that need one keep their own.
class MappedFile {
 public:
  MappedFile() noexcept = default;
  MappedFile(int fd, std::byte* base, std::uint64_t len) noexcept : fd_(fd), base_(base), len_(len) {}
  MappedFile(MappedFile&& other) noexcept { *this = std::move(other); }
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { release(); }

  int fd() const noexcept { return fd_; }
  std::byte* base() const noexcept { return base_; }
  std::uint64_t len() const noexcept { return len_; }
  std::span<std::byte> bytes() const noexcept { return {base_, static_cast<std::size_t>(len_)}; }
  explicit operator bool() const noexcept { return base_ != nullptr; }

  // msync over the page-aligned mapping: Sync waits for the write-back, Async starts it.
  std::expected<void, IoFailure> flush(FlushMode mode = FlushMode::Sync) const;

  // Unmap (page-rounded) and close now; the handle is empty afterwards. Never fails.
  void release() noexcept;

 private:
  int fd_ = -1;
  std::byte* base_ = nullptr;
  std::uint64_t len_ = 0;
};

// The build lock: an exclusive flock on an open file description, held while it
// lives. Every builder in place holds it from before the first byte it writes to
// the magic it publishes last, so a file found unfinished whose lock nobody holds
// is nobody's build: a builder that dies drops it with its descriptors, at once,
// whatever became of its pid. Two descriptions of one file conflict even within
// one process; the same description takes it again freely.
class BuildLock {
 public:
  explicit BuildLock(int fd) noexcept;
  BuildLock(const BuildLock&) = delete;
  BuildLock& operator=(const BuildLock&) = delete;
  ~BuildLock();
  bool held() const noexcept { return held_; }
  bool busy() const noexcept { return err_ == EWOULDBLOCK; }  // another description holds it
  int error() const noexcept { return err_; }

 private:
  int fd_;
  bool held_ = false;
  int err_ = 0;
};

// A private anonymous mapping (in-process structures). Move-only; dropping it unmaps.
class AnonymousMapping {
 public:
  static std::expected<AnonymousMapping, IoFailure> map(std::size_t len);
  AnonymousMapping() noexcept = default;
  AnonymousMapping(AnonymousMapping&& other) noexcept { *this = std::move(other); }
  AnonymousMapping& operator=(AnonymousMapping&& other) noexcept;
  ~AnonymousMapping() { release(); }

  std::byte* base() const noexcept { return base_; }
  std::size_t len() const noexcept { return len_; }
  void release() noexcept;

 private:
  std::byte* base_ = nullptr;
  std::size_t len_ = 0;
};

// Unmaps by the shared rule: start aligned down to a page, length grown by the same
// distance, never 0. Exposed for the backings that are not a MappedFile.
void unmap_pages(void* base, std::size_t len) noexcept;

// The tag at offset 0 of a structure file: four or eight characters (or four characters
// above a 32-bit version, or a plain number) read as a big-endian integer and stored
// little-endian, so the file holds the characters reversed.
struct Magic {
  std::uint64_t value = 0;
  std::uint8_t width = 4;  // bytes: 4 or 8

  static constexpr Magic text4(const char (&s)[5]) { return {be(s, 4), 4}; }
  static constexpr Magic text8(const char (&s)[9]) { return {be(s, 8), 8}; }
  static constexpr Magic versioned(const char (&s)[5], std::uint32_t version) {
    return {(be(s, 4) << 32) | version, 8};
  }
  static constexpr Magic number64(std::uint64_t v) { return {v, 8}; }
  bool operator==(const Magic&) const = default;

  // Plain load: the file under its final name was published after the magic.
  bool matches(const std::byte* base) const noexcept;
  // Release store, after every other byte of the header.
  void publish(std::byte* base) const noexcept;

 private:
  static constexpr std::uint64_t be(const char* s, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[i]);
    return v;
  }
};

// One header comparison: the little-endian field at `offset` must equal `expected`, or
// `also` where the format accepts a second value (fields older builders left at 0).
// `name` says what the field holds (the argument it comes from, "capacity"), for the
// words that tell a refused caller what the file was made with.
struct HeaderField {
  std::uint32_t offset = 0;
  std::uint8_t width = 4;  // bytes: 4 or 8
  std::uint64_t expected = 0;
  std::uint64_t also = 0;
  bool has_also = false;
  const char* name = nullptr;
};

// What one structure file asks of the attach step: its magic, requested length, the
// header fields compared after the magic, and whether its mapping is pre-faulted.
// Built by the rows of file_kinds.hpp; checked by the one generic header_matches().
struct FileKind {
  Magic magic;
  std::uint64_t length = 0;
  bool warm = false;
  std::array<HeaderField, 6> fields{};
  std::uint8_t field_count = 0;
  // Bytes that must appear verbatim at exact_offset (the histogram's boundaries). The
  // span must outlive every call that uses the kind.
  std::span<const std::byte> exact{};
  std::uint32_t exact_offset = 0;
  const char* exact_name = nullptr;  // what they hold ("boundaries"), for a refusal's words

  constexpr FileKind& u32_at(std::uint32_t offset, std::uint64_t v, const char* name = nullptr) {
    return add({offset, 4, v, 0, false, name});
  }
  constexpr FileKind& u64_at(std::uint32_t offset, std::uint64_t v, const char* name = nullptr) {
    return add({offset, 8, v, 0, false, name});
  }
  constexpr FileKind& u32_either(std::uint32_t offset, std::uint64_t a, std::uint64_t b, const char* name = nullptr) {
    return add({offset, 4, a, b, true, name});
  }
  constexpr FileKind& u64_either(std::uint32_t offset, std::uint64_t a, std::uint64_t b, const char* name = nullptr) {
    return add({offset, 8, a, b, true, name});
  }
  constexpr FileKind& warmed() { warm = true; return *this; }

  // The magic, then every field, then the exact bytes. base covers `length` bytes.
  bool header_matches(const std::byte* base) const noexcept;
  // The same without the magic, for a header whose first word is claimed.
  bool fields_match(const std::byte* base) const noexcept;

 private:
  constexpr FileKind& add(HeaderField f) {
    fields[field_count++] = f;  // a seventh field is a compile-time error in constexpr rows
    return *this;
  }
};

// The callback that builds a new file: it receives the zero-filled mapping of the
// requested length and writes every header field and non-zero byte except the magic.
// One whose work grows with the file (a state in every slot) paces itself on the
// ambient interrupt (base/interrupt.hpp) and, told to stop, answers false or just
// returns early: the build asks the interrupt again after the init and is then
// refused with IoError(Interrupted), its magic never written and its file gone as
// after any failed build.
class FileInit {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FileInit> && std::is_invocable_v<F&, std::span<std::byte>>)
  FileInit(F&& f) noexcept  // NOLINT: implicit on purpose, as FunctionRef
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_(&run<std::remove_reference_t<F>>) {}

  // False: told to stop before the file was whole.
  bool operator()(std::span<std::byte> m) const { return call_(object_, m); }

 private:
  template <class F>
  static bool run(void* object, std::span<std::byte> m) {
    F& f = *static_cast<F*>(object);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, std::span<std::byte>>>) {
      f(m);
      return true;
    } else {
      return static_cast<bool>(f(m));
    }
  }
  void* object_;
  bool (*call_)(void*, std::span<std::byte>);
};

enum class Access : std::uint8_t { ReadWrite, ReadOnly };

// The probe: found (a mapping of the requested length whose magic matches), not yet
// (std::nullopt: missing, empty, or another magic) or an io error (a non-empty file
// shorter than requested is the SizeMismatch failure). Never creates or writes anything.
std::expected<std::optional<MappedFile>, IoFailure> attach_existing(std::string_view path, std::uint64_t length,
                                                                     Magic magic);

// Open mode, behind every static `open`: the file must exist and be complete. Missing or
// unopenable: IoError(kind); not a regular file (a FIFO is refused at once, never waited
// on), shorter than requested (empty included), other magic or header: LayoutMismatch. Warms when the kind says so, before the header is compared.
std::expected<MappedFile, AttachError> open_existing(std::string_view path, const FileKind& kind,
                                                     Access access = Access::ReadWrite);

// Attach-only, for a file whose own header states its geometry (a deque's thief): maps
// the whole file as long as it is now, read-write. Missing or unopenable: the failure;
// shorter than `at_least` bytes (empty included): the SizeMismatch failure. The caller
// checks the header and that the length it states fits MappedFile::len().
std::expected<MappedFile, IoFailure> open_existing_whole(std::string_view path, std::uint64_t at_least);

// The create-or-attach protocol over kind.length and kind.magic. Answers the unfolded
// failure; header fields beyond the magic are not compared and nothing is warmed.
// Waiting for another creator consults the ambient interrupt (base/interrupt.hpp):
// told to stop, the call answers IoError(Interrupted).
std::expected<MappedFile, IoFailure> create_or_attach(std::string_view path, const FileKind& kind, FileInit init);

// For structures whose constructor always starts afresh: a new file for `path` built
// under a private staging name (bytes reserved, magic last) and not yet in place, so a
// constructor can build and check its other files first. publish() renames it over
// what is at the path: a process that has the old file mapped keeps that file, whole
// (it is never truncated under anyone), and an attacher finds the old file or the new
// one, never a partial one. Dropping it unpublished removes the staging file, leaving
// the path as it was. Only a missing file, or one of this user's (may_take_over) that is
// empty or of this kind (its magic at offset 0), is ever replaced: a link
// (FilesystemLoop), another user's file, another kind of file or anything not a regular
// file at the path is refused (InvalidData, saying what), here and again at publish().
class StagedReplacement {
 public:
  StagedReplacement(StagedReplacement&& other) noexcept;
  StagedReplacement& operator=(StagedReplacement&&) = delete;
  StagedReplacement(const StagedReplacement&) = delete;
  ~StagedReplacement();

  std::expected<void, IoFailure> publish();

 private:
  friend std::expected<std::pair<MappedFile, StagedReplacement>, IoFailure> stage_replacement(
      std::string_view path, const FileKind& kind, FileInit init);
  StagedReplacement(std::string staging, std::string target, Magic magic, int fd, std::optional<ObjectIdentity> made)
      : staging_(std::move(staging)), target_(std::move(target)), magic_(magic), fd_(fd), made_(made) {}
  std::string staging_;  // empty once published or moved from
  std::string target_;
  Magic magic_;
  // Our own descriptor of the staged file (or -1, when the call ran out of them) and
  // its identity, to report it once published.
  int fd_;
  std::optional<ObjectIdentity> made_;
};
std::expected<std::pair<MappedFile, StagedReplacement>, IoFailure> stage_replacement(std::string_view path,
                                                                                    const FileKind& kind,
                                                                                    FileInit init);

// stage_replacement and publish at once. Nothing is warmed or compared.
std::expected<MappedFile, IoFailure> create_replacing(std::string_view path, const FileKind& kind, FileInit init);

// What a constructor runs: the protocol, the warm-up when the kind warms, the header
// check, and the fold of any failure into AttachError.
std::expected<MappedFile, AttachError> create_or_attach_checked(std::string_view path, const FileKind& kind,
                                                                FileInit init);

// Validate-or-release: the mapping when its header matches, else LayoutMismatch with
// the mapping released.
std::expected<MappedFile, AttachError> check_header(MappedFile mapped, const FileKind& kind);

// Words for what stands at `path` where a file of `kind` was asked for and refused:
// a FIFO or a socket, other content, a file of the kind made with another geometry
// ("made with capacity 8; this call asks for capacity 1024"), a truncated one. The
// same words a refusal tells the caller's RefusalNotes (refusal_notes.hpp). Nothing
// is waited on or changed.
std::string refusal_words_at(std::string_view path, const FileKind& kind);

// Words for a file of the kind at `path` that is shorter than its own header calls for:
// "{path} is {size} bytes on disk, shorter than the {needed} bytes its header calls for:
// it was truncated or damaged".
std::string truncated_words(std::string_view path, std::uint64_t size, std::uint64_t needed);

// What stands at a path that is not a regular file ("a FIFO", "a directory", ...),
// from its lstat, for a refusal's text.
const char* what_stands_at(const struct stat& st) noexcept;

// Whether the regular file at `path` begins with `magic` (a missing, short or unreadable
// file, or anything else at the path, does not). No link is followed, and a FIFO or a
// device there is not waited on.
bool file_begins_with(std::string_view path, Magic magic);

// The size of the regular file at `path` and how many of its first bytes were read
// into `out` (all it has, up to out.size()), for a look at a refused file's header;
// nothing when no regular file can be read there. As file_begins_with, it follows no
// link and waits on nothing.
struct FileHead {
  std::uint64_t size = 0;
  std::size_t read = 0;
};
std::optional<FileHead> read_file_head(std::string_view path, std::span<std::byte> out);

// Whose the object at a structure's name is, and so whether this process may take it
// over: build in it (write the first bytes of an empty file) or replace it (put a file
// of its own in its place). Only a regular file of this process's own user may be
// either. Another user's file, even an empty one left writable in a shared directory,
// is theirs: built in, it would stay theirs to write into what we keep there, and a
// replacement would take it from them. A symbolic link is never followed, and nothing
// that is not a regular file is a structure file. `st` is what lstat (or fstat of a
// descriptor opened without following a link) found at `path`. Every path that builds
// in or replaces a file asks this first. A refusal is noted for the caller
// (refusal_notes.hpp) and answered in words that say what stands there: the failure of
// a link (FilesystemLoop), else the foreign failure (LayoutMismatch to a structure).
enum class Takeover : std::uint8_t { BuildIn, Replace };
std::expected<void, IoFailure> may_take_over(std::string_view path, const struct stat& st, Takeover how);
// The question without words, for a look that refuses nothing itself (whether a file
// could be what a builder of ours left half made), is owned_by_this_user.

// Whether the structure file open as `fd` and mapped at `base` may be given a fresh
// header of `kind` where it stands (a ring's ".vyukov.bin" and ".ordering.bin", a queue's
// ".deque.bin", a static reset's file); where the reset claims the first word, asked once
// it is claimed, so that the header holds still. One of this user's may. Another user's
// may only while it already holds `kind`'s very geometry: emptying it is what any handle
// of it may do, as sharing it let this process map it, while a header of another
// geometry would put a structure of ours in place of theirs. A refusal is
// may_take_over's (Replace), noted for the caller.
std::expected<void, IoFailure> may_reset_in_place(std::string_view path, int fd, const std::byte* base,
                                                  const FileKind& kind);

// For a path where no file of `kind` was found. An empty regular file of this user's
// (may_take_over) that nobody is building is ours: it is built where it stands (bytes reserved, `init`, magic last)
// and answered. A file some process is building in place now (it holds the build
// lock, an exclusive flock, from before its first byte to its magic): nullopt, wait
// for its magic. A complete file of the kind (finished meanwhile): answered, mapped.
// Nothing there: NotFound. A link: FilesystemLoop. Anything else, a FIFO, a device or
// a file of other content, is refused at once, untouched, by the foreign failure
// (LayoutMismatch to the structure) whose text says what stands there; a shorter file
// of the kind is the SizeMismatch failure. No link is followed and no FIFO waited on.
std::expected<std::optional<MappedFile>, IoFailure> build_in_empty_file(std::string_view path, const FileKind& kind,
                                                                        FileInit init);

// Files built in place rather than published (holder tables, frame regions), mapped
// shared for `length` bytes and ready for init_or_wait. Only a file that is ours is
// ever written: the path is opened without following a link (a link is
// IoError(FilesystemLoop), its target untouched) and created exclusively when missing.
// A file this call created, or an empty one of this user's (may_take_over; another
// user's is LayoutMismatch, untouched), is ours to initialise: its bytes are
// reserved (reserve_file_bytes) before it is mapped, and a file this call created is
// removed again if that fails. An existing file must hold the claim word of this kind
// (1 while being initialised, or the magic): a file that is not a regular file, a
// shorter non-empty file, or one whose first `length` bytes hold anything else is
// LayoutMismatch, left exactly as it was. All zeros under a claim word of 0 is a
// creator between reserving and claiming, alive or killed there: in a file of this
// process's user it is answered at once, for the caller to claim (its claim and the
// creator's settle who builds); another user's is waited on for up to a second. A
// longer file keeps its length. A length beyond the signed 64-bit range is
// IoError(InvalidInput) before anything is touched.
std::expected<MappedFile, AttachError> map_in_place(std::string_view path, std::uint64_t length, Magic magic);

// For a static reset that remakes a structure file where it stands, so that handles in
// other processes keep a valid mapping (nothing is truncated under them): the file at
// `path` mapped for `kind.length` bytes when it is missing or empty (made and reserved
// as map_in_place does) or already carries the kind's magic (grown first when shorter,
// never shrunk). The caller rewrites it with atomic stores and publishes the magic last.
// Anything else at the path (a link, another user's empty file, another kind of file, a
// file that is not regular) is refused as map_in_place refuses it, untouched; so is
// another user's file of the kind made with another geometry (may_reset_in_place), which
// is neither grown nor rewritten.
std::expected<MappedFile, AttachError> map_for_reset(std::string_view path, const FileKind& kind);

// Files made where they stand rather than published (the lock file of RWLock): created
// exclusively (no link followed, mode 0o666) and build-locked at once, its bytes reserved (`reserve_file_bytes`), mapped, built by
// `init` and finished with the magic (a release store). AlreadyExists when the path is
// taken, so the caller can wait for the magic instead (build_in_empty_file tells a
// live builder from an empty file nobody builds, and from something else). A failure after the create
// removes the file again: it was ours, and a half-made one would stay unfinished for
// every later caller.
std::expected<MappedFile, IoFailure> create_in_place_exclusive(std::string_view path, const FileKind& kind,
                                                               FileInit init);

// A sibling of `path`: its last component followed by `suffix`, same directory.
// InvalidInput "{} does not name a region file" when there is no ordinary last component.
std::expected<std::string, IoFailure> sibling_path(std::string_view path, std::string_view suffix);

// Removes a regular file of this process's user; a missing file is success, and
// anything else at the path stays (a foreign failure), as remove_if_ours says.
std::expected<void, IoFailure> remove_region_file(std::string_view path);

// TimedOut: the file at `path` stayed unfinished while a builder in place held it.
IoFailure region_never_ready_error(std::string_view path);

// The in-place handshake, for memory that is already mapped and shared (a file opened
// with create, a shared-memory object): the first header word is the claim word (0
// untouched, 1 being initialised, the magic once ready; as wide as the magic). The caller
// that swaps it from 0 to 1 runs `init` and publishes the magic; the others wait as
// `wait` says and then validate the header themselves.
struct InPlaceWait {
  enum class Pace : std::uint8_t { Pause, Yield };
  enum class Until : std::uint8_t { Magic, NotClaimed, Settled };  // == magic; != 1; not 0 or 1
  Pace pace = Pace::Pause;
  Until until = Until::Magic;
  std::uint64_t max_reads = 0;              // 0: not bounded by reads
  std::chrono::nanoseconds deadline{0};     // 0: not bounded by time
};
inline constexpr InPlaceWait kFrameRegionWait{InPlaceWait::Pace::Pause, InPlaceWait::Until::Magic, 100'000'000, {}};
inline constexpr InPlaceWait kHolderTableWait{InPlaceWait::Pace::Yield, InPlaceWait::Until::NotClaimed, 0,
                                             std::chrono::seconds(5)};
inline constexpr InPlaceWait kSpscInPlaceWait{InPlaceWait::Pace::Pause, InPlaceWait::Until::Settled, 0,
                                             std::chrono::seconds(5)};
inline constexpr InPlaceWait kPeerTableWait{InPlaceWait::Pace::Pause, InPlaceWait::Until::Magic, 100'000'000, {}};

enum class InPlaceOutcome : std::uint8_t {
  Built,     // this caller initialised the header
  Ready,     // another caller did (or the word settled); validate the header now
  TimedOut,  // the wait ran out with the claim word unsettled, or the ambient
             // interrupt (base/interrupt.hpp) asked it, or this caller's init, to
             // stop (the claim then stays taken, as a builder that died leaves it)
};
// `memory` is the whole structure; its first 4 or 8 bytes (the magic's width) are the
// claim word, which must be naturally aligned.
InPlaceOutcome init_or_wait(std::span<std::byte> memory, Magic magic, const InPlaceWait& wait, FileInit init);

// Little-endian field access for initialisers and checks (the mapping is page-aligned;
// offsets are the field's natural alignment).
inline void store_u32(std::span<std::byte> m, std::size_t offset, std::uint32_t v) noexcept {
  *reinterpret_cast<std::uint32_t*>(m.data() + offset) = v;
}
inline void store_u64(std::span<std::byte> m, std::size_t offset, std::uint64_t v) noexcept {
  *reinterpret_cast<std::uint64_t*>(m.data() + offset) = v;
}

}  // namespace quenlor
