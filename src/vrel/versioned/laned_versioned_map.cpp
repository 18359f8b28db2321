#include "vrel/versioned/laned_versioned_map.hpp"

#include <algorithm>
#include <filesystem>
#include <queue>
#include <system_error>
#include <utility>

#include "vrel/base/interrupt.hpp"
#include "vrel/base/process_id.hpp"
#include "vrel/files/created_files.hpp"
#include "vrel/files/file_kinds.hpp"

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

template <class T>
std::expected<T, Error> in_lane(std::expected<T, VersionedMapError> r) {
  if (r) return std::move(*r);
  return lane_error(r.error());
}

// A claims file refused: one made for another lane count, when it is a claims file at
// all; else something else stands at its path (a FIFO, other content), said in words.
std::unexpected<Error> claims_refused(std::string_view directory, std::uint64_t lanes) {
  const std::string path = claims_path(directory);
  const FileKind kind = file_kinds::lane_claims(lanes);
  if (file_begins_with(path, kind.magic)) return std::unexpected(Error::of(Code::ClaimsLayoutMismatch));
  return std::unexpected(Error::claims_io(IoFailure::foreign(refusal_words_at(path, kind))));
}

// The claims file once mapped: its magic and lane count, else refused.
std::expected<MappedFile, Error> checked_claims(MappedFile mapped, std::string_view directory, std::uint64_t lanes) {
  auto ok = check_header(std::move(mapped), file_kinds::lane_claims(lanes));
  if (!ok) return claims_refused(directory, lanes);
  return std::move(*ok);
}

std::unexpected<Error> claims_failure(const IoFailure& f, std::string_view directory, std::uint64_t lanes) {
  if (is_layout_refusal(f)) return claims_refused(directory, lanes);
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

// The directories `directory` and its missing parents, made (0o777 less the umask);
// answers those this call made, deepest last.
std::expected<std::vector<std::filesystem::path>, Error> make_directories(std::string_view directory) {
  std::vector<std::filesystem::path> missing;
  std::error_code seen;
  for (std::filesystem::path p(directory); !p.empty() && !std::filesystem::exists(p, seen); p = p.parent_path()) {
    missing.insert(missing.begin(), p);
    if (p == p.parent_path()) break;
  }
  std::error_code made;
  std::filesystem::create_directories(std::filesystem::path(directory), made);
  if (made) return std::unexpected(Error::claims_io(IoFailure::from_errno(made.value())));
  return missing;
}

// Takes away what make_directories made, deepest first, each only while it is empty
// (another constructor's files keep it).
void remove_directories(const std::vector<std::filesystem::path>& made) noexcept {
  for (auto d = made.rbegin(); d != made.rend(); ++d) {
    std::error_code ignored;
    std::filesystem::remove(*d, ignored);
  }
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
  auto made = make_directories(directory);
  if (!made) return std::unexpected(made.error());
  // A refused call leaves nothing it made: its files go with this guard, then the
  // directories it made.
  auto core = [&]() -> std::expected<LanedMapCore, Error> {
    CreatedFiles created;
    auto built = build(directory, lanes, nodes_per_lane, max_pins);
    if (built) created.keep();
    return built;
  }();
  if (!core) remove_directories(*made);
  return core;
}

std::expected<LanedMapCore, Error> LanedMapCore::build(std::string_view directory, std::uint64_t lanes,
                                                       std::uint64_t nodes_per_lane, std::uint64_t max_pins) {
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
      auto table = SharedEpochs::create_or_attach(epochs_path(directory), max_pins);
      if (!table) return lane_error(VersionedMapError::of(table.error()));
      epochs.emplace(std::move(*table));
    }
  }
  if (!epochs) {  // no lane: the table is still the map's, made or checked all the same
    auto table = SharedEpochs::create_or_attach(epochs_path(directory), max_pins);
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
  std::vector<VersionedBTree> built;
  std::optional<SharedEpochs> epochs;
  for (std::uint64_t i = 0; i < lanes; ++i) {
    auto tree = VersionedBTree::attach(lane_path(directory, i), lane_journal_path(directory, i), nodes_per_lane);
    if (!tree) return lane_error(tree.error());
    built.push_back(std::move(*tree));
    if (!epochs) {
      auto table = SharedEpochs::attach(epochs_path(directory), max_pins);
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
    auto table = SharedEpochs::attach(epochs_path(directory), max_pins);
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
  holders_publish(slots()[**lane], kPayloadHeld);
  return **lane;
}

void LanedMapCore::release_claim(std::uint64_t lane) noexcept { holders_release(slots()[lane]); }

std::uint64_t LanedMapCore::reap_dead_claims() noexcept { return holders_sweep_dead(slots()); }

std::uint64_t LanedMapCore::held_lanes() const noexcept {
  std::uint64_t held = 0;
  for (const HolderSlot& slot : slots()) held += slot.value.load(std::memory_order_acquire) != kHolderFree ? 1 : 0;
  return held;
}

// ---- reads -------------------------------------------------------------------------------------

std::expected<std::optional<std::uint64_t>, Error> LanedMapCore::lane_of(std::uint64_t key, SeqlockWait wait) const {
  for (std::uint64_t i = 0; i < lanes_.size(); ++i) {
    auto found = lanes_[i].lookup(key, wait);
    if (!found) return lane_error(found.error());
    if (*found && (*found)->current()) return i;
  }
  return std::nullopt;
}

std::expected<std::optional<std::uint64_t>, Error> LanedMapCore::get(std::uint64_t key, SeqlockWait wait) const {
  for (const VersionedBTree& lane : lanes_) {
    auto found = lane.lookup(key, wait);
    if (!found) return lane_error(found.error());
    if (*found && (*found)->current()) return (*found)->value;
  }
  return std::nullopt;
}

std::expected<std::optional<std::uint64_t>, Error> LanedMapCore::get_at(std::uint64_t key, std::uint64_t epoch,
                                                                        SeqlockWait wait) const {
  for (const VersionedBTree& lane : lanes_) {
    auto found = lane.lookup(key, wait);
    if (!found) return lane_error(found.error());
    if (*found && (*found)->visible_at(epoch)) return (*found)->value;
  }
  return std::nullopt;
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
    answer.pairs.push_back(kept[i][next[i]++]);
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

std::expected<std::optional<std::uint64_t>, Error> LanedMapCore::insert(std::uint64_t lane, std::uint64_t key,
                                                                        std::uint64_t value,
                                                                        std::optional<std::uint64_t> born,
                                                                        SeqlockWait wait) {
  return in_lane(VersionedMapOps(lanes_[lane], epochs_).insert(key, value, born, wait));
}

std::expected<std::optional<std::uint64_t>, Error> LanedMapCore::remove(std::uint64_t lane, std::uint64_t key,
                                                                        std::optional<std::uint64_t> died,
                                                                        SeqlockWait wait) {
  // Marking a key already in the tree rewrites its slot where it stands, so it cannot
  // meet Full: the removal either marks this lane's current entry or marks nothing.
  auto marked = VersionedMapOps(lanes_[lane], epochs_).remove(key, died, wait);
  if (!marked) return lane_error(marked.error());
  if (*marked) return *marked;
  auto owner = lane_of(key, wait);
  if (!owner) return std::unexpected(owner.error());
  if (*owner && **owner != lane) return std::unexpected(Error::of(Code::KeyInOtherLane, **owner));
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
