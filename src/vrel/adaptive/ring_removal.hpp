// The names of an adaptive ring and the passes that remove them. A ring's
// files and shared-memory objects outlive every handle; only a teardown (the
// locale ring's, the adaptive queue's) or the leftover sweep of a shared-memory
// constructor removes them, through these passes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vrel/base/io_failure.hpp"
#include "vrel/files/owned_removal.hpp"

namespace quenlor {

// Beside a base path B: B + suffix; under a prefix N: N + suffix.
inline std::string ring_file_name(std::string_view base, std::string_view suffix) {
  return std::string(base) + std::string(suffix);
}
std::string ring_pair_file(std::string_view base, std::string_view kind, std::uint64_t index);  // B.mpsc.{i}.bin
std::string ring_pair_shm(std::string_view prefix, std::string_view kind, std::uint64_t index);  // N_mpsc_{i}

// The tally of one removal pass. "Not found" is not a failure, nor is a name
// that holds something not ours (another user's object, a link): it is left.
struct RemovalReport {
  struct Failure {
    std::string name;
    IoErrorKind kind = IoErrorKind::Other;
    std::string text;
  };
  std::optional<Failure> first_failure;
  std::uint64_t removed = 0;
  std::uint64_t missing = 0;
  std::uint64_t failed = 0;
  std::uint64_t left = 0;
  std::optional<Failure> first_left;  // the first name left, and why it is not ours

  // Tallies one name's outcome.
  void count(std::string_view name, const std::expected<void, IoFailure>& outcome);
};

// Unlinks one file, only while it is a regular file of this process's user. A
// path holding a NUL byte fails with "file name contained an unexpected NUL byte".
void remove_file_reporting(RemovalReport& report, std::string_view path);
// Unlinks one shared-memory object by its key (the "/quenlor_" naming), on the
// same terms.
void remove_shm_reporting(RemovalReport& report, std::string_view key);

// Every name of a ring with k per-producer pairs, in this order: ".spsc",
// ".vyukov", ".frames", ".ordering", then for each pair index the mpsc and the
// mpmc ring, then ".peers". Never stops early.
void remove_ring_files(RemovalReport& report, std::string_view base, std::uint64_t k);
void remove_ring_shm_names(RemovalReport& report, std::string_view prefix, std::uint64_t k);

// The pairs from index `from` on while any is there: stops after the first
// index at which neither name was found, at the first failure, or at the last
// producer id (4095). What a ring's names are found to be, never what a peer
// table (outside input) says they are.
void remove_pair_files_found(RemovalReport& report, std::string_view base, std::uint64_t from);
void remove_pair_shm_names_found(RemovalReport& report, std::string_view prefix, std::uint64_t from);

// A teardown's pass: the names of a ring whose handle holds (or was built for)
// `held` pairs, as remove_ring_files, with the pairs beyond those that other
// handles published found as above. However damaged the peer table, the pass
// ends after at most the names of 4096 pairs.
void remove_ring_files_held(RemovalReport& report, std::string_view base, std::uint64_t held);

// The files a handle maps, by name, and which object each is.
struct MappedFiles {
  std::vector<std::pair<std::string, ObjectIdentity>> files;
  const ObjectIdentity* find(std::string_view name) const noexcept;
};
// The same pass for the handle that maps `mapped`: a name among them goes only
// while it still holds that very file (another handle of ours may have made the
// ring afresh there since), a name the handle never mapped by its owner and kind.
void remove_ring_files_held(RemovalReport& report, std::string_view base, std::uint64_t held,
                            const MappedFiles& mapped);
void remove_ring_shm_names_held(RemovalReport& report, std::string_view prefix, std::uint64_t held);

}  // namespace quenlor
