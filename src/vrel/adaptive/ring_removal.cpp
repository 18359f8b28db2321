/*
 * Builds the names belonging to a ring and removes them one by one, adding each outcome to the
 * caller's RemovalReport. Files and shared-memory objects go through the same templates, which
 * take the removing function and the pair-naming function as parameters. The report is more than a
 * result: the search for further pairs compares its tallies before and after an index to decide
 * whether to go on, so each removal must be counted exactly once. Reports are never reset here, so
 * one can gather several passes.
 */
#include "vrel/adaptive/ring_removal.hpp"

#include <algorithm>
#include <cerrno>

#include "vrel/adaptive/peer_table.hpp"
#include "vrel/files/owned_removal.hpp"
#include "vrel/files/shm_file.hpp"

namespace quenlor {

std::string ring_pair_file(std::string_view base, std::string_view kind, std::uint64_t index) {
  return std::string(base) + "." + std::string(kind) + "." + std::to_string(index) + ".bin";
}

std::string ring_pair_shm(std::string_view prefix, std::string_view kind, std::uint64_t index) {
  return std::string(prefix) + "_" + std::string(kind) + "_" + std::to_string(index);
}

// Each call raises exactly one of the four tallies. Only the first failure and the first name left
// keep their text; later ones are just counted.
void RemovalReport::count(std::string_view name, const std::expected<void, IoFailure>& outcome) {
  if (outcome) {
    ++removed;
  } else if (outcome.error().kind() == IoErrorKind::NotFound) {
    ++missing;
  } else if (outcome.error().is_foreign()) {
    ++left;  // not ours: another user's object, a link, something else
    if (!first_left) first_left = Failure{std::string(name), outcome.error().kind(), outcome.error().text()};
  } else {
    ++failed;
    if (!first_failure) first_failure = Failure{std::string(name), outcome.error().kind(), outcome.error().text()};
  }
}

void remove_file_reporting(RemovalReport& report, std::string_view path) { report.count(path, remove_if_ours(path)); }

void remove_shm_reporting(RemovalReport& report, std::string_view key) {
  report.count(key, shm_file_remove(key));
}

namespace {

template <class Remove, class Pair>
void remove_pairs(RemovalReport& report, std::string_view at, std::uint64_t from, std::uint64_t to, Remove remove,
                  Pair pair) {
  // The range is half open, so from equal to to removes nothing.
  for (std::uint64_t i = from; i < to; ++i) {
    remove(report, pair(at, "mpsc", i));
    remove(report, pair(at, "mpmc", i));
  }
}

template <class Remove, class Pair>
void remove_pairs_found(RemovalReport& report, std::string_view at, std::uint64_t from, Remove remove, Pair pair) {
  for (std::uint64_t i = from; i < PeerTableLayout::kMaxProducers; ++i) {
    // The report may already hold counts from earlier removals, so only the change across this
    // index matters. With missing 3 and left 1 beforehand, the sum is 4; if both names are absent
    // it becomes 6 and the search ends, while one absent name gives 5 and it goes on. A name left
    // in place counts as absent here, so it does not keep the search running.
    const std::uint64_t absent = report.missing + report.left, failed = report.failed;
    remove_pairs(report, at, i, i + 1, remove, pair);
    if (report.missing + report.left - absent == 2 || report.failed != failed) return;
  }
}

// The solo names, pairs 0 .. k - 1, the pairs found beyond them when asked,
// then the peer table: it goes last, so a pass cut short leaves it to say
// what else may be there.
template <class Remove, class Pair>
void remove_ring_names(RemovalReport& report, std::string_view at, std::uint64_t k, bool then_found,
                       const char* const (&solo)[4], const char* last, Remove remove, Pair pair) {
  for (const char* suffix : solo) remove(report, ring_file_name(at, suffix));
  remove_pairs(report, at, 0, k, remove, pair);
  // Starts at k because the indexes below it have just been tried, whether or not their names
  // existed.
  if (then_found) remove_pairs_found(report, at, k, remove, pair);
  remove(report, ring_file_name(at, last));
}

// The peer table's suffix is kept out of both lists and passed separately, since it has to be
// removed last.
constexpr const char* kSoloFiles[4] = {".spsc.bin", ".vyukov.bin", ".frames.bin", ".ordering.bin"};
constexpr const char* kSoloShm[4] = {"_spsc", "_vyukov", "_frames", "_ordering"};

}  // namespace

void remove_ring_files(RemovalReport& report, std::string_view base, std::uint64_t k) {
  remove_ring_names(report, base, k, false, kSoloFiles, ".peers.bin", remove_file_reporting, ring_pair_file);
}

void remove_ring_shm_names(RemovalReport& report, std::string_view prefix, std::uint64_t k) {
  remove_ring_names(report, prefix, k, false, kSoloShm, "_peers", remove_shm_reporting, ring_pair_shm);
}

void remove_pair_files_found(RemovalReport& report, std::string_view base, std::uint64_t from) {
  remove_pairs_found(report, base, from, remove_file_reporting, ring_pair_file);
}

void remove_pair_shm_names_found(RemovalReport& report, std::string_view prefix, std::uint64_t from) {
  remove_pairs_found(report, prefix, from, remove_shm_reporting, ring_pair_shm);
}

void remove_ring_files_held(RemovalReport& report, std::string_view base, std::uint64_t held) {
  // remove_pairs tries every index below its bound without stopping early, so an oversized count
  // is cut down before it gets there. At the limit itself, the search for further pairs has no
  // index left to try.
  held = std::min(held, PeerTableLayout::kMaxProducers);
  remove_ring_names(report, base, held, true, kSoloFiles, ".peers.bin", remove_file_reporting, ring_pair_file);
}

const ObjectIdentity* MappedFiles::find(std::string_view name) const noexcept {
  // The pointer returned points into files, so it holds only while that vector is unchanged.
  for (const auto& [at, identity] : files) {
    if (at == name) return &identity;
  }
  return nullptr;
}

void remove_ring_files_held(RemovalReport& report, std::string_view base, std::uint64_t held,
                            const MappedFiles& mapped) {
  held = std::min(held, PeerTableLayout::kMaxProducers);
  auto remove = [&](RemovalReport& r, std::string_view path) {
    const ObjectIdentity* made = mapped.find(path);
    // The choice is made per name, so pairs found beyond held take the second branch unless the
    // handle mapped them too. Both branches feed the same tallies, which the search relies on to
    // stop.
    r.count(path, made ? remove_owned(path, *made) : remove_if_ours(path));
  };
  remove_ring_names(report, base, held, true, kSoloFiles, ".peers.bin", remove, ring_pair_file);
}

void remove_ring_shm_names_held(RemovalReport& report, std::string_view prefix, std::uint64_t held) {
  held = std::min(held, PeerTableLayout::kMaxProducers);
  remove_ring_names(report, prefix, held, true, kSoloShm, "_peers", remove_shm_reporting, ring_pair_shm);
}

}  // namespace quenlor
