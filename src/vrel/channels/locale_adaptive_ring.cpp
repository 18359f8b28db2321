#include "vrel/channels/locale_adaptive_ring.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vrel/adaptive/peer_claims.hpp"
#include "vrel/adaptive/ring_removal.hpp"
#include "vrel/base/process_id.hpp"
#include "vrel/base/utf8.hpp"
#include "vrel/coordination/backoff.hpp"
#include "vrel/coordination/holder_check.hpp"
#include "vrel/files/created_files.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/files/owned_removal.hpp"
#include "vrel/files/shm_file.hpp"

namespace quenlor {

namespace {

using L = PeerTableLayout;
constexpr std::uint64_t kMoving = LocaleAdaptiveRing::kMoving;
constexpr std::uint64_t kSlot = SpscRingLayout::kSlotBytes;

std::string tag_path(std::string_view path) { return std::string(path) + ".locale.tag.bin"; }
std::string gen_path(std::string_view path) { return std::string(path) + ".locale.gen.bin"; }
std::string gates_path(std::string_view path) { return std::string(path) + ".locale.gates.bin"; }
std::string file_base(std::string_view path) { return std::string(path) + ".locale.file.ring"; }

std::unexpected<RingError> fail(RingError::Code c) { return std::unexpected(RingError::of(c)); }
std::unexpected<RegistrationError> fail(RegistrationError::Code c) {
  return std::unexpected(RegistrationError::of(c));
}

// ---- who moves -----------------------------------------------------------------------

// This thread as a mover: the pid in the low half; in the high half bit 31 (so
// the word is never 0), the low 15 bits of the process's start time (bits 16-30),
// so a mover whose pid another process took since is told apart, and a serial of
// the thread (bits 0-15), so two threads of one process are.
constexpr unsigned kMoverStartBits = 15;
std::uint64_t mover_identity() noexcept {
  static std::atomic<std::uint32_t> next{1};
  thread_local const std::uint32_t serial = next.fetch_add(1, std::memory_order_relaxed) & 0xFFFF;
  const auto high = 1u << 31 | static_cast<std::uint32_t>(this_process_start_bits(kMoverStartBits)) << 16 | serial;
  return (std::uint64_t{high} << 32) | static_cast<std::uint32_t>(this_process_id());
}

bool mover_alive(std::uint64_t identity) noexcept {
  const auto pid = static_cast<std::int32_t>(static_cast<std::uint32_t>(identity));
  const std::uint64_t start = (identity >> 48) & ((std::uint64_t{1} << kMoverStartBits) - 1);
  return pid > 0 && !process_ended(pid, start, kMoverStartBits);
}

// ---- the last handle of a ring in this process removes its names ----------------------

// A ring is its tag cell, whatever path reached it: two spellings of one path are
// one ring, and one relative path from two current directories two rings.
using RingKey = std::pair<dev_t, ino_t>;
std::optional<RingKey> ring_key(const AtomicCell& tag) noexcept {
  const std::optional<ObjectIdentity> id = identity_of(tag.file().fd());
  if (!id) return std::nullopt;
  return RingKey{id->device, id->inode};
}

std::mutex g_handles_lock;
std::map<RingKey, std::uint64_t>& handles_by_ring() {
  static auto* counts = new std::map<RingKey, std::uint64_t>;  // outlives every handle
  return *counts;
}

// ---- what was found -------------------------------------------------------------------

constexpr const char kTagCell[] = "a locale ring's tag cell";
constexpr const char kGenCell[] = "a locale ring's generation cell";
constexpr const char kGatesFile[] = "a locale ring's gates file";
constexpr const char kLeftAsItIs[] = "; it is left as it is";

std::string hex(std::uint64_t v) {
  char text[19];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

std::unexpected<RingRefusal> refused(RingError e, std::string found = {}) {
  return std::unexpected(RingRefusal(e, std::move(found)));
}
std::unexpected<RingRefusal> mismatch(std::string found) { return refused(RingError::layout_mismatch(), std::move(found)); }

// What stands at `at`, where `kind`'s file (`what`) was refused as
// LayoutMismatch: something that is not a regular file, too few bytes, other
// content, or a file of the kind made for another shape. Empty when nothing
// stands there any more.
std::string found_at(const std::string& at, std::string_view what, const FileKind& kind) {
  struct stat st {};
  if (lstat_held(at, &st) != 0) return {};
  std::string out = at;
  if (!S_ISREG(st.st_mode)) return out + " is " + what_stands_at(st) + ", not " + std::string(what) + kLeftAsItIs;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Another user's empty file: in the words every structure refuses it with.
  if (size == 0 && !owned_by_this_user(st)) return refusal_words_at(at, kind);
  std::byte head[64] = {};
  const std::optional<FileHead> read = read_file_head(at, head);
  const ssize_t n = read ? static_cast<ssize_t>(read->read) : -1;
  if (size < kind.length) {
    out += " holds " + std::to_string(size) + " bytes, fewer than the " + std::to_string(kind.length) + " of ";
  } else if (n >= 8 && kind.magic.matches(head) && kind.magic == file_kinds::atomic_cell(4).magic) {
    std::uint32_t width = 0;
    std::memcpy(&width, head + 4, 4);
    out += " is an atomic cell " + std::to_string(width) + " bytes wide, not ";
  } else if (n >= static_cast<ssize_t>(kind.magic.width) && kind.magic.matches(head)) {
    out += " begins as " + std::string(what) + " does but is laid out for another size, not ";
  } else if (n > 0 && std::all_of(head, head + n, [](std::byte b) { return b == std::byte{0}; })) {
    out += " holds " + std::to_string(size) + " bytes with zeros for a header, not ";
  } else {
    out += " holds " + std::to_string(size) + " bytes that are not ";
  }
  return out + std::string(what) + kLeftAsItIs;
}

// A failure to make or attach one of the ring's own files, with what was
// found there when it is LayoutMismatch.
std::unexpected<RingRefusal> file_refused(const AttachError& e, const std::string& at, std::string_view what,
                                            const FileKind& kind) {
  const RingError error = attach_error_as<RingError>(e);
  if (error.code != RingError::Code::LayoutMismatch) return refused(error);
  return refused(error, found_at(at, what, kind));
}

// A gate word no locale ring writes: a locale beyond the three, or more calls
// counted than any machine runs.
bool gate_damaged(std::uint64_t gate) noexcept {
  return ((gate & ~kMoving) >> LocaleAdaptiveRing::kLocaleShift) >= kLocaleCount ||
         (gate & ((std::uint64_t{1} << LocaleAdaptiveRing::kLocaleShift) - 1)) > LocaleAdaptiveRing::kMaxCountedCalls;
}

// ---- the builder ----------------------------------------------------------------------

// The tag cell's builder word: who is making the ring's files. The process
// that made the cell builds the rest and frees the word when done; the others
// wait for it, checking that it lives once the wait has gone on, and one of
// them takes the word over from a builder that died (a constructor: an attach
// only reports it). The word is taken, the same way, to build again a backing
// that has gone. A build that does not finish hands the word back as it found
// it, once the files it made are gone: to the dead builder it took over from
// (so the next constructor takes the build over afresh), or free.
class Builder {
 public:
  Builder(std::atomic_ref<std::uint64_t> word, std::string tag_at, bool may_build, bool holds,
          CreatedFiles& created) noexcept
      : word_(word), tag_at_(std::move(tag_at)), may_build_(may_build), holds_(holds), created_(created) {}
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  ~Builder() {
    if (!holds_) return;
    // Freed, or given back to a builder that died, only once nothing of this
    // call's is left: a constructor that took the build over meanwhile would
    // find its files removed under it.
    created_.discard();
    std::uint64_t mine = this_process_name();
    word_.compare_exchange_strong(mine, found_, std::memory_order_acq_rel);
  }

  bool holds() const noexcept { return holds_; }
  bool may_build() const noexcept { return may_build_; }
  // Whether some process (this one included) is building now, or died building.
  bool busy() const noexcept { return word_.load(std::memory_order_acquire) != 0; }

  // Answers once no live process is building: the word is free, or this one
  // took it over from a builder that died.
  std::expected<void, RingRefusal> settle() {
    if (holds_) return {};
    const auto patience = std::chrono::steady_clock::now() + LocaleAdaptiveRing::kBuildPatience;
    RefusalBackoff backoff(ambient_interrupt());
    // Asked by the clock, not by the count of looks: on a loaded machine each
    // yield of the backoff may take a time slice, and a count of them could
    // outlast the patience before a builder long dead was ever asked about.
    HolderCheckPacer liveness;
    for (;;) {
      std::uint64_t seen = word_.load(std::memory_order_acquire);
      if (seen == 0) return {};
      if (named_pid(seen) <= 0) {
        return mismatch(tag_at_ + " names the builder " + hex(seen) + ", which is no process" + kLeftAsItIs);
      }
      if (liveness.due() && named_process_ended(seen)) {
        if (!may_build_) {
          return mismatch("the process that was building the ring of " + tag_at_ + " (pid " +
                          std::to_string(named_pid(seen)) + ") ended before it finished; construct the ring to finish it");
        }
        if (word_.compare_exchange_strong(seen, this_process_name(), std::memory_order_acq_rel)) {
          holds_ = true;
          found_ = seen;
          return {};
        }
        continue;
      }
      if (backoff.stop_requested()) return refused(RingError::io(IoErrorKind::Interrupted));
      if (std::chrono::steady_clock::now() >= patience) return refused(RingError::io(IoErrorKind::TimedOut));
      backoff.refused();
    }
  }

  // Takes the free word to build what is missing, or waits out whoever holds
  // it (then the caller looks again: that builder may have made it).
  std::expected<void, RingRefusal> take() {
    std::uint64_t free = 0;
    if (word_.compare_exchange_strong(free, this_process_name(), std::memory_order_acq_rel)) {
      holds_ = true;
      found_ = 0;
      return {};
    }
    return settle();
  }

  // The build is finished: the word is free.
  void done() noexcept {
    if (holds_) word_.store(0, std::memory_order_release);
    holds_ = false;
  }

 private:
  std::atomic_ref<std::uint64_t> word_;
  std::string tag_at_;
  bool may_build_;
  bool holds_;
  std::uint64_t found_ = 0;  // the word as this call found it before it took it
  CreatedFiles& created_;
};

bool not_found(const RingError& e) { return e.code == RingError::Code::IoError && e.kind == IoErrorKind::NotFound; }

// Stamps on a backing: a fresh region of `kind` where this handle created the
// backing, the existing one (any kind) where it attached.
std::expected<void, RingRefusal> stamp(AdaptiveRing& ring, StampKind kind) {
  return ring.add_stamps(ring.location().created ? std::optional<StampKind>(kind) : std::nullopt);
}

// ---- the shared memory as it stands ---------------------------------------------------

// The objects an attach of the shmfs backing maps, each with what it must hold.
struct ShmObject {
  std::string key;
  FileKind kind;
  const char* what;
};
std::vector<ShmObject> shm_objects(const std::string& prefix, const LocaleAdaptiveRing::Geometry& g) {
  std::vector<ShmObject> out{{prefix + "_spsc", file_kinds::spsc_ring(g.capacity), "an SPSC ring"}};
  for (std::uint64_t i = 0; i < g.max_producers; ++i) {
    for (const char* kind : {"mpsc", "mpmc"}) {
      out.push_back({ring_pair_shm(prefix, kind, i), file_kinds::spsc_ring(g.capacity), "an SPSC ring"});
    }
  }
  out.push_back({prefix + "_vyukov", file_kinds::shared_ring(g.capacity), "a shared ring"});
  out.push_back({prefix + "_peers", file_kinds::peer_table(), "a peer table"});
  if (g.stamped) out.push_back({prefix + "_ordering", file_kinds::ordering_header(), "an ordering region"});
  return out;
}

// Whether the object at `at` (a file under /dev/shm) is a regular file holding
// all of `kind`'s bytes under its magic, which its maker writes last. Nothing is
// waited on. One this process cannot look at (it may not read it, or has no
// descriptor left to) is taken as whole: the attach that follows meets the same
// failure and says it, whose the object is or what ran out, rather than this look
// taking it for damage.
bool object_whole(const std::string& at, const FileKind& kind) {
  std::byte head[8] = {};
  errno = 0;
  const std::optional<FileHead> read = read_file_head(at, std::span(head, kind.magic.width));
  if (!read) return errno == EACCES || errno == EPERM || errno == EMFILE || errno == ENFILE;
  return read->size >= kind.length && read->read == kind.magic.width && kind.magic.matches(head);
}

// What of a shared backing a process that died left behind, in words naming the
// first object or file it is about.
struct Leftover {
  std::string words;
  // Only some of its objects are gone, the rest whole: what a removal of the
  // ring's names stops half-way at. Otherwise something stands half made.
  bool half_removed = false;
};

// What of the shmfs backing stands unfinished or half removed: none when every
// object an attach maps is there whole, or when none is there at all (never
// made, or gone with a restart). Only a builder makes these objects, so while
// no live process builds, one left unfinished was left by a builder that died,
// or is damage; some gone beside the rest whole were left by a drop killed
// while it removed them. Nothing is waited on.
std::optional<Leftover> shm_unfinished(const std::string& prefix, const LocaleAdaptiveRing::Geometry& g) {
  const std::vector<ShmObject> objects = shm_objects(prefix, g);
  std::optional<std::string> first_absent, foreign;
  std::size_t absent = 0;
  for (const ShmObject& o : objects) {
    const std::string at = shm_object_path(o.key);
    struct stat st {};
    if (lstat_held(at, &st) != 0) {
      if (!first_absent) first_absent = at;
      ++absent;
    } else if (S_ISREG(st.st_mode) && !owned_by_this_user(st)) {
      // Another user's object is never counted as a part of ours, whole or
      // not: beside a part that is gone, nothing rebuilds over it. Where every
      // name stands, the attach refuses it and says whose it is.
      if (!foreign) foreign = *not_ours(at, st, S_IFREG);
    } else if (!object_whole(at, o.kind)) {
      std::string found = found_at(at, o.what, o.kind);
      return Leftover{found.empty() ? at + " went while it was looked at" : found};
    }
  }
  if (absent == 0 || absent == objects.size()) return std::nullopt;
  if (foreign) return Leftover{std::move(*foreign)};
  return Leftover{*first_absent + " is missing beside the rest of the ring's shared memory", true};
}

// Removes every object of the shmfs backing under `prefix`: the ring's names
// for `pairs` pairs (and those found past them), then its holders.
void remove_shm_objects(RemovalReport& report, const std::string& prefix, std::uint64_t pairs) {
  remove_ring_shm_names_held(report, prefix, pairs);
  remove_shm_reporting(report, prefix + "_holders");
}

// The same where a build that died left them, unfinished: a failure other than
// a missing object is the answer, and so is an object that is not ours (it
// stays, and a build beside it could not use the name).
std::expected<void, RingRefusal> remove_shm_backing(const std::string& prefix, std::uint64_t pairs) {
  RemovalReport report;
  remove_shm_objects(report, prefix, pairs);
  if (report.first_failure) return refused(RingError::io(report.first_failure->kind));
  if (report.first_left) return mismatch(std::move(report.first_left->text));
  return {};
}

// Whether the file at `at` is one a builder makes where it stands (the file
// backing's shared ring and ordering region) and left unfinished: empty
// (created, never sized), its claim word (the first eight bytes) 1, or every
// byte zero (sized, never claimed). An attach or a make would wait on it, or
// refuse it. Only a file ours to take over can be our builder's: another
// user's is theirs, and the make refuses it. Nothing is waited on.
bool unfinished_in_place(const std::string& at) {
  const SystemPath held = system_path(at);
  const int fd = ::openat(held.dir, held.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool unfinished = ::fstat(fd, &st) == 0 && owned_by_this_user(st) && (st.st_size == 0 || st.st_size >= 8);
  std::uint64_t claim = 0;
  if (unfinished && st.st_size != 0) {
    unfinished = ::pread(fd, &claim, sizeof claim, 0) == static_cast<ssize_t>(sizeof claim) && claim <= 1;
  }
  std::byte chunk[4096];
  for (off_t at_byte = 0; unfinished && claim == 0 && at_byte < st.st_size;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, at_byte);
    unfinished = n > 0 && std::all_of(chunk, chunk + n, [](std::byte b) { return b == std::byte{0}; });
    at_byte += n > 0 ? n : 0;
  }
  ::close(fd);
  return unfinished;
}

// The file backing's files that a builder makes where they stand.
std::vector<std::string> made_in_place(const std::string& base, bool stamped) {
  std::vector<std::string> out{base + ".vyukov.bin"};
  if (stamped) out.push_back(base + ".ordering.bin");
  return out;
}

// What of the file backing stands unfinished, in words: the first of those files
// left half made. (The others are published whole, or not at all.)
std::optional<Leftover> files_unfinished(const std::string& base, bool stamped) {
  for (const std::string& at : made_in_place(base, stamped)) {
    if (unfinished_in_place(at)) return Leftover{at + " was left unfinished: its maker stopped before it wrote the header"};
  }
  return std::nullopt;
}

// Removes what files_unfinished found (a builder that died left it), while it
// is a file of ours; another user's unfinished file is refused, and stays.
std::expected<void, RingRefusal> remove_unfinished_files(const std::string& base, bool stamped) {
  for (const std::string& at : made_in_place(base, stamped)) {
    if (!unfinished_in_place(at)) continue;
    auto removed = remove_if_ours(at);
    if (removed || removed.error().kind() == IoErrorKind::NotFound) continue;
    if (removed.error().is_foreign()) return mismatch(removed.error().text());
    return refused(RingError::io(removed.error().kind()));
  }
  return {};
}

// A shared backing (file or shmfs), attached with its stamps, so that a second
// constructor never resets rings (or an ordering region) other processes are
// using. One that is missing is built by the builder; where the ring was
// finished (its shmfs objects gone with a restart, or some of them with a
// removal of the ring's names that stopped half-way) a constructor takes the
// builder word to build it again, and an attach refuses. `unfinished` says
// what of the backing stands half made or half removed, before an attach
// would wait on it: the builder (one that took over from a builder that died
// among them) clears it and builds afresh; while another builds, that one is
// waited for; something half made while nobody builds was damaged, and is
// refused. `make` builds the backing with its stamps, `clear` removes what
// stood in its way.
template <class Attach, class Make, class Unfinished, class Clear>
std::expected<SharedAdaptiveRing, RingRefusal> shared_backing(Attach attach, Make make, Unfinished unfinished,
                                                              Clear clear, Builder& builder,
                                                              const std::string& missing) {
  // Takes the word to make the backing again (a constructor), or says why not.
  auto make_again = [&](const std::string& words) -> std::expected<void, RingRefusal> {
    if (!builder.may_build()) return mismatch(words + "; construct the ring to make it again");
    return builder.take();
  };
  for (;;) {
    if (std::optional<Leftover> left = unfinished(); left && !builder.holds()) {
      if (left->half_removed) {
        if (auto taken = make_again(left->words); !taken) return std::unexpected(taken.error());
        continue;
      }
      if (!builder.busy()) return mismatch(std::move(left->words));
      if (auto settled = builder.settle(); !settled) return std::unexpected(settled.error());
      continue;
    } else if (!left) {
      auto attached = attach();
      if (attached) return std::move(*attached);
      if (!not_found(attached.error().error)) return std::unexpected(std::move(attached.error()));
      if (!builder.holds()) {
        if (auto taken = make_again("the ring has no " + missing); !taken) return std::unexpected(taken.error());
        continue;
      }
    }
    if (auto cleared = clear(); !cleared) return std::unexpected(std::move(cleared.error()));
    return make();
  }
}

// Removes the name `at` of a ring removed before, while it still holds the file
// open as `fd` (not one made there since).
std::expected<void, RingRefusal> remove_stale(const std::string& at, int fd) {
  auto removed = remove_owned(at, fd);
  if (removed || removed.error().kind() == IoErrorKind::NotFound || removed.error().is_foreign()) return {};
  return refused(RingError::io(removed.error().kind()));
}

// Raises `word` to at least `floor`.
void raise_to(std::atomic_ref<std::uint64_t> word, std::uint64_t floor) noexcept {
  std::uint64_t seen = word.load(std::memory_order_acquire);
  while (seen < floor && !word.compare_exchange_weak(seen, floor, std::memory_order_acq_rel)) {
  }
}

// The claim of a given producer id on one backing; the test seam may turn it
// into GrowthFailed after the claim, as a failed publication leaves it.
std::expected<bool, RegistrationError> claim_producer(AdaptiveRing& ring, std::uint64_t id, int which) {
  auto claimed = ring.claim_producer_id(id);
  int expected = which;
  if (claimed && LocaleAdaptiveRing::fail_claim_for_tests.compare_exchange_strong(expected, -1)) {
    return fail(RegistrationError::Code::GrowthFailed);
  }
  return claimed;
}

// ---- the move's carriage ---------------------------------------------------------------

std::uint64_t room_in(const SpscRingHandle& r) noexcept { return r.capacity() - std::min(r.capacity(), r.approx_len()); }

std::uint64_t items_in(const SharedRing& r) noexcept {
  const std::uint64_t dequeue = r.view().dequeue_position();
  const std::uint64_t enqueue = r.view().enqueue_position();
  return enqueue > dequeue ? std::min(enqueue - dequeue, r.capacity()) : 0;
}

void carrying(bool in_both) {
  if (auto hook = LocaleAdaptiveRing::carrying_hook_for_tests.load(std::memory_order_relaxed)) hook(in_both);
}

// Moves everything from `from` to `to`, each item pushed into the target
// before the source lets it go; the caller has made sure `to` takes it all and
// that nobody else touches either ring meanwhile.
void carry(SpscRingHandle& from, SpscRingHandle& to) {
  while (from.pop_if([&](const std::byte* slot) {
    carrying(false);
    if (!to.push_fitting(slot, kSlot)) return false;
    carrying(true);
    return true;
  })) {
  }
}

// One item of `from` into `to` the same way, by the rings' own words (only the
// mover touches them): the target's position is taken, the item copied and
// published there, and only then is the source's position given up and its
// slot handed back for the next lap. False when `from` is empty (or `to` full).
bool carry_one(const SharedRingView& from, const SharedRingView& to) {
  const std::uint64_t d = from.dequeue_word().load(std::memory_order_acquire);
  if (from.sequence_at(d).load(std::memory_order_acquire) != d + 1) return false;
  const std::uint64_t e = to.enqueue_word().load(std::memory_order_acquire);
  if (to.sequence_at(e).load(std::memory_order_acquire) != e) return false;
  carrying(false);
  to.enqueue_word().store(e + 1, std::memory_order_release);
  std::memcpy(to.slot_at(e) + 8, from.slot_at(d) + 8, SharedRingLayout::kPayloadBytes);
  to.sequence_at(e).store(e + 1, std::memory_order_release);
  carrying(true);
  from.dequeue_word().store(d + 1, std::memory_order_release);
  from.sequence_at(d).store(d + from.capacity(), std::memory_order_release);
  return true;
}

// The rings of a place, numbered for the move record (0: none).
constexpr std::uint64_t kSpscRing = 1;
constexpr std::uint64_t kVyukovRing = 2;
constexpr std::uint64_t mpsc_ring(std::uint64_t i) noexcept { return 3 + 2 * i; }
constexpr std::uint64_t mpmc_ring(std::uint64_t i) noexcept { return 4 + 2 * i; }

// The move record: bit 63 so that a record is never 0, the source in bits
// 0-7, the target in bits 8-15, the ring being carried in bits 16-31.
constexpr std::uint64_t kRecorded = std::uint64_t{1} << 63;
constexpr unsigned kRingShift = 16;
constexpr std::uint64_t kRingBits = std::uint64_t{0xFFFF} << kRingShift;
std::uint64_t move_record(Locale source, Locale target) noexcept {
  return kRecorded | static_cast<std::uint64_t>(source) | static_cast<std::uint64_t>(target) << 8;
}
struct RecordedMove {
  Locale source;
  Locale target;
  std::uint64_t ring;
};
// None for a record no mover writes.
std::optional<RecordedMove> read_record(std::uint64_t record) noexcept {
  const std::uint64_t source = record & 0xFF;
  const std::uint64_t target = record >> 8 & 0xFF;
  const std::uint64_t ring = (record & kRingBits) >> kRingShift;
  const bool sound = (record & kRecorded) != 0 && (record & ~(kRecorded | kRingBits | 0xFFFF)) == 0 &&
                     source < kLocaleCount && target < kLocaleCount && source != target &&
                     ring <= mpmc_ring(L::kMaxProducers - 1);
  if (!sound) return std::nullopt;
  return RecordedMove{static_cast<Locale>(source), static_cast<Locale>(target), ring};
}

// The item a dead mover held in both places of one SPSC ring pair, where that
// ring's carriage began at `from_at` (the source's head) and `to_at` (the
// target's tail): the target holds one item more than the source let go of.
std::expected<void, RingError> settle_spsc(SpscRingHandle& from, SpscRingHandle& to, std::uint64_t from_at,
                                           std::uint64_t to_at) {
  const std::uint64_t let_go = from.head() - from_at;
  const std::uint64_t pushed = to.tail() - to_at;
  if (pushed == let_go) return {};
  if (pushed == let_go + 1 && from.pop_if([](const std::byte*) { return true; })) return {};
  return fail(RingError::Code::LayoutMismatch);
}

// The same for the Vyukov rings, where a dead mover may also have stopped
// between taking the target's position and publishing the item there, or
// between giving up the source's position and handing its slot back.
std::expected<void, RingError> settle_vyukov(const SharedRingView& from, const SharedRingView& to,
                                             std::uint64_t from_at, std::uint64_t to_at) {
  const std::uint64_t d = from.dequeue_position();
  const std::uint64_t let_go = d - from_at;
  const std::uint64_t pushed = to.enqueue_position() - to_at;
  if (pushed == let_go) {
    // Its slot handed back for the next lap, if that was all that was left.
    if (let_go != 0 && from.sequence_at(d - 1).load(std::memory_order_acquire) == d) {
      from.sequence_at(d - 1).store(d - 1 + from.capacity(), std::memory_order_release);
    }
    return {};
  }
  if (pushed != let_go + 1 || from.sequence_at(d).load(std::memory_order_acquire) != d + 1) {
    return fail(RingError::Code::LayoutMismatch);
  }
  const std::uint64_t e = to.enqueue_position() - 1;
  const std::uint64_t published = to.sequence_at(e).load(std::memory_order_acquire);
  if (published == e) {
    std::memcpy(to.slot_at(e) + 8, from.slot_at(d) + 8, SharedRingLayout::kPayloadBytes);
    to.sequence_at(e).store(e + 1, std::memory_order_release);
  } else if (published != e + 1) {
    return fail(RingError::Code::LayoutMismatch);
  }
  from.dequeue_word().store(d + 1, std::memory_order_release);
  from.sequence_at(d).store(d + from.capacity(), std::memory_order_release);
  return {};
}

}  // namespace

std::string locale_shm_name(std::string_view path, std::uint64_t ring_name) {
  std::string_view last;
  bool none = true;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") {
      last = part;
      none = false;
    }
    at = end + 1;
  }
  std::string component = none || last == ".." ? std::string("locale_ring") : utf8_lossy(last);
  if (ring_name == 0) return "locale_" + component;
  // The ring's name makes the prefix its own; the component only says whose it
  // is, so a long one is cut (at a character's start) to leave every object's
  // name within the 255 bytes a file name may have.
  constexpr std::size_t kKept = 64;
  if (component.size() > kKept) {
    std::size_t cut = kKept;
    while (cut > 0 && (static_cast<unsigned char>(component[cut]) & 0xC0) == 0x80) --cut;
    component.resize(cut);
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(ring_name));
  return "locale_" + component + "_" + hex;
}

LocaleAdaptiveRing::LocaleAdaptiveRing(std::string path, std::shared_ptr<const KeptDirectory> dir,
                                       std::string shm_name, Geometry g, AtomicCell tag, AtomicCell gen,
                                       LocaleGates gates, SharedAdaptiveRing anon, SharedAdaptiveRing file,
                                       SharedAdaptiveRing shm)
    : path_(std::move(path)),
      dir_(std::move(dir)),
      geometry_(g),
      tag_(std::move(tag)),
      gen_(std::move(gen)),
      gates_(std::move(gates)),
      anon_(std::move(anon)),
      file_(std::move(file)),
      shm_(std::move(shm)),
      places_{anon_.get(), file_.get(), shm_.get()},
      shm_name_(std::move(shm_name)) {
  static_assert(static_cast<int>(Locale::Anon) == 0 && static_cast<int>(Locale::File) == 1 &&
                static_cast<int>(Locale::Shmfs) == 2);
  ring_key_ = ring_key(tag_);
  if (ring_key_) {
    std::lock_guard lock(g_handles_lock);
    ++handles_by_ring()[*ring_key_];
  }
}

LocaleAdaptiveRing::~LocaleAdaptiveRing() {
  bool last = true;
  if (ring_key_) {
    std::lock_guard lock(g_handles_lock);
    auto& counts = handles_by_ring();
    auto it = counts.find(*ring_key_);
    last = it != counts.end() && --it->second == 0;
    if (last) counts.erase(it);
  }
  if (last) remove_names();
}

std::expected<SharedLocaleRing, RingRefusal> LocaleAdaptiveRing::create(std::string_view path, Geometry g) {
  return build(path, g, true);
}

std::expected<SharedLocaleRing, RingRefusal> LocaleAdaptiveRing::attach(std::string_view path, Geometry g) {
  return build(path, g, false);
}

namespace {

// A locale no locale ring writes into its tag cell, looked for before
// anything else is (a constructor never waits on a cell that names none).
std::optional<std::string> tag_found(const AtomicCell& tag, const std::string& at) {
  const std::uint32_t locale = tag.u32().load(std::memory_order_acquire);
  if (locale >= kLocaleCount) {
    return at + " names locale " + std::to_string(locale) + ", where a locale ring has three (0 anon, 1 file, 2 shmfs)" +
           kLeftAsItIs;
  }
  return std::nullopt;
}

// A random ring name, never 0. Without the system's randomness, the process
// name and the clock, mixed.
std::uint64_t fresh_ring_name() noexcept {
  std::uint64_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
    v = this_process_name() ^ static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int round = 0; round < 2; ++round) {
      v ^= v >> 31;
      v *= 0x9E3779B97F4A7C15ull;
    }
  }
  return v == 0 ? 1 : v;
}

// The ring name in the tag cell at `at`, read without waiting on anything
// there; none when no tag cell of a locale ring stands there.
std::optional<std::uint64_t> ring_name_at(const std::string& at, std::size_t offset) {
  std::byte cell[AtomicCell::kFileLength] = {};
  const std::optional<FileHead> read = read_file_head(at, cell);
  if (!read || read->read != sizeof cell || !file_kinds::atomic_cell(4).header_matches(cell)) return std::nullopt;
  std::uint64_t name = 0;
  std::memcpy(&name, cell + offset, sizeof name);
  return name;
}

// The geometry as the tag cell keeps it: the capacity, and the counts word
// (max_producers in bits 0-31, max_consumers in bits 32-62, stamped in bit 63).
std::uint64_t counts_word(const LocaleAdaptiveRing::Geometry& g) noexcept {
  return (g.max_producers & 0xFFFF'FFFF) | (g.max_consumers & 0x7FFF'FFFF) << 32 |
         static_cast<std::uint64_t>(g.stamped) << 63;
}

// "capacity 64, max_producers 2": the fields of `made` that differ from `asked`.
std::string differing(const LocaleAdaptiveRing::Geometry& made, const LocaleAdaptiveRing::Geometry& asked,
                      bool of_made) {
  const LocaleAdaptiveRing::Geometry& g = of_made ? made : asked;
  std::string out;
  auto add = [&](bool differs, std::string words) {
    if (!differs) return;
    if (!out.empty()) out += ", ";
    out += words;
  };
  add(made.capacity != asked.capacity, "capacity " + std::to_string(g.capacity));
  add(made.max_producers != asked.max_producers, "max_producers " + std::to_string(g.max_producers));
  add(made.max_consumers != asked.max_consumers, "max_consumers " + std::to_string(g.max_consumers));
  add(made.stamped != asked.stamped, g.stamped ? "stamps" : "no stamps");
  return out;
}

}  // namespace

std::expected<SharedLocaleRing, RingRefusal> LocaleAdaptiveRing::build(std::string_view path, Geometry g,
                                                                         bool create) {
  const auto [P, C, cap] = std::tuple{g.max_producers, g.max_consumers, g.capacity};
  const std::string base = file_base(path);
  const std::string tag_at = tag_path(path);
  const std::string gen_at = gen_path(path);
  const std::string gates_at = gates_path(path);
  // The name a tag cell made here would carry; the one there, if a ring stands.
  const std::uint64_t fresh_name = fresh_ring_name();
  // A ring either place cannot hold is refused before anything is made: one no file
  // holds as the size it is (its range told to the caller's RefusalNotes); an attach
  // to one, as any ring of another geometry, before anything is looked at.
  if (!SpscRingLayout::kCapacity.check(cap)) {
    return refused(create ? RingError::io(IoErrorKind::FileTooLarge) : RingError::layout_mismatch());
  }
  // Every file of the ring goes into the directory the handle keeps.
  KeepingDirectory keeping(tag_at, {});
  if (create) {
    const std::string name = locale_shm_name(path, ring_name_at(tag_at, kNameAt).value_or(fresh_name));
    if (!room_beside(base, AdaptiveRing::bytes_to_create_files(base, P, cap)) ||
        !room_beside(shm_object_path(name), AdaptiveRing::bytes_to_create_shm(name, P, cap))) {
      return refused(RingError::io(IoErrorKind::StorageFull));
    }
  }
  CreatedFiles created;  // a refused build leaves none of the files it made

  // The tag cell first: whoever makes it names itself its builder, and gives
  // the ring its name and geometry, before anyone can see it.
  bool built_tag = false;
  const AtomicCell::SpareInit tag_words[] = {{kBuilderAt, this_process_name()},
                                             {kNameAt, fresh_name},
                                             {kCapacityAt, cap},
                                             {kCountsAt, counts_word(g)}};
  auto tag = create ? AtomicCell::create_or_attach(tag_at, 4, 0, &built_tag, tag_words) : AtomicCell::open(tag_at, 4);
  if (!tag) return file_refused(tag.error(), tag_at, kTagCell, file_kinds::atomic_cell(4));
  if (auto wrong = tag_found(*tag, tag_at)) return mismatch(std::move(*wrong));
  // Another geometry is refused at once, never waited for: a handle of other
  // counts would send into rings the others never map.
  if (const std::uint64_t made_cap = tag->spare_u64(kCapacityAt).load(std::memory_order_acquire); made_cap != 0) {
    const std::uint64_t counts = tag->spare_u64(kCountsAt).load(std::memory_order_acquire);
    const Geometry made{made_cap, counts & 0xFFFF'FFFF, counts >> 32 & 0x7FFF'FFFF, (counts >> 63) != 0};
    if (made_cap != cap || counts != counts_word(g)) {
      return mismatch(tag_at + " holds a locale ring made with " + differing(made, g, true) + "; this call asks for " +
                      differing(made, g, false));
    }
  }
  const std::string name = locale_shm_name(path, tag->spare_u64(kNameAt).load(std::memory_order_acquire));
  Builder builder(tag->spare_u64(kBuilderAt), tag_at, create, built_tag, created);
  if (auto settled = builder.settle(); !settled) return std::unexpected(settled.error());

  // Cells found beside a tag cell this call made belong to a ring removed before
  // it (by a drop killed between the cells, or one still under way, which
  // removes them only while they are its own): each is made anew in its place
  // when sound, refused as another's file when not.
  if (built_tag) {
    if (auto stale = AtomicCell::open(gen_at, 8)) {
      if (auto wrong = gen_found(*stale)) {
        return mismatch(gen_at + " was there before the tag cell beside it was made, so it goes with no ring here (" +
                        *wrong + ")" + kLeftAsItIs);
      }
      if (auto removed = remove_stale(gen_at, stale->file().fd()); !removed) return std::unexpected(removed.error());
    }
    if (auto stale = LocaleGates::open(gates_at)) {
      if (auto wrong = stale->unsound(gates_at)) return mismatch(std::move(*wrong));
      if (auto removed = remove_stale(gates_at, stale->fd()); !removed) return std::unexpected(removed.error());
    }
  }

  // The generation cell: made by the builder, its send gate naming the tag's
  // locale; one found beside a tag cell this call made goes with no ring here,
  // and a finished ring's tag cell without one is no ring.
  bool built_gen = false;
  const std::uint64_t gate = std::uint64_t{tag->u32().load(std::memory_order_acquire)} << kLocaleShift;
  const AtomicCell::SpareInit send_gate_word[] = {{kSendGateAt, gate}};
  auto gen = builder.holds() ? AtomicCell::create_or_attach(gen_at, 8, 0, &built_gen, send_gate_word)
                             : AtomicCell::open(gen_at, 8);
  if (!gen) {
    if (gen.error() == AttachError::io(IoErrorKind::NotFound)) {
      return mismatch(tag_at + " stands without the generation cell " + gen_at +
                      " that goes with it (a ring removed half-way, or another's file)" + kLeftAsItIs);
    }
    return file_refused(gen.error(), gen_at, kGenCell, file_kinds::atomic_cell(8));
  }
  if (built_tag && !built_gen) {
    return mismatch(gen_at + " was there before the tag cell beside it was made, so it goes with no ring here " +
                    "(a ring removed half-way, or another's file)" + kLeftAsItIs);
  }
  // Words no locale ring writes are refused before anything more is made (a
  // dead mover's move is not: the first call to meet it takes it over).
  if (auto wrong = cells_found(*tag, *gen, path)) return mismatch(std::move(*wrong));
  auto gates = create ? LocaleGates::create_or_attach(gates_at) : LocaleGates::open(gates_at);
  if (!gates) return file_refused(gates.error(), gates_at, kGatesFile, file_kinds::locale_gates(LocaleGates::kSlots));
  if (auto wrong = gates->unsound(gates_at)) return mismatch(std::move(*wrong));

  // tsc where the processor's counter is invariant, else a shared counter.
  const StampKind kind = g.stamped ? automatic_stamp_kind() : StampKind{};
  auto with_stamps = [&](std::expected<SharedAdaptiveRing, RingError> ring) -> std::expected<SharedAdaptiveRing, RingRefusal> {
    if (!ring) return std::unexpected(ring.error());
    if (g.stamped) {
      if (auto stamped = stamp(**ring, kind); !stamped) return std::unexpected(stamped.error());
    }
    return std::move(*ring);
  };
  auto anon = with_stamps(AdaptiveRing::new_anonymous(P, C, cap));
  if (!anon) return std::unexpected(anon.error());
  auto file = shared_backing([&] { return with_stamps(AdaptiveRing::attach_files(base, P, C, cap, keeping.held())); },
                             [&] { return with_stamps(AdaptiveRing::create_files(base, P, C, cap, keeping.held())); },
                             [&] { return files_unfinished(base, g.stamped); },
                             [&] { return remove_unfinished_files(base, g.stamped); }, builder,
                             "file backing (" + base + ".peers.bin is missing)");
  if (!file) return std::unexpected(file.error());
  auto shm = shared_backing([&] { return with_stamps(AdaptiveRing::attach_shm(name, P, C, cap)); },
                            [&] { return with_stamps(AdaptiveRing::create_shm(name, P, C, cap)); },
                            [&] { return shm_unfinished(name, g); },
                            [&] { return remove_shm_backing(name, P); }, builder,
                            "shared memory (" + name + "_peers is missing)");
  if (!shm) return std::unexpected(shm.error());
  auto kept = keeping.kept();
  if (!kept) return refused(RingError::io(kept.error().kind()));
  builder.done();
  created.keep();
  return SharedLocaleRing(new LocaleAdaptiveRing(std::string(path), std::move(*kept), name, g, std::move(*tag),
                                                 std::move(*gen), std::move(*gates), std::move(*anon),
                                                 std::move(*file), std::move(*shm)));
}

std::optional<Locale> LocaleAdaptiveRing::locale() const noexcept {
  const std::uint32_t tag = tag_.u32().load(std::memory_order_acquire);
  if (tag >= kLocaleCount) return std::nullopt;
  return static_cast<Locale>(tag);
}

std::uint64_t LocaleAdaptiveRing::generation() const noexcept {
  return gen_.u64().load(std::memory_order_acquire);
}

std::optional<std::string> LocaleAdaptiveRing::unsound() const {
  if (auto cells = cells_found(tag_, gen_, path_)) return cells;
  for (const AdaptiveRing* place : places_) {
    if (auto found = place->unsound()) return found;
  }
  return std::nullopt;
}

std::optional<std::string> LocaleAdaptiveRing::cells_found(const AtomicCell& tag, const AtomicCell& gen,
                                                            std::string_view path) {
  const std::string tag_at = tag_path(path);
  const std::string gen_at = gen_path(path);
  if (auto wrong = tag_found(tag, tag_at)) return wrong;
  if (auto wrong = gen_found(gen)) return gen_at + " " + *wrong + kLeftAsItIs;
  const auto send_gate = gen.spare_u64(kSendGateAt);
  const auto recv_gate = tag.spare_u64(kRecvGateAt);
  const auto mover = gen.spare_u64(kMoverAt);
  const auto record = gen.spare_u64(kRecordAt);
  if (const std::uint64_t seen = recv_gate.load(std::memory_order_acquire); gate_damaged(seen)) {
    return tag_at + " holds the receive gate " + hex(seen) + ", which no locale ring writes" + kLeftAsItIs;
  }
  // A quiet ring's gates name its tag's locale. Looked at only while the
  // generation stands and no mover is named, so a move passing meanwhile is
  // never taken for damage.
  for (int look = 0; look < 3; ++look) {
    const std::uint64_t before = gen.u64().load(std::memory_order_acquire);
    const bool quiet = mover.load(std::memory_order_acquire) == 0 && record.load(std::memory_order_acquire) == 0;
    const std::uint64_t send = send_gate.load(std::memory_order_acquire);
    const std::uint64_t receive = recv_gate.load(std::memory_order_acquire);
    const std::uint32_t live = tag.u32().load(std::memory_order_acquire);
    if (!quiet || mover.load(std::memory_order_acquire) != 0 || gen.u64().load(std::memory_order_acquire) != before) {
      continue;
    }
    if (((send | receive) & kMoving) != 0) return std::nullopt;  // move bits no mover names: taken over
    if (send >> kLocaleShift != live || receive >> kLocaleShift != live) {
      return gen_at + " and " + tag_at + " disagree: the gates name locales " + std::to_string(send >> kLocaleShift) +
             " and " + std::to_string(receive >> kLocaleShift) + " where the tag names " + std::to_string(live) +
             kLeftAsItIs;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> LocaleAdaptiveRing::gen_found(const AtomicCell& gen) {
  if (const std::uint64_t seen = gen.spare_u64(kSendGateAt).load(std::memory_order_acquire); gate_damaged(seen)) {
    return "holds the send gate " + hex(seen) + ", which no locale ring writes";
  }
  // A mover names itself with the top bit set, so that its word is never 0.
  if (const std::uint64_t named = gen.spare_u64(kMoverAt).load(std::memory_order_acquire);
      named != 0 && ((named >> 63) == 0 || named_pid(named) <= 0)) {
    return "names the mover " + hex(named) + ", which is no thread";
  }
  if (const std::uint64_t seen = gen.spare_u64(kRecordAt).load(std::memory_order_acquire);
      seen != 0 && !read_record(seen)) {
    return "holds the move record " + hex(seen) + ", which names no move";
  }
  return std::nullopt;
}

AdaptiveRing& LocaleAdaptiveRing::backing(Locale l) const noexcept {
  switch (l) {
    case Locale::Anon: return *anon_;
    case Locale::File: return *file_;
    case Locale::Shmfs: return *shm_;
  }
  return *anon_;
}

// ---- the gates ---------------------------------------------------------------------------

namespace {

constexpr std::uint64_t kCountMask = (std::uint64_t{1} << LocaleAdaptiveRing::kLocaleShift) - 1;
constexpr unsigned kLocaleShift = LocaleAdaptiveRing::kLocaleShift;

std::uint64_t locale_bits(Locale l) noexcept { return std::uint64_t{static_cast<std::uint32_t>(l)} << kLocaleShift; }

}  // namespace

// Inline in the calls below: a small word answered in a register.
inline std::uint32_t LocaleAdaptiveRing::enter(Passage& p, const Interrupt& stop) {
  std::uint64_t seen;
  if (p.line != nullptr) {
    LocaleGates::announce(*p.line);
    seen = send_gate().load(std::memory_order_acquire);
  } else {
    // Every line is taken: a seat for this call, claimed sequentially
    // consistent, and the bit read the same way (locale_gates.hpp).
    p.seat = gates_.seat(stop);
    if (p.seat == nullptr) return kStopped;
    seen = send_gate().load(std::memory_order_seq_cst);
  }
  const std::uint64_t live = (seen & ~kMoving) >> kLocaleShift;
  if ((seen & kMoving) == 0 && live < kLocaleCount) return static_cast<std::uint32_t>(live);
  leave(p);
  return (seen & kMoving) != 0 ? kMovingNow : kDamaged;
}

inline void LocaleAdaptiveRing::leave(Passage& p) noexcept {
  if (p.line != nullptr) {
    LocaleGates::withdraw(*p.line);
  } else {
    LocaleGates::give_back(*p.seat);
  }
}

std::expected<void, RingError> LocaleAdaptiveRing::claim_mover(const Interrupt& stop) {
  const std::uint64_t me = mover_identity();
  RefusalBackoff backoff(stop);
  for (;;) {
    std::uint64_t seen = mover().load(std::memory_order_acquire);
    // A mover that died left the word (and perhaps the move bits) behind: its
    // move is over, and the next mover takes the word from it.
    if ((seen == 0 || !mover_alive(seen)) &&
        mover().compare_exchange_strong(seen, me, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return {};
    }
    if (backoff.stop_requested()) return std::unexpected(RingError::io(IoErrorKind::Interrupted));
    backoff.refused();
  }
}

void LocaleAdaptiveRing::release_mover() noexcept {
  // A move left half done (a finish that failed or was stopped: its record
  // stands) keeps sends and receives out, or they would use the source while
  // its oldest items wait in the target; whoever meets the shut gates finishes
  // it (end_dead_move).
  if (move_under_way().load(std::memory_order_acquire) == 0) open_gates();
  // The word is free only once sends and receives may go on.
  mover().store(0, std::memory_order_release);
}

void LocaleAdaptiveRing::open_gates() noexcept {
  // The gates learn the live locale from the tag in the same step that lets
  // sends and receives in again; a damaged tag leaves their locale as it was.
  const std::uint32_t tag = tag_.u32().load(std::memory_order_acquire);
  for (auto gate : {send_gate(), recv_gate()}) {
    std::uint64_t seen = gate.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint64_t live = tag < kLocaleCount ? locale_bits(static_cast<Locale>(tag)) : seen & ~kCountMask & ~kMoving;
      if (gate.compare_exchange_weak(seen, (seen & kCountMask) | live, std::memory_order_release,
                                     std::memory_order_relaxed)) {
        break;
      }
    }
  }
}

std::expected<bool, RingError> LocaleAdaptiveRing::end_dead_move(const Interrupt& stop) {
  // Read before the gates: a mover names itself before it shuts them and opens
  // them before it lets the word go, so move bits seen after a free word were
  // left by nobody alive (or set by a mover come since, whom the claim below
  // then waits for).
  const std::uint64_t seen = mover().load(std::memory_order_acquire);
  if (seen != 0 && mover_alive(seen)) return false;
  if (seen == 0 && move_under_way().load(std::memory_order_acquire) == 0 &&
      ((send_gate().load(std::memory_order_acquire) | recv_gate().load(std::memory_order_acquire)) & kMoving) == 0) {
    return true;  // ended meanwhile: look again
  }
  // Taking the word over finishes what was left and lets the sends and
  // receives in again.
  auto ended = alone([] { return std::expected<void, RingError>{}; }, stop);
  if (ended) return true;
  if (ended.error().code == RingError::Code::LayoutMismatch) return std::unexpected(ended.error());
  return false;
}

template <class Call>
auto LocaleAdaptiveRing::past_the_gates(const Interrupt& stop, Call call)
    -> decltype(call(std::declval<AdaptiveRing&>())) {
  RefusalBackoff backoff(stop);
  Passage p{gates_.line(), nullptr};
  for (;;) {
    const std::uint32_t live = enter(p, stop);
    if (live < kLocaleCount) {
      auto done = call(backing(static_cast<Locale>(live)));
      leave(p);
      return done;
    }
    if (live == kDamaged) return fail(RingError::Code::LayoutMismatch);
    if (live == kStopped) return std::unexpected(RingError::io(IoErrorKind::Interrupted));
    auto ended = end_dead_move(stop);
    if (!ended) return std::unexpected(ended.error());
    if (*ended) continue;
    // A move under way, or one whose end failed or was stopped: wait for it.
    if (backoff.stop_requested()) return std::unexpected(RingError::io(IoErrorKind::Interrupted));
    backoff.refused();
  }
}

std::expected<void, RingError> LocaleAdaptiveRing::send_whole(std::uint64_t producer, std::span<const std::byte> item,
                                                              const Interrupt& stop) {
  return past_the_gates(stop, [&](AdaptiveRing& place) -> std::expected<void, RingError> {
    auto sent = place.send(producer, item);
    // Answered field by field: copying the whole answer back would read two
    // bytes stored one by one, a load that waits for every store before it
    // (the slot's among them) to leave the core.
    if (sent) return {};
    return std::unexpected(sent.error());
  });
}

std::expected<std::uint64_t, RingError> LocaleAdaptiveRing::recv_whole(std::uint64_t consumer,
                                                                       std::span<std::byte> out,
                                                                       const Interrupt& stop) {
  // A receive that met a move and answered Empty would say the ring held
  // nothing while every item it holds is in the move's hands: a caller
  // draining to the end (or a managed handle's own thread moving meanwhile)
  // would stop short of items that were sent. It waits for the move instead,
  // as a send does, and then takes from the place the move left live.
  return past_the_gates(stop, [&](AdaptiveRing& place) -> std::expected<std::uint64_t, RingError> {
    auto got = place.recv(consumer, out);
    if (got) return *got;  // field by field, as in send
    return std::unexpected(got.error());
  });
}

// ---- the move ---------------------------------------------------------------------------

std::expected<void, RingError> LocaleAdaptiveRing::migrate_to(Locale target, const Interrupt& stop) {
  return alone(
      [&]() -> std::expected<void, RingError> {
        const std::optional<Locale> source = locale();
        if (!source) return fail(RingError::Code::LayoutMismatch);
        if (*source == target) return {};
        gen_.u64().fetch_add(1, std::memory_order_acq_rel);
        return carry_over(*source, target);
      },
      stop);
}

template <class Body>
std::expected<void, RingError> LocaleAdaptiveRing::alone(Body body, const Interrupt& stop) {
  if (auto claimed = claim_mover(stop); !claimed) return claimed;
  // Gates no locale ring writes (a count no machine reaches, a place beyond
  // the three) or a tag that names no place are damage: never waited on, and
  // left as they are.
  if (gate_damaged(send_gate().load(std::memory_order_acquire)) ||
      gate_damaged(recv_gate().load(std::memory_order_acquire)) || !locale()) {
    mover().store(0, std::memory_order_release);
    return fail(RingError::Code::LayoutMismatch);
  }
  struct Release {
    LocaleAdaptiveRing* self;
    ~Release() { self->release_mover(); }
  } release{this};
  for (auto gate : {send_gate(), recv_gate()}) gate.fetch_or(kMoving, std::memory_order_seq_cst);
  const auto patience = std::chrono::steady_clock::now() + kDrainPatience;
  if (!gates_.wait_idle(patience, stop)) {
    return std::unexpected(RingError::io(stop.requested() ? IoErrorKind::Interrupted : IoErrorKind::TimedOut));
  }
  if (auto finished = finish_abandoned_move(); !finished) return finished;
  return body();
}

void LocaleAdaptiveRing::note_carriage(std::uint64_t ring, std::uint64_t from_at, std::uint64_t to_at) noexcept {
  // The ring goes out of the record while its two positions change, so the
  // record never names a ring with another ring's positions, whenever the
  // mover stops.
  const std::uint64_t move = move_under_way().load(std::memory_order_relaxed) & ~kRingBits;
  move_under_way().store(move, std::memory_order_release);
  carried_from().store(from_at, std::memory_order_release);
  carried_to().store(to_at, std::memory_order_release);
  move_under_way().store(move | ring << kRingShift, std::memory_order_release);
}

std::expected<void, RingError> LocaleAdaptiveRing::carry_over(Locale source, Locale target) {
  // Recorded before the first item leaves the source, cleared once the tag
  // names the target: a mover killed in between left a record behind, and
  // the next one carries the rest over (finish_abandoned_move).
  move_under_way().store(move_record(source, target), std::memory_order_seq_cst);
  auto carried = drain_into(backing(source), backing(target));
  // A refused carriage refuses before it takes an item: the source is whole.
  if (carried) tag_.u32().store(static_cast<std::uint32_t>(target), std::memory_order_release);
  move_under_way().store(0, std::memory_order_release);
  return carried;
}

std::expected<void, RingError> LocaleAdaptiveRing::finish_abandoned_move() {
  const std::uint64_t record = move_under_way().load(std::memory_order_acquire);
  if (record == 0) return {};
  // A record no mover writes stays, and the ring with it: nothing more is
  // carried on words that may say anything.
  const std::optional<RecordedMove> move = read_record(record);
  const std::optional<Locale> tag = locale();
  if (!move || !tag || (*tag != move->source && *tag != move->target)) return fail(RingError::Code::LayoutMismatch);
  // Finished but for the record; or a move into the dead mover's own memory,
  // which went with it (and with it the items carried there: the rest are
  // still in the source, which stays live).
  if (*tag == move->target || move->target == Locale::Anon) {
    move_under_way().store(0, std::memory_order_release);
    return {};
  }
  AdaptiveRing& from = backing(move->source);
  AdaptiveRing& to = backing(move->target);
  from.resync_if_moved();
  to.resync_if_moved();
  // An item the dead mover held in both places is let go of in the source.
  // Out of `anon`, the source was the dead mover's own memory: what it held
  // there is gone, and what it carried stands once, in the target. This
  // handle's own `anon` items follow as the rest.
  if (move->source != Locale::Anon && move->ring != 0) {
    if (auto settled = settle_item_in_hand(from, to, move->ring); !settled) return settled;
  }
  // The rest follows the items already carried, ring by ring, and the target
  // goes live. Were the target found too small, its mover had taken nothing.
  auto carried = drain_into(from, to);
  if (!carried && carried.error().code != RingError::Code::Full) return carried;  // the record stays for the next
  if (carried) tag_.u32().store(static_cast<std::uint32_t>(move->target), std::memory_order_release);
  move_under_way().store(0, std::memory_order_release);
  return {};
}

std::expected<void, RingError> LocaleAdaptiveRing::settle_item_in_hand(AdaptiveRing& from, AdaptiveRing& to,
                                                                       std::uint64_t ring) {
  const std::uint64_t from_at = carried_from().load(std::memory_order_acquire);
  const std::uint64_t to_at = carried_to().load(std::memory_order_acquire);
  if (ring == kSpscRing) return settle_spsc(from.spsc(), to.spsc(), from_at, to_at);
  if (ring == kVyukovRing) return settle_vyukov(from.vyukov().view(), to.vyukov().view(), from_at, to_at);
  const std::uint64_t pair = (ring - 3) / 2;
  const bool mpsc = ring == mpsc_ring(pair);
  const RingList from_rings = *(mpsc ? from.mpsc_rings() : from.mpmc_rings());
  const RingList to_rings = *(mpsc ? to.mpsc_rings() : to.mpmc_rings());
  if (pair >= from_rings.rings.size() || pair >= to_rings.rings.size()) return fail(RingError::Code::LayoutMismatch);
  return settle_spsc(*from_rings.rings[pair], *to_rings.rings[pair], from_at, to_at);
}

std::expected<void, RingError> LocaleAdaptiveRing::drain_into(AdaptiveRing& from, AdaptiveRing& to) {
  from.resync_if_moved();
  to.resync_if_moved();
  RingList from_mpsc = *from.mpsc_rings();
  RingList from_mpmc = *from.mpmc_rings();
  const std::uint64_t pairs = std::min(from_mpsc.rings.size(), from_mpmc.rings.size());
  // The target needs a pair for every pair of the source that holds items.
  std::uint64_t needed = 0;
  for (std::uint64_t i = 0; i < pairs; ++i) {
    if (from_mpsc.rings[i]->approx_len() + from_mpmc.rings[i]->approx_len() != 0) needed = i + 1;
  }
  if (auto published = to.publish_rings(needed); !published) return published;
  RingList to_mpsc = *to.mpsc_rings();
  RingList to_mpmc = *to.mpmc_rings();
  if (to_mpsc.rings.size() < needed || to_mpmc.rings.size() < needed) return fail(RingError::Code::LayoutMismatch);
  // Room for everything first, so that the move carries all or nothing.
  bool fits = from.spsc().approx_len() <= room_in(to.spsc()) &&
              items_in(from.vyukov()) <= to.vyukov().capacity() - items_in(to.vyukov());
  for (std::uint64_t i = 0; fits && i < needed; ++i) {
    fits = from_mpsc.rings[i]->approx_len() <= room_in(*to_mpsc.rings[i]) &&
           from_mpmc.rings[i]->approx_len() <= room_in(*to_mpmc.rings[i]);
  }
  if (!fits) return fail(RingError::Code::Full);
  auto carry_ring = [&](std::uint64_t ring, SpscRingHandle& a, SpscRingHandle& b) {
    if (!a.has_waiting()) return;
    note_carriage(ring, a.head(), b.tail());
    carry(a, b);
  };
  carry_ring(kSpscRing, from.spsc(), to.spsc());
  for (std::uint64_t i = 0; i < needed; ++i) {
    carry_ring(mpsc_ring(i), *from_mpsc.rings[i], *to_mpsc.rings[i]);
    carry_ring(mpmc_ring(i), *from_mpmc.rings[i], *to_mpmc.rings[i]);
  }
  const SharedRingView from_vyukov = from.vyukov().view();
  const SharedRingView to_vyukov = to.vyukov().view();
  if (items_in(from.vyukov()) != 0) {
    note_carriage(kVyukovRing, from_vyukov.dequeue_position(), to_vyukov.enqueue_position());
    while (carry_one(from_vyukov, to_vyukov)) {
    }
  }
  // Moved slots keep their stamps: the target's stamps must not go below them
  // (a counter is per place), nor its producers' last stamps.
  if (const OrderingRegion* source = from.ordering(); source != nullptr && to.ordering() != nullptr) {
    OrderingRegion& target = *to.ordering();
    raise_to(target.stamp_counter(), source->stamp_counter().load(std::memory_order_acquire));
    for (std::uint64_t p = 0; p < std::min<std::uint64_t>(std::max<std::uint64_t>(pairs, 1), OrderingLayout::kEntries);
         ++p) {
      const std::uint64_t last = source->settled(p).load(std::memory_order_acquire);
      raise_to(target.taken(p), last);
      raise_to(target.settled(p), last);
    }
  }
  // Every handle of the target looks again, and so learns which of its
  // backings now hold items (it drains those before its current one).
  to.peers().step_generation();
  return {};
}

// ---- ordering settings --------------------------------------------------------------------

std::optional<OrderingMode> LocaleAdaptiveRing::ordering_mode() const {
  const std::optional<Locale> live = locale();
  if (!live) return std::nullopt;
  const OrderingRegion* region = backing(*live).ordering();
  if (region == nullptr) return std::nullopt;
  return region->mode();
}

std::expected<void, RingError> LocaleAdaptiveRing::set_ordering_mode(OrderingMode mode) {
  // The same discipline in every place, so a move never changes it under a reader.
  for (AdaptiveRing* r : {anon_.get(), file_.get(), shm_.get()}) {
    OrderingRegion* region = r->ordering();
    if (region == nullptr) return fail(RingError::Code::NotStamped);
    region->set_mode(mode);
  }
  return {};
}

std::uint64_t LocaleAdaptiveRing::inversions() const {
  std::uint64_t sum = 0;
  for (const AdaptiveRing* r : {anon_.get(), file_.get(), shm_.get()}) {
    if (const OrderingRegion* region = r->ordering()) sum += region->inversions().load(std::memory_order_acquire);
  }
  return sum;
}

// ---- registration -----------------------------------------------------------------------

std::expected<std::uint64_t, RegistrationError> LocaleAdaptiveRing::register_producer() {
  // The lowest id below the geometry's count that nobody holds: the ids of
  // producers that died are given back first, in both shared tables, so that
  // the claims below name this process wherever the id was the dead one's.
  file_->sweep_dead();
  shm_->sweep_dead();
  std::optional<std::uint64_t> id;
  for (std::uint64_t i = 0; !id && i < std::min(geometry_.max_producers, L::kMaxProducers); ++i) {
    if (file_->peers().producer_claimed(i)) continue;
    auto claimed = file_->claim_producer_id(i);  // false: taken meanwhile
    if (!claimed) {
      if (claimed.error().code == RegistrationError::Code::GrowthFailed) release_producer_id(*file_, i);
      return std::unexpected(claimed.error());
    }
    if (*claimed) id = i;
  }
  if (!id) return fail(RegistrationError::Code::TooManyProducers);
  auto on_shm = claim_producer(*shm_, *id, 1);
  if (!on_shm) {
    if (on_shm.error().code == RegistrationError::Code::GrowthFailed) release_producer_id(*shm_, *id);
    release_producer_id(*file_, *id);
    return std::unexpected(on_shm.error());
  }
  auto on_anon = claim_producer(*anon_, *id, 0);
  if (!on_anon) {
    if (on_anon.error().code == RegistrationError::Code::GrowthFailed) release_producer_id(*anon_, *id);
    if (*on_shm) release_producer_id(*shm_, *id);
    release_producer_id(*file_, *id);
    return std::unexpected(on_anon.error());
  }
  for (AdaptiveRing* ring : places_) ring->hold_producer(*id);
  return *id;
}

std::expected<std::uint64_t, RegistrationError> LocaleAdaptiveRing::register_consumer() {
  auto id = file_->register_consumer();
  if (!id) return id;
  if (*id >= L::kMaxConsumers) {
    file_->release_consumer(*id);
    return fail(RegistrationError::Code::TooManyConsumers);
  }
  claim_consumer_id(*shm_, *id);
  claim_consumer_id(*anon_, *id);
  shm_->hold_consumer(*id);  // the file table's registration holds it there already
  anon_->hold_consumer(*id);
  return id;
}

// ---- removal ------------------------------------------------------------------------------

namespace {

// A peer table that cannot be read is the tally's first failure; one that is
// not there was removed with the rest of the ring's names by another holder,
// which is no failure. The table is read for nothing else: the pairs removed
// are the ones the handle holds and those found beyond them, never the count
// it states, which anyone who can write the table may have made anything. What
// stands at `table_path` that is not ours (another user's, a link, a FIFO) is
// said for what it is and whose, as the removal leaves it.
void note_unreadable(RemovalReport& report, const std::string& table_name, const std::string& table_path,
                     const std::optional<RingError>& unread) {
  if (!unread || not_found(*unread)) return;
  struct stat st {};
  std::optional<std::string> theirs;
  if (lstat_held(table_path, &st) == 0) theirs = not_ours(table_path, st, S_IFREG);
  report.failed += 1;
  const IoErrorKind kind = unread->code == RingError::Code::IoError ? unread->kind : IoErrorKind::InvalidData;
  report.first_failure = RemovalReport::Failure{
      table_name, kind, theirs ? std::move(*theirs) : "its peer table could not be read: " + unread->debug()};
}

// "quenlor: locale ring {what} {name} not removed: {words}", the words saying what
// stands there (and whose) or what failed, as the other removal lines do.
void print_failure(const char* what, const RemovalReport& report) {
  if (report.failed == 0 || !report.first_failure) return;
  const auto& f = *report.first_failure;
  const std::string line = std::string("quenlor: locale ring ") + what + " " + f.name + " not removed: " + f.text + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

void LocaleAdaptiveRing::remove_names() const {
  auto held = [&](const AdaptiveRing& ring) { return std::max(geometry_.max_producers, ring.pairs_held()); };
  // The files are looked at and removed in the directory the ring was made in.
  const HoldingKept holding(dir_);

  // The shared memory first: the tag cell keeps the name it goes by, so that
  // while any of it stands, the cell that leads to it does too (a process
  // killed here leaves a ring the next constructor mends, never objects
  // nobody can find).
  RemovalReport objects;
  const std::string shm_table = shm_name_ + "_peers";
  std::optional<RingError> shm_unread;
  if (auto opened = shm_file_open(shm_table, L::kBytes); !opened) {
    shm_unread = opened.error().kind() == IoErrorKind::InvalidData ? RingError::layout_mismatch()
                                                                   : RingError::io(opened.error().kind());
  } else if (!file_kinds::peer_table().header_matches(opened->base())) {
    shm_unread = RingError::layout_mismatch();
  }
  note_unreadable(objects, shm_table, shm_object_path(shm_table), shm_unread);
  remove_shm_objects(objects, shm_name_, held(*shm_));
  print_failure("shared memory", objects);

  // A tag cell at the path that is not this handle's belongs to a ring made
  // there since another holder removed this one: its names are not ours.
  const std::string tag_at = tag_path(path_);
  struct stat st {};
  if (!names_file(tag_at, tag_.file().fd()) && lstat_held(tag_at, &st) == 0) return;
  // Each cell only while its name holds this handle's file: a ring made at the
  // path since its tag went (this removal stopped there, say) has cells of its own.
  const std::pair<std::string, int> cells[] = {
      {tag_at, tag_.file().fd()}, {gen_path(path_), gen_.file().fd()}, {gates_path(path_), gates_.fd()}};
  for (const auto& [cell, fd] : cells) {
    if (!names_file(cell, fd)) continue;  // gone already, or another ring's
    RemovalReport report;
    report.count(cell, remove_owned(cell, fd));
    if (report.first_failure) {
      const std::string line =
          "quenlor: locale ring file " + cell + " not removed: " + report.first_failure->text + "\n";
      std::fputs(line.c_str(), stderr);
    }
  }

  RemovalReport files;
  const std::string base = file_base(path_);
  const std::string file_table = base + ".peers.bin";
  std::optional<RingError> file_unread;
  if (auto opened = open_existing(file_table, file_kinds::peer_table()); !opened) {
    file_unread = attach_error_as<RingError>(opened.error());
  }
  note_unreadable(files, file_table, file_table, file_unread);
  remove_ring_files_held(files, base, held(*file_));
  remove_file_reporting(files, base + ".holders.bin");
  print_failure("file", files);
}

}  // namespace quenlor
