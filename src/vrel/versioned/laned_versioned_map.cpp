#include "vrel/versioned/laned_versioned_map.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <queue>
#include <system_error>
#include <utility>

#include "vrel/base/interrupt.hpp"
#include "vrel/base/process_id.hpp"
#include "vrel/files/created_files.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/files/held_directory.hpp"
#include "vrel/files/owned_removal.hpp"
#include "vrel/files/refusal_notes.hpp"

namespace quenlor {

namespace {

using Error = LanedMapError;
using Code = LanedMapError::Code;

std::string lane_path(std::string_view directory, std::uint64_t i) {
  return std::string(directory) + "/lane" + std::to_string(i) + ".bin";
}
std::string lane_journal_path(std::string_view directory, std::uint64_t i) {
  return std::string(directory) + "/lane" + std::to_string(i) + ".undo";
}
std::string epochs_path(std::string_view directory) { return std::string(directory) + "/shared.epochs"; }
std::string claims_path(std::string_view directory) { return std::string(directory) + "/lanes.claims"; }

std::unexpected<Error> lane_error(const VersionedMapError& e) { return std::unexpected(Error::of(e)); }

// A claims file refused. A sound one made for another lane count (its magic, a count a
// map may have, and every slot of that count in the file) is one laid out for another
// lane count, its note naming both counts; a truncated or damaged one, or anything else
// at its path (a FIFO, other content), is said for what it is.
std::unexpected<Error> claims_refused(std::string_view directory, std::uint64_t lanes) {
  const std::string path = claims_path(directory);
  const FileKind asked = file_kinds::lane_claims(lanes);
  auto damaged = [&](std::string words) {
    note_refusal(path, [&] { return words; });
    return std::unexpected(Error::claims_io(IoFailure::foreign(std::move(words))));
  };
  std::array<std::byte, 16> head{};
  auto found = read_file_head(path, head);
  if (!found || found->read < asked.magic.width || !asked.magic.matches(head.data())) {
    return damaged(refusal_words_at(path, asked));
  }
  if (found->read < head.size()) {
    return damaged(path + " is " + std::to_string(found->size) + " bytes on disk, shorter than the " +
                   std::to_string(head.size()) + " bytes of a claims file's header: it was truncated or damaged");
  }
  std::uint64_t count;
  std::memcpy(&count, head.data() + 8, 8);
  if (count == 0 || count > LanedMapCore::kMaxLanes) {
    return damaged(path + " holds a lane count of " + std::to_string(count) + ", which no laned map has (1 to " +
                   std::to_string(LanedMapCore::kMaxLanes) + "): it is damaged; it is left as it is");
  }
  const std::uint64_t needed = file_kinds::lane_claims(count).length;
  if (found->size < needed) {
    return damaged(truncated_words(path, found->size, needed));
  }
  if (count == lanes) return damaged(refusal_words_at(path, asked));  // changed meanwhile: say what it is now
  note_refusal(path, [&] { return refusal_words_at(path, asked); });  // "made with lanes 8; ... asks for lanes 4"
  return std::unexpected(Error::of(Code::ClaimsLayoutMismatch));
}

// The claims file once mapped: its magic and lane count, else refused.
std::expected<MappedFile, Error> checked_claims(MappedFile mapped, std::string_view directory, std::uint64_t lanes) {
  auto ok = check_header(std::move(mapped), file_kinds::lane_claims(lanes));
  if (!ok) return claims_refused(directory, lanes);
  return std::move(*ok);
}

// A refusal of what stands at the claims path is said from what is there; one where
// nothing stands there was of a file beside it (another user's build marker), whose
// words say already what it is and whose.
std::unexpected<Error> claims_failure(const IoFailure& f, std::string_view directory, std::uint64_t lanes) {
  struct stat st {};
  const std::string claims = claims_path(directory);
  const bool stands = lstat_held(claims, &st) == 0 || errno != ENOENT;
  if (is_layout_refusal(f) && (stands || !f.is_foreign())) return claims_refused(directory, lanes);
  return std::unexpected(Error::claims_io(f));
}

}  // namespace

std::string LanedMapError::text() const {
  switch (code) {
    case Code::AllLanesHeld: return "every lane is held by another writer";
    case Code::KeyLaneHeld: return "lane " + std::to_string(lane) + " is held by another writer";
    case Code::NoLaneHoldsKey: return "no lane holds this key";
    case Code::KeyInOtherLane:
      return "this key belongs to lane " + std::to_string(lane) + " and must be written through that lane";
    case Code::ClaimsLayoutMismatch: return "the claims file was laid out for a different lane count";
    case Code::Lane: return "lane: " + map.text();
    case Code::ClaimsIo: break;
  }
  return "claims file: " + io_text;
}

LanedMapCore::LanedMapCore(std::vector<VersionedBTree> lanes, SharedEpochs epochs, MappedFile claims) noexcept
    : lanes_(std::move(lanes)), epochs_(std::move(epochs)), claims_(std::move(claims)) {}

// ---- opening -----------------------------------------------------------------------------------

namespace {

// A directory this call made, and which it is, so that only that very directory is
// taken away again.
struct MadeDirectory {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};

std::unexpected<Error> directory_refused(std::string_view directory, int err) {
  note_failed_file(directory);
  return std::unexpected(Error::claims_io(IoFailure::from_errno(err)));
}

// The directory `directory` and its missing parents, made (0o777 less the umask), each
// told to `made` as it is made, deepest last. A symbolic link at the directory itself
// is the map's path being a link: refused before anything is made, whatever it points
// at (or nothing). Links on the way to it are followed, as in every path.
std::expected<void, Error> make_directories(std::string_view directory, std::vector<MadeDirectory>& made) {
  const std::string dir(without_trailing_slashes(directory));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return directory_refused(directory, ELOOP);
    return {};  // whatever it is, holding it says
  }
  if (errno != ENOENT) return directory_refused(directory, errno);
  std::vector<std::string> missing;
  for (std::filesystem::path p(dir); !p.empty(); p = p.parent_path()) {
    if (::stat(p.c_str(), &st) == 0 || errno != ENOENT) break;
    missing.insert(missing.begin(), p.string());
    if (p == p.parent_path()) break;
  }
  for (const std::string& p : missing) {
    if (::mkdir(p.c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;  // another process made it meanwhile: theirs
      return directory_refused(p == dir ? directory : std::string_view(p), errno);
    }
    if (::lstat(p.c_str(), &st) == 0) made.push_back({p, st.st_dev, st.st_ino});
  }
  return {};
}

// Takes away what make_directories made, deepest first, each only while its name still
// holds that very directory and it is empty (another constructor's files keep it).
void remove_directories(const std::vector<MadeDirectory>& made) noexcept {
  for (auto d = made.rbegin(); d != made.rend(); ++d) {
    struct stat st {};
    if (::lstat(d->path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == d->device && st.st_ino == d->inode) {
      ::rmdir(d->path.c_str());
    }
  }
}

// Whether the directory held, as `seen`, is the one this call made at `directory`.
bool made_here(const std::vector<MadeDirectory>& made, std::string_view directory, const struct stat& seen) {
  return !made.empty() && made.back().path == without_trailing_slashes(directory) &&
         made.back().device == seen.st_dev && made.back().inode == seen.st_ino;
}

// A map's file missing from another user's directory: nothing is built there.
bool file_missing(const Error& e) {
  if (e.code == Code::ClaimsIo) return e.io_kind == IoErrorKind::NotFound;
  return e.code == Code::Lane && e.map.os_kind() == IoErrorKind::NotFound;
}

std::unexpected<Error> another_users_directory(std::string_view directory, const struct stat& seen) {
  std::string words = std::string(directory) + " is a directory of " + another_user(seen.st_uid) +
                      ", which this process does not build in; it is left as it is";
  note_refusal(directory, [&] { return words; });
  return std::unexpected(Error::claims_io(IoFailure::foreign(std::move(words))));
}

// Counts no map's files hold: a lane pool no file can, no lanes (the claims file would
// hold another count), a pin table no reader can pin. An attach refuses them as files of
// another geometry, before the directory or any file in it is looked at.
std::expected<void, Error> counts_no_map_holds(std::uint64_t lanes, std::uint64_t nodes_per_lane,
                                               std::uint64_t max_pins) {
  if (!VersionedBTree::kCapacity.named("nodes_per_lane").check(nodes_per_lane)) {
    return lane_error(VersionedMapError::layout_mismatch());
  }
  if (!LanedMapCore::kLanes.check(lanes)) return std::unexpected(Error::of(Code::ClaimsLayoutMismatch));
  if (!SharedEpochs::kStatedCapacity.named("max_pins").check(max_pins)) {
    return lane_error(VersionedMapError::of(EpochsError::layout_mismatch()));
  }
  return {};
}

// What the files of the map would still take on its file system.
std::uint64_t bytes_to_make(std::string_view directory, std::uint64_t lanes, std::uint64_t nodes_per_lane,
                            std::uint64_t max_pins) {
  const std::uint64_t lane = file_kinds::versioned_btree(nodes_per_lane).length;
  const std::uint64_t journal =
      file_kinds::undo_journal(1, VersionedBTree::undo_area_bytes(nodes_per_lane)).length;
  std::uint64_t total = file_kinds::add(bytes_to_take(epochs_path(directory), file_kinds::epochs(max_pins).length),
                                        bytes_to_take(claims_path(directory), file_kinds::lane_claims(lanes).length));
  for (std::uint64_t i = 0; i < lanes && total != file_kinds::kSaturated; ++i) {
    total = file_kinds::add(total, bytes_to_take(lane_path(directory, i), lane));
    total = file_kinds::add(total, bytes_to_take(lane_journal_path(directory, i), journal));
  }
  return total;
}

}  // namespace

std::expected<LanedMapCore, Error> LanedMapCore::create_or_attach(std::string_view directory, std::uint64_t lanes,
                                                                  std::uint64_t nodes_per_lane,
                                                                  std::uint64_t max_pins) {
  std::vector<MadeDirectory> made;
  // A refused call leaves nothing it made: its files go with this guard, while the
  // directory is still held, then the directories it made.
  auto core = [&]() -> std::expected<LanedMapCore, Error> {
    if (auto making = make_directories(directory, made); !making) return std::unexpected(making.error());
    HeldDirectory held;
    auto seen = held.hold(directory);
    if (!seen) return std::unexpected(Error::claims_io(seen.error()));
    if (seen->st_uid != ::geteuid() && !made_here(made, directory, *seen)) {
      // Theirs: shared when finished, never built in.
      auto attached = attach_files(directory, lanes, nodes_per_lane, max_pins);
      if (!attached && file_missing(attached.error())) return another_users_directory(directory, *seen);
      return attached;
    }
    CreatedFiles created;
    auto built = build(directory, lanes, nodes_per_lane, max_pins);
    if (built) created.keep();
    return built;
  }();
  if (!core) remove_directories(made);
  return core;
}

std::expected<LanedMapCore, Error> LanedMapCore::build(std::string_view directory, std::uint64_t lanes,
                                                       std::uint64_t nodes_per_lane, std::uint64_t max_pins) {
  // Sizes no file can hold are no shortage of room: refused as what they are, first.
  if (!VersionedBTree::kCapacity.named("nodes_per_lane").check(nodes_per_lane)) {
    return lane_error(VersionedMapError::io(IoErrorKind::InvalidInput));
  }
  if (!SharedEpochs::capacity_fits(max_pins, "max_pins")) {
    return lane_error(VersionedMapError::of(EpochsError::io(IoErrorKind::InvalidInput)));
  }
  // Files that fit one by one but not together are refused before the first is made.
  if (!room_beside(claims_path(directory), bytes_to_make(directory, lanes, nodes_per_lane, max_pins))) {
    return lane_error(VersionedMapError::io(IoErrorKind::StorageFull));
  }
  // Lane by lane, in order; the epoch table once lane 0's pool is in place. Every file
  // goes through the shared create-or-attach protocol, which also waits out a marker
  // it may not create (a directory of another user's) before it gives up. Ctrl-C stops
  // the walk between two lanes.
  InterruptPacer pacer(ambient_interrupt());
  std::vector<VersionedBTree> built;
  std::optional<SharedEpochs> epochs;
  for (std::uint64_t i = 0; i < lanes; ++i) {
    if (pacer.stop_now()) return lane_error(VersionedMapError::of(VersionedMapError::Code::Interrupted));
    auto tree = VersionedBTree::create_or_attach_lane(lane_path(directory, i), lane_journal_path(directory, i),
                                                      nodes_per_lane);
    if (!tree) return lane_error(tree.error());
    built.push_back(std::move(*tree));
    if (!epochs) {
      auto table = SharedEpochs::create_or_attach(epochs_path(directory), max_pins, "max_pins");
      if (!table) return lane_error(VersionedMapError::of(table.error()));
      epochs.emplace(std::move(*table));
    }
  }
  if (!epochs) {  // no lane: the table is still the map's, made or checked all the same
    auto table = SharedEpochs::create_or_attach(epochs_path(directory), max_pins, "max_pins");
    if (!table) return lane_error(VersionedMapError::of(table.error()));
    epochs.emplace(std::move(*table));
  }

  auto claims = quenlor::create_or_attach(claims_path(directory), file_kinds::lane_claims(lanes),
                                          [&](std::span<std::byte> m) { store_u64(m, 8, lanes); });
  if (!claims) return claims_failure(claims.error(), directory, lanes);
  auto checked = checked_claims(std::move(*claims), directory, lanes);
  if (!checked) return std::unexpected(checked.error());
  return LanedMapCore(std::move(built), std::move(*epochs), std::move(*checked));
}

std::expected<LanedMapCore, Error> LanedMapCore::attach(std::string_view directory, std::uint64_t lanes,
                                                        std::uint64_t nodes_per_lane, std::uint64_t max_pins) {
  if (auto counted = counts_no_map_holds(lanes, nodes_per_lane, max_pins); !counted) {
    return std::unexpected(counted.error());
  }
  HeldDirectory held;
  if (auto seen = held.hold(directory); !seen) {
    // A directory that is not there (or a file in its place) fails where any open of
    // the first file would, at lane 0's file (the claims file's for a map of no lanes),
    // as it always has. A link, or any other failure to open the directory, is the
    // directory's, as the constructor says it.
    const IoFailure& f = seen.error();
    const bool first_file = f.kind() == IoErrorKind::NotFound || f.kind() == IoErrorKind::NotADirectory;
    if (!first_file) return std::unexpected(Error::claims_io(f));
    if (lanes == 0) {
      note_failed_file(claims_path(directory));
      return std::unexpected(Error::claims_io(f));
    }
    note_failed_file(lane_path(directory, 0));
    return lane_error(VersionedMapError::io(f.kind()));
  }
  return attach_files(directory, lanes, nodes_per_lane, max_pins);
}

std::expected<LanedMapCore, Error> LanedMapCore::attach_files(std::string_view directory, std::uint64_t lanes,
                                                              std::uint64_t nodes_per_lane,
                                                              std::uint64_t max_pins) {
  if (auto counted = counts_no_map_holds(lanes, nodes_per_lane, max_pins); !counted) {
    return std::unexpected(counted.error());
  }
  std::vector<VersionedBTree> built;
  std::optional<SharedEpochs> epochs;
  for (std::uint64_t i = 0; i < lanes; ++i) {
    auto tree = VersionedBTree::attach(lane_path(directory, i), lane_journal_path(directory, i), nodes_per_lane);
    if (!tree) return lane_error(tree.error());
    built.push_back(std::move(*tree));
    if (!epochs) {
      auto table = SharedEpochs::attach(epochs_path(directory), max_pins, "max_pins");
      if (!table) return lane_error(VersionedMapError::of(table.error()));
      epochs.emplace(std::move(*table));
    }
  }
  auto claims = open_existing_whole(claims_path(directory), file_kinds::lane_claims(lanes).length);
  if (!claims) return claims_failure(claims.error(), directory, lanes);
  auto checked = checked_claims(std::move(*claims), directory, lanes);
  if (!checked) return std::unexpected(checked.error());
  if (!epochs) {
    // No lane named: the claims file decides (a count of 0 never matches a made map);
    // the epoch table is attached all the same so that a pin has a table to go to.
    auto table = SharedEpochs::attach(epochs_path(directory), max_pins, "max_pins");
    if (!table) return lane_error(VersionedMapError::of(table.error()));
    epochs.emplace(std::move(*table));
  }
  return LanedMapCore(std::move(built), std::move(*epochs), std::move(*checked));
}

// ---- claims ------------------------------------------------------------------------------------

HolderSlots LanedMapCore::slots() const noexcept { return holder_slots(claims_.base() + 64, lanes_.size()); }

std::expected<std::uint64_t, Error> LanedMapCore::claim_lane() {
  // Every lane held: the lanes of holders whose process has gone come back first (a
  // dead writer never keeps a lane from the living), and the claim is tried once more.
  auto taken = holders_take_reclaiming(slots());
  if (!taken) return std::unexpected(Error::of(Code::AllLanesHeld));
  take_notes(*taken);
  holders_publish(slots()[*taken], kPayloadHeld);
  return *taken;
}

std::expected<std::uint64_t, Error> LanedMapCore::claim_lane_for(std::uint64_t key, SeqlockWait wait) {
  auto lane = lane_of(key, wait);
  if (!lane) return std::unexpected(lane.error());
  if (!*lane) return std::unexpected(Error::of(Code::NoLaneHoldsKey));
  // A lane this process holds itself counts as held too; one a dead holder kept comes
  // back first.
  if (!holders_take_reclaiming(slots().subspan(**lane, 1))) {
    return std::unexpected(Error::of(Code::KeyLaneHeld, **lane));
  }
  take_notes(**lane);
  holders_publish(slots()[**lane], kPayloadHeld);
  return **lane;
}

void LanedMapCore::take_notes(std::uint64_t lane) noexcept {
  // Only a lane's holder marks it, and clears its mark before it lets go: a mark still
  // standing on a lane just taken is a dead holder's. Judged by its name, one a dead
  // predecessor of our very name left would read as a live writer of ours from now on.
  LaneNotes(slots()[lane]).clear_mark();
}

void LanedMapCore::release_claim(std::uint64_t lane) noexcept { holders_release(slots()[lane]); }

std::uint64_t LanedMapCore::reap_dead_claims() noexcept { return holders_sweep_dead(slots()); }

std::uint64_t LanedMapCore::held_lanes() const noexcept {
  std::uint64_t held = 0;
  for (const HolderSlot& slot : slots()) held += slot.value.load(std::memory_order_acquire) != kHolderFree ? 1 : 0;
  return held;
}

// ---- reads -------------------------------------------------------------------------------------

namespace {

// A lane that holds entries and no cover was written by an earlier build: it may hold
// any key, and its cover is never widened.
bool before_covers(const LaneNotes::Cover& cover, const VersionedBTree& tree) noexcept {
  return cover.empty() && tree.entries() != 0;
}
bool may_hold_in(const LaneNotes::Cover& cover, const VersionedBTree& tree, std::uint64_t key) noexcept {
  return cover.holds(key) || before_covers(cover, tree);
}

}  // namespace

bool LanedMapCore::may_hold(std::uint64_t m, std::uint64_t key) const noexcept {
  return may_hold_in(notes(m).cover(), lanes_[m], key);
}

template <class Wanted>
std::expected<std::optional<std::pair<std::uint64_t, VersionedEntry>>, VersionedMapError> LanedMapCore::first_lane(
    std::uint64_t key, std::uint64_t from, std::uint64_t to, std::uint64_t skip, Wanted&& wanted,
    SeqlockWait wait) const {
  for (std::uint64_t m = from; m < to; ++m) {
    if (m == skip || !may_hold(m, key)) continue;
    auto found = lanes_[m].lookup(key, wait);
    if (!found) return std::unexpected(found.error());
    if (*found && wanted(**found)) return std::pair{m, **found};
  }
  return std::nullopt;
}

namespace {
constexpr std::uint64_t kNoLane = ~std::uint64_t{0};
constexpr auto current = [](const VersionedEntry& e) { return e.current(); };
}  // namespace

std::expected<std::optional<std::uint64_t>, Error> LanedMapCore::lane_of(std::uint64_t key, SeqlockWait wait) const {
  auto found = first_lane(key, 0, lanes(), kNoLane, current, wait);
  if (!found) return lane_error(found.error());
  if (!*found) return std::nullopt;
  return (*found)->first;
}

std::expected<std::optional<std::uint64_t>, Error> LanedMapCore::get(std::uint64_t key, SeqlockWait wait) const {
  auto found = first_lane(key, 0, lanes(), kNoLane, current, wait);
  if (!found) return lane_error(found.error());
  if (!*found) return std::nullopt;
  return (*found)->second.value;
}

std::expected<std::optional<std::uint64_t>, Error> LanedMapCore::get_at(std::uint64_t key, std::uint64_t epoch,
                                                                        SeqlockWait wait) const {
  auto found = first_lane(key, 0, lanes(), kNoLane, [&](const VersionedEntry& e) { return e.visible_at(epoch); }, wait);
  if (!found) return lane_error(found.error());
  if (!*found) return std::nullopt;
  return (*found)->second.value;
}

std::expected<LanedScan, Error> LanedMapCore::scan(std::optional<std::uint64_t> low, std::optional<std::uint64_t> high,
                                                   std::uint64_t limit, std::uint64_t epoch, SeqlockWait wait) const {
  using Pair = std::tuple<std::uint64_t, std::uint64_t>;
  LanedScan answer;
  std::vector<std::vector<Pair>> kept(lanes_.size());
  std::vector<ScanRecord> records;
  // Only a lane that stopped at the limit may hold keys it did not walk: the cut is the
  // least last key of such lanes, and beyond it the other lanes' pairs wait for the next
  // call. A lane that ran out of keys below the limit bounds nothing, so when no lane
  // reached the limit nothing is cut (and the continuation is the greatest key walked).
  std::optional<std::uint64_t> cut, greatest;
  for (std::uint64_t i = 0; i < lanes_.size(); ++i) {
    auto walked = lanes_[i].scan(ScanBound::included_or_open(low), ScanBound::included_or_open(high), limit, records,
                                 wait);
    if (!walked) return lane_error(walked.error());
    if (records.empty()) continue;
    const std::uint64_t last = records.back().key;
    greatest = std::max(greatest.value_or(last), last);
    if (records.size() >= limit) cut = std::min(cut.value_or(last), last);
    for (const ScanRecord& r : records) {
      if (r.entry.visible_at(epoch)) kept[i].emplace_back(r.key, r.entry.value);
    }
  }
  answer.cut = cut ? cut : greatest;
  std::size_t total = 0;
  for (auto& pairs : kept) {
    if (cut) std::erase_if(pairs, [&](const Pair& p) { return std::get<0>(p) > *cut; });
    total += pairs.size();
  }
  // One pending pair per lane in a heap on (key, lane): equal keys lower lane first.
  using Head = std::pair<std::uint64_t, std::uint64_t>;  // key, lane
  std::priority_queue<Head, std::vector<Head>, std::greater<>> heads;
  std::vector<std::size_t> next(kept.size(), 0);
  for (std::uint64_t i = 0; i < kept.size(); ++i) {
    if (!kept[i].empty()) heads.emplace(std::get<0>(kept[i][0]), i);
  }
  answer.pairs.reserve(total);
  while (!heads.empty()) {
    const std::uint64_t i = heads.top().second;
    heads.pop();
    // A key two lanes show (a file of an earlier build, a removal undone after the key
    // moved) answers the lower lane's entry alone, as get does: one value per key.
    const auto& pair = kept[i][next[i]++];
    if (answer.pairs.empty() || std::get<0>(answer.pairs.back()) != std::get<0>(pair)) answer.pairs.push_back(pair);
    if (next[i] < kept[i].size()) heads.emplace(std::get<0>(kept[i][next[i]]), i);
  }
  return answer;
}

std::uint64_t LanedMapCore::entries() const noexcept {
  std::uint64_t sum = 0;
  for (const VersionedBTree& lane : lanes_) sum = file_kinds::add(sum, lane.entries());
  return sum;
}

// ---- writes ------------------------------------------------------------------------------------

namespace {

// Waits until the mark `seen` no longer stands: cleared, set again, or its setter's
// process ended (asked once it has stood a few milliseconds).
std::expected<void, VersionedMapError> wait_out(const LaneNotes& notes, const LaneNotes::Mark& seen,
                                                SeqlockWait wait) {
  bool ended = false;
  auto gone = seqlock_attempt_or_wait(
      [&] { return notes.mark_seq(); }, wait,
      [&]() -> std::optional<bool> {
        if (ended || notes.mark_seq() != seen.seq) return true;
        return std::nullopt;
      },
      [&] {
        ended = notes.mark_setter_ended(seen.owner);
        return true;
      },
      kSeqlockLivenessProbe);
  if (!gone) return std::unexpected(VersionedMapError::of(gone.error()));
  return {};
}

}  // namespace

// A lane's mark, set for one key for as long as this object holds it.
class LanedMapCore::MarkHold {
 public:
  MarkHold(LaneNotes notes, std::uint64_t key) noexcept : notes_(notes) {
    notes_.set_mark(key);
    std::atomic_thread_fence(std::memory_order_seq_cst);  // set before any other lane is looked at
  }
  MarkHold(const MarkHold&) = delete;
  MarkHold& operator=(const MarkHold&) = delete;
  ~MarkHold() { clear(); }
  void clear() noexcept {
    if (std::exchange(held_, false)) notes_.clear_mark();
  }

 private:
  LaneNotes notes_;
  bool held_ = true;
};

std::expected<bool, VersionedMapError> LanedMapCore::lowest_holder(std::uint64_t lane, std::uint64_t key,
                                                                   std::optional<std::uint64_t>& owner,
                                                                   SeqlockWait wait) const {
  // Looked up from inside this lane's write: a writer waits inside its own write only
  // for lower lanes, so no two writers ever wait for each other.
  auto below = first_lane(key, 0, lane, kNoLane, current, wait);
  if (!below) return std::unexpected(below.error());
  if (*below) owner = (*below)->first;
  return !*below;
}

inline bool LanedMapCore::cover_and_check(std::uint64_t lane, std::uint64_t key) noexcept {
  // On every insert of a key new to its lane: the slots and trees are read through
  // locals, since each atomic load below makes the compiler read members again.
  const HolderSlots all = slots();
  const VersionedBTree* trees = lanes_.data();
  LaneNotes own(all[lane]);
  const LaneNotes::Cover cover = own.cover();
  if (!cover.holds(key) && !before_covers(cover, trees[lane])) own.widen(key);
  // This lane's writer is inside its write and the key is covered: another writer that
  // puts the same key now either sees it covered here, or is seen covering it there.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (std::uint64_t m = 0; m < all.size(); ++m) {
    if (m == lane) continue;
    if (may_hold_in(LaneNotes(all[m]).cover(), trees[m], key)) return false;
  }
  return true;
}

std::expected<std::pair<LanedMapCore::Settled, std::uint64_t>, VersionedMapError> LanedMapCore::settle(
    std::uint64_t lane, std::uint64_t key, MarkHold& mark, SeqlockWait wait) const {
  // Of two writers settling one key, each sees the other's mark or is seen: the lower
  // lane's goes first, and the higher one waits outside every write, so nobody waits in
  // a circle.
  for (std::uint64_t m = 0; m < lanes(); ++m) {
    if (m == lane) continue;
    for (;;) {
      const LaneNotes theirs = notes(m);
      auto seen = theirs.mark();
      // A mark whose writer died settles nothing: what it put, if anything, is in its tree.
      if (!seen || seen->key != key || theirs.mark_setter_ended(seen->owner)) break;
      if (m < lane) mark.clear();
      if (auto out = wait_out(theirs, *seen, wait); !out) return std::unexpected(out.error());
      if (m < lane) return std::pair{Settled::Again, m};
    }
  }
  // Nobody else is settling it; whoever settles it from now on sees this mark.
  auto held = first_lane(key, 0, lanes(), lane, current, wait);
  if (!held) return std::unexpected(held.error());
  if (*held) return std::pair{Settled::Held, (*held)->first};
  return std::pair{Settled::Free, lane};
}

std::expected<std::optional<std::uint64_t>, VersionedMapError> LanedMapCore::put_checked(
    std::uint64_t lane, std::uint64_t key, std::uint64_t value, std::optional<std::uint64_t> born, bool marked,
    std::optional<std::uint64_t>& owner, SeqlockWait wait) {
  // A rewrite goes through the lowest lane holding the key. A key new to this lane goes
  // in at once under this lane's mark, and otherwise only when no other lane can hold it.
  return ops(lane).insert_if(key, value, born, wait,
                          [&](const std::optional<VersionedEntry>& held) -> std::expected<bool, VersionedMapError> {
                            if (held && held->current()) return lowest_holder(lane, key, owner, wait);
                            return marked || cover_and_check(lane, key);
                          });
}

std::expected<std::optional<std::uint64_t>, Error> LanedMapCore::insert(std::uint64_t lane, std::uint64_t key,
                                                                        std::uint64_t value,
                                                                        std::optional<std::uint64_t> born,
                                                                        SeqlockWait wait) {
  std::optional<std::uint64_t> owner;
  auto put = put_checked(lane, key, value, born, false, owner, wait);
  if (put) [[likely]] return *put;
  return insert_declined(lane, key, value, born, put.error(), owner, wait);
}

std::expected<std::optional<std::uint64_t>, Error> LanedMapCore::insert_declined(
    std::uint64_t lane, std::uint64_t key, std::uint64_t value, std::optional<std::uint64_t> born,
    VersionedMapError declined, std::optional<std::uint64_t> owner, SeqlockWait wait) {
  for (;;) {
    if (!declined.is(VersionedMapError::Code::Declined)) return lane_error(declined);
    if (owner) return std::unexpected(Error::of(Code::KeyInOtherLane, *owner));
    // New to this lane, and another lane may hold the key or be putting it in.
    std::expected<std::optional<std::uint64_t>, VersionedMapError> put;
    {
      MarkHold mark(notes(lane), key);
      if (settle_pause_for_tests) [[unlikely]] settle_pause_for_tests();
      auto settled = settle(lane, key, mark, wait);
      if (!settled) return lane_error(settled.error());
      if (settled->first == Settled::Held) return std::unexpected(Error::of(Code::KeyInOtherLane, settled->second));
      // Free: put while the mark stands (whoever sees it cleared finds the key in place).
      // Again: a lower lane's writer went first; try afresh, unmarked.
      put = put_checked(lane, key, value, born, settled->first == Settled::Free, owner, wait);
    }
    if (put) return *put;
    declined = put.error();
  }
}

std::expected<void, Error> LanedMapCore::check_keys(std::uint64_t lane, std::span<const std::uint64_t> keys,
                                                    SeqlockWait wait) const {
  for (std::uint64_t key : keys) {
    // Other lanes first (their spans spare most lookups); this lane's own tree only
    // matters when a higher lane holds the key too, and then holding it here wins.
    auto other = first_lane(key, 0, lanes(), lane, current, wait);
    if (!other) return lane_error(other.error());
    if (!*other) continue;
    if ((*other)->first > lane) {
      auto here = lanes_[lane].lookup(key, wait);
      if (!here) return lane_error(here.error());
      if (*here && (*here)->current()) continue;
    }
    return std::unexpected(Error::of(Code::KeyInOtherLane, (*other)->first));
  }
  return {};
}

std::expected<std::optional<std::uint64_t>, Error> LanedMapCore::remove(std::uint64_t lane, std::uint64_t key,
                                                                        std::optional<std::uint64_t> died,
                                                                        SeqlockWait wait) {
  // Marking a key already in the tree rewrites its slot where it stands, so it cannot
  // meet Full: the removal either marks this lane's current entry or marks nothing.
  std::optional<std::uint64_t> owner;
  auto marked = ops(lane).remove_if(key, died, wait, [&](const std::optional<VersionedEntry>&) {
    return lowest_holder(lane, key, owner, wait);
  });
  if (!marked && marked.error().is(VersionedMapError::Code::Declined) && owner) {
    return std::unexpected(Error::of(Code::KeyInOtherLane, *owner));
  }
  if (!marked) return lane_error(marked.error());
  if (*marked) return *marked;
  auto other = lane_of(key, wait);
  if (!other) return std::unexpected(other.error());
  if (*other && **other != lane) return std::unexpected(Error::of(Code::KeyInOtherLane, **other));
  return std::nullopt;
}

std::expected<std::uint64_t, Error> LanedMapCore::sweep(SeqlockWait wait) {
  std::uint64_t total = 0;
  for (VersionedBTree& lane : lanes_) {
    auto taken = VersionedMapOps(lane, epochs_).sweep(wait);
    if (!taken) return lane_error(taken.error());
    total += *taken;
  }
  return total;
}

std::expected<std::uint64_t, Error> LanedMapCore::void_epoch(std::uint64_t epoch, SeqlockWait wait) {
  std::uint64_t total = 0;
  for (VersionedBTree& lane : lanes_) {
    auto touched = VersionedMapOps(lane, epochs_).void_epoch(epoch, wait);
    if (!touched) return lane_error(touched.error());
    total += *touched;
  }
  return total;
}

std::expected<void, Error> LanedMapCore::flush() const {
  for (const VersionedBTree& lane : lanes_) {
    if (auto done = lane.flush(); !done) return lane_error(done.error());
  }
  return {};
}

}  // namespace quenlor
