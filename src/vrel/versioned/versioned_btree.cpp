#include "vrel/versioned/versioned_btree.hpp"

#include <atomic>
#include <utility>

#include "vrel/files/file_kinds.hpp"
#include "vrel/versioned/btree_undo.hpp"

namespace quenlor {

namespace {

using Error = VersionedMapError;
using Code = VersionedMapError::Code;
using Tree = VersionedBTree;

constexpr std::uint32_t kNone = Tree::kNone;
constexpr std::uint32_t kMaxKeys = Tree::kMaxKeys;

// Every access to the shared bytes is a relaxed atomic one: readers race with the
// writer by design (the version word tells them whether to keep what they read), and
// relaxed accesses make that race defined. On this machine they are plain moves.
template <class T>
T load(const std::byte* at) noexcept {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(const_cast<std::byte*>(at))).load(std::memory_order_relaxed);
}
template <class T>
void store(std::byte* at, T v) noexcept {
  std::atomic_ref<T>(*reinterpret_cast<T*>(at)).store(v, std::memory_order_relaxed);
}

// Header fields.
constexpr std::size_t kRootAt = 8, kTakenAt = 12, kEntriesAt = Tree::kEntriesAt, kFreeHeadAt = 32, kWriterAt = 36,
                      kVersionAt = 40;

// A node: u16 count at 0, u8 leaf at 2, 15 u64 keys at 8, 16 u32 children at 128,
// 15 entries of 24 bytes (born, died, value) at 192.
class NodeRef {
 public:
  explicit NodeRef(std::byte* at) noexcept : at_(at) {}

  std::uint32_t count() const noexcept { return load<std::uint16_t>(at_); }
  void set_count(std::uint32_t n) noexcept { store<std::uint16_t>(at_, static_cast<std::uint16_t>(n)); }
  std::uint8_t leaf_byte() const noexcept { return load<std::uint8_t>(at_ + 2); }
  bool leaf() const noexcept { return leaf_byte() == 1; }
  void set_leaf(bool leaf) noexcept { store<std::uint8_t>(at_ + 2, leaf ? 1 : 0); }

  std::uint64_t key(std::uint32_t j) const noexcept { return load<std::uint64_t>(at_ + 8 + 8 * j); }
  void set_key(std::uint32_t j, std::uint64_t k) noexcept { store<std::uint64_t>(at_ + 8 + 8 * j, k); }
  std::uint32_t child(std::uint32_t j) const noexcept { return load<std::uint32_t>(at_ + 128 + 4 * j); }
  void set_child(std::uint32_t j, std::uint32_t c) noexcept { store<std::uint32_t>(at_ + 128 + 4 * j, c); }
  VersionedEntry entry(std::uint32_t j) const noexcept {
    const std::byte* e = at_ + 192 + 24 * j;
    return {load<std::uint64_t>(e), load<std::uint64_t>(e + 8), load<std::uint64_t>(e + 16)};
  }
  const std::byte* entry_at(std::uint32_t j) const noexcept { return at_ + 192 + 24 * j; }
  void set_entry(std::uint32_t j, const VersionedEntry& v) noexcept {
    std::byte* e = at_ + 192 + 24 * j;
    store<std::uint64_t>(e, v.born);
    store<std::uint64_t>(e + 8, v.died);
    store<std::uint64_t>(e + 16, v.value);
  }
  // Key and entry of slot `from` of `src` into slot `to` here.
  void copy_slot(std::uint32_t to, const NodeRef& src, std::uint32_t from) noexcept {
    set_key(to, src.key(from));
    set_entry(to, src.entry(from));
  }

  std::byte* at() const noexcept { return at_; }

  // Binary search over the first min(count, 15) keys: (position, found).
  std::pair<std::uint32_t, bool> search(std::uint64_t wanted) const noexcept {
    std::uint32_t lo = 0, hi = std::min(count(), kMaxKeys);
    while (lo < hi) {
      const std::uint32_t mid = (lo + hi) / 2;
      const std::uint64_t k = key(mid);
      if (k > wanted) {
        hi = mid;
      } else if (k < wanted) {
        lo = mid + 1;
      } else {
        return {mid, true};
      }
    }
    return {lo, false};
  }

 private:
  std::byte* at_;
};

// The pool's mapping seen as header and nodes. A node index is checked against the
// capacity before it becomes a NodeRef, so nothing outside the mapping is touched.
class Pool {
 public:
  Pool(std::byte* base, std::uint64_t capacity) noexcept : base_(base), capacity_(capacity) {}

  std::uint32_t root() const noexcept { return load<std::uint32_t>(base_ + kRootAt); }
  void set_root(std::uint32_t n) const noexcept { store<std::uint32_t>(base_ + kRootAt, n); }
  std::uint32_t free_head() const noexcept { return load<std::uint32_t>(base_ + kFreeHeadAt); }
  void set_free_head(std::uint32_t n) const noexcept { store<std::uint32_t>(base_ + kFreeHeadAt, n); }
  std::atomic_ref<std::uint32_t> taken() const noexcept {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base_ + kTakenAt));
  }
  std::atomic_ref<std::uint64_t> entries() const noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base_ + kEntriesAt));
  }

  bool valid(std::uint32_t n) const noexcept { return n != kNone && n < capacity_; }
  NodeRef node(std::uint32_t n) const noexcept { return NodeRef(base_ + Tree::kHeaderBytes + Tree::kNodeBytes * n); }
  std::uint32_t index_of(const NodeRef& node) const noexcept {
    return static_cast<std::uint32_t>((node.at() - base_ - Tree::kHeaderBytes) / Tree::kNodeBytes);
  }

  // The node at index n when it can be used: inside the pool, with a count and leaf
  // flag a node can have.
  std::optional<NodeRef> checked(std::uint32_t n) const noexcept {
    if (!valid(n)) return std::nullopt;
    NodeRef node = this->node(n);
    if (node.count() > kMaxKeys || node.leaf_byte() > 1) return std::nullopt;
    return node;
  }

  // Node indices are 32-bit with all ones meaning none: the largest pool usable.
  std::uint64_t usable() const noexcept { return std::min<std::uint64_t>(capacity_, kNone); }

 private:
  std::byte* base_;
  std::uint64_t capacity_;
};

std::unexpected<Error> damaged() { return std::unexpected(Error::of(Code::Damaged)); }

// ---- optimistic reads ------------------------------------------------------------------------

std::atomic_ref<std::uint64_t> version_word(std::byte* base) noexcept {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base + kVersionAt));
}
std::uint32_t* writer_word(std::byte* base) noexcept { return reinterpret_cast<std::uint32_t*>(base + kWriterAt); }

// At a stall: a live writer, however slow, is waited for; the write of one whose
// process ended inside is rolled back from the journal, or (none kept) ends the wait.
auto undo_stalled(std::byte* base, UndoArea area) {
  return [base, area] {
    return undo_stalled_write(reinterpret_cast<std::uint64_t*>(base + kVersionAt), writer_word(base), area);
  };
}

// One pass of a read: `walk()` answers whether what it read makes a valid tree. The
// pass answers nullopt when a writer was inside or moved the word (read again), else
// the walk's verdict: a walk that found the tree invalid between two equal readings of
// the word met damage, not a tear.
template <class Walk>
std::optional<bool> read_pass(std::byte* base, Walk&& walk) {
  auto word = version_word(base);
  const std::uint64_t before = word.load(std::memory_order_acquire);
  if (before & 1) return std::nullopt;
  const bool valid = walk();
  std::atomic_thread_fence(std::memory_order_acquire);
  if (word.load(std::memory_order_relaxed) != before) return std::nullopt;
  return valid;
}

// The scan walk of one pass, in key order, collecting into `out`.
class ScanWalk {
 public:
  enum class End : std::uint8_t { Go, Stop, Invalid };

  ScanWalk(const Pool& pool, ScanBound low, ScanBound high, std::uint64_t limit, std::vector<ScanRecord>& out)
      : pool_(pool), low_(low), high_(high), limit_(limit), out_(out) {}

  End walk(std::uint32_t n, std::uint32_t depth) {
    if (depth >= Tree::kMaxDepth) return End::Invalid;
    auto node = pool_.checked(n);
    if (!node) return End::Invalid;
    const std::uint32_t count = node->count();
    const bool leaf = node->leaf();
    for (std::uint32_t j = 0; j < count; ++j) {
      const std::uint64_t key = node->key(j);
      if (!leaf && (low_.kind == ScanBound::Kind::Unbounded || key > low_.key)) {
        if (End e = walk(node->child(j), depth + 1); e != End::Go) return e;
      }
      if (End e = visit(key, node->entry(j)); e != End::Go) return e;
    }
    return leaf ? End::Go : walk(node->child(count), depth + 1);
  }

 private:
  bool above_high(std::uint64_t key) const noexcept {
    switch (high_.kind) {
      case ScanBound::Kind::Included: return key > high_.key;
      case ScanBound::Kind::Excluded: return key >= high_.key;
      case ScanBound::Kind::Unbounded: break;
    }
    return false;
  }
  bool within_low(std::uint64_t key) const noexcept {
    switch (low_.kind) {
      case ScanBound::Kind::Included: return key >= low_.key;
      case ScanBound::Kind::Excluded: return key > low_.key;
      case ScanBound::Kind::Unbounded: break;
    }
    return true;
  }
  End visit(std::uint64_t key, const VersionedEntry& entry) {
    if (above_high(key)) return End::Stop;
    if (!within_low(key)) return End::Go;
    // Keys come out strictly increasing from a valid tree; anything else is a tear or
    // damage, and would let a batched walk go round for ever.
    if (!out_.empty() && key <= out_.back().key) return End::Invalid;
    out_.push_back({key, entry});
    return out_.size() >= limit_ ? End::Stop : End::Go;
  }

  const Pool& pool_;
  ScanBound low_, high_;
  std::uint64_t limit_;
  std::vector<ScanRecord>& out_;
};

// The lookup walk: the key's entry, or none; false when the tree read is invalid.
bool lookup_walk(const Pool& pool, std::uint64_t key, std::optional<VersionedEntry>& found) {
  found.reset();
  std::uint32_t n = pool.root();
  for (std::uint32_t depth = 0; n != kNone; ++depth) {
    auto node = pool.checked(n);
    if (!node || depth >= Tree::kMaxDepth) return false;
    auto [at, hit] = node->search(key);
    if (hit) {
      found = node->entry(at);
      return true;
    }
    if (node->leaf()) return true;
    n = node->child(at);
  }
  return true;
}

template <class T>
std::expected<T, Error> from_wait(std::expected<T, SeqlockWaitEnd> r) {
  if (r) return std::move(*r);
  return std::unexpected(Error::of(r.error()));
}

}  // namespace

// ---- the error ---------------------------------------------------------------------------------

VersionedMapError VersionedMapError::of(SeqlockWaitEnd end) {
  switch (end) {
    case SeqlockWaitEnd::Busy: return of(Code::Busy);
    case SeqlockWaitEnd::Stalled: return of(Code::WriterStalled);
    case SeqlockWaitEnd::Interrupted: break;
  }
  return of(Code::Interrupted);
}

namespace {
constexpr const char* kStalledText =
    "a writer stopped inside its write of this map and never finished; the map cannot be trusted until its "
    "file is rebuilt";
constexpr const char* kDamagedText =
    "the map's file does not hold a valid tree (a node past the capacity, a count above 15 or keys out of "
    "order); the file is damaged";
}  // namespace

std::string VersionedMapError::text() const {
  if (journal) {
    VersionedMapError own = *this;
    own.journal = false;
    return "undo journal: " + own.text();
  }
  switch (code) {
    case Code::RebornUnderPin:
      return "the key is a tombstone a live scan can still reach; put the birth epoch in the key to hold both "
             "versions";
    case Code::Full: return "node arena full, nothing reclaimable";
    case Code::LayoutMismatch: return "versioned map layout mismatch";
    case Code::Epochs: return "epoch table: " + epochs.text();
    case Code::IoError: return "versioned map io error: " + std::string(io_error_kind_description(kind));
    case Code::WriterStalled: return kStalledText;
    case Code::Damaged: return kDamagedText;
    case Code::Busy: return "another writer is inside";
    case Code::Declined: return "the write was declined";
    case Code::Interrupted: break;
  }
  return "interrupted";
}

std::string VersionedMapError::debug() const {
  if (journal) {
    VersionedMapError own = *this;
    own.journal = false;
    return undo_journal_debug(own.debug());
  }
  switch (code) {
    case Code::RebornUnderPin: return "RebornUnderPin";
    case Code::Full: return "Full";
    case Code::LayoutMismatch: return "LayoutMismatch";
    case Code::Epochs: return "Epochs(" + epochs.debug() + ")";
    case Code::IoError: return io_error_debug(kind);
    case Code::WriterStalled: return std::string("WriterStalled: ") + kStalledText;
    case Code::Damaged: return std::string("Damaged: ") + kDamagedText;
    case Code::Busy: return "Busy";
    case Code::Declined: return "Declined";
    case Code::Interrupted: break;
  }
  return "Interrupted";
}

// ---- opening -----------------------------------------------------------------------------------

namespace {
void init_pool(std::span<std::byte> m, std::uint64_t capacity) {
  store_u32(m, kRootAt, kNone);
  store_u64(m, 16, capacity);
  store_u32(m, kFreeHeadAt, kNone);
  store_u32(m, 48, 8);
  store_u32(m, 52, 24);
}
}  // namespace

std::expected<Tree, Error> Tree::checked(MappedFile file, std::uint64_t capacity) {
  auto ok = check_header(std::move(file), file_kinds::versioned_btree(capacity));
  if (!ok) return std::unexpected(attach_error_as<Error>(ok.error()));
  return Tree(std::move(*ok), capacity);
}

std::uint64_t Tree::undo_area_bytes(std::uint64_t capacity) noexcept {
  // One save for the header fields, one per node.
  return UndoJournal::area_bytes(1 + btree_nodes_one_write_changes(capacity), kNodeBytes);
}

std::expected<void, Error> Tree::adopt_journal(StructureJournal& journal) {
  auto made = journal.finish();
  if (!made) return std::unexpected(attach_error_as<Error>(made.error()).of_journal());
  journal_ = std::move(*made);
  return {};
}

std::expected<void, Error> Tree::attach_journal(std::string_view journal_path) {
  // A pool made before writes were journaled has none until a constructor makes it.
  auto found = UndoJournal::attach_if_present(journal_path, 1, undo_area_bytes(capacity_));
  if (!found) return std::unexpected(attach_error_as<Error>(found.error()).of_journal());
  if (*found) journal_ = std::move(**found);
  return {};
}

std::expected<Tree, Error> Tree::create_or_attach(std::string_view path, std::string_view journal_path,
                                                  std::uint64_t capacity) {
  // A file shorter than asked is the protocol's size mismatch, shown as the io error it
  // is (InvalidData); a lane folds it into LayoutMismatch instead. Something that is no
  // file of this kind (its note says what) is a layout mismatch either way.
  StructureJournal journal(std::string(journal_path), 1, undo_area_bytes(capacity));
  auto made = quenlor::create_or_attach(path, file_kinds::versioned_btree(capacity), [&](std::span<std::byte> m) {
    init_pool(m, capacity);
    journal.structure_built();
  });
  if (!made) return std::unexpected(made.error().is_foreign() ? Error::layout_mismatch() : Error::io(made.error().kind()));
  auto tree = checked(std::move(*made), capacity);
  if (!tree) return tree;
  if (auto adopted = tree->adopt_journal(journal); !adopted) return std::unexpected(adopted.error());
  return tree;
}

std::expected<Tree, Error> Tree::create_or_attach_lane(std::string_view path, std::string_view journal_path,
                                                       std::uint64_t capacity) {
  StructureJournal journal(std::string(journal_path), 1, undo_area_bytes(capacity));
  auto made = create_or_attach_checked(path, file_kinds::versioned_btree(capacity), [&](std::span<std::byte> m) {
    init_pool(m, capacity);
    journal.structure_built();
  });
  if (!made) return std::unexpected(attach_error_as<Error>(made.error()));
  Tree tree(std::move(*made), capacity);
  if (auto adopted = tree.adopt_journal(journal); !adopted) return std::unexpected(adopted.error());
  return tree;
}

std::expected<Tree, Error> Tree::attach(std::string_view path, std::string_view journal_path,
                                        std::uint64_t capacity) {
  auto opened = open_existing(path, file_kinds::versioned_btree(capacity));
  if (!opened) return std::unexpected(attach_error_as<Error>(opened.error()));
  Tree tree(std::move(*opened), capacity);
  if (auto journal = tree.attach_journal(journal_path); !journal) return std::unexpected(journal.error());
  return tree;
}

std::uint64_t Tree::version() const noexcept { return version_word(file_.base()).load(std::memory_order_acquire); }

std::expected<void, Error> Tree::flush() const {
  auto done = file_.flush(FlushMode::Sync);
  if (!done) return std::unexpected(Error::io(done.error().kind()));
  return {};
}

// ---- reads -------------------------------------------------------------------------------------

std::expected<std::optional<VersionedEntry>, Error> Tree::lookup(std::uint64_t key, SeqlockWait wait) const {
  const Pool pool(file_.base(), capacity_);
  std::optional<VersionedEntry> found;
  auto verdict = from_wait(seqlock_attempt_or_wait(
      [&] { return version(); }, wait,
      [&] { return read_pass(file_.base(), [&] { return lookup_walk(pool, key, found); }); },
      undo_stalled(file_.base(), undo_area()), kSeqlockLivenessProbe));
  if (!verdict) return std::unexpected(verdict.error());
  if (!*verdict) return damaged();
  return found;
}

// A long walk read in one pass would start over every time a writer moved the word
// while it ran, so a busy writer could keep it from ever finishing. The walk is read as
// a run of short passes instead, each consistent on its own and each going on after the
// last key the one before it collected (excluded): a pass that meets a writer is read
// again, shortened, so every pass can fit between two writes. The records answered are
// in key order, each as one consistent state of the tree held it. A reader through a
// pin loses nothing by this: what its epoch sees cannot be taken away while it holds the
// pin, and nothing written later is visible to it.
std::expected<void, Error> Tree::scan(ScanBound low, ScanBound high, std::uint64_t limit, std::vector<ScanRecord>& out,
                                      SeqlockWait wait) const {
  out.clear();
  const Pool pool(file_.base(), capacity_);
  std::uint64_t pass = kScanPassFirst;
  while (out.size() < limit) {
    const std::size_t before = out.size();
    std::uint64_t want = 0;
    auto verdict = from_wait(seqlock_attempt_or_wait([&] { return version(); }, wait, [&] {
      want = std::min<std::uint64_t>(pass, limit - before);
      auto whole = read_pass(file_.base(), [&] {
        out.resize(before);
        const std::uint32_t root = pool.root();
        if (root == kNone) return true;
        return ScanWalk(pool, low, high, before + want, out).walk(root, 0) != ScanWalk::End::Invalid;
      });
      if (!whole) {
        out.resize(before);
        pass = std::max<std::uint64_t>(kScanPassLeast, pass / 2);
      }
      return whole;
    }, undo_stalled(file_.base(), undo_area()), kSeqlockLivenessProbe));
    if (!verdict) {
      out.resize(before);
      return std::unexpected(verdict.error());
    }
    if (!*verdict) return damaged();
    // Fewer than asked: the walk ran out of keys or passed the high bound.
    if (out.size() - before < want) return {};
    low = ScanBound::excluded(out.back().key);
    pass = std::min<std::uint64_t>(kScanPassFirst, pass * 2);
  }
  return {};
}

// ---- writes ------------------------------------------------------------------------------------

std::expected<Tree::Write, Error> Tree::begin_write(SeqlockWait wait) {
  // A writer whose process ended inside left the tree half changed: it is put back
  // first, or, with nothing kept to put back, its write stays open and nothing is
  // trusted (WriterStalled).
  auto inside = JournaledWrite<std::uint64_t>::enter(reinterpret_cast<std::uint64_t*>(file_.base() + kVersionAt),
                                                     writer_word(file_.base()), undo_area(), wait);
  if (!inside) return std::unexpected(Error::of(inside.error()));
  if (write_pause_for_tests) [[unlikely]] write_pause_for_tests();
  const std::uint32_t taken = Pool(file_.base(), capacity_).taken().load(std::memory_order_relaxed);
  return Write(*this, std::move(*inside), taken);
}

// The header fields a write changes (root, nodes taken, entries, free head) are saved
// with its first node; the writer word and the version are the guard's.
Tree::Write::Write(VersionedBTree& tree, JournaledWrite<std::uint64_t> inside, std::uint32_t taken_before)
    : tree_(&tree), inside_(std::move(inside)), saved_(taken_before, tree.file_.base() + kRootAt, kWriterAt - kRootAt) {}

bool Tree::Write::save_bytes(const std::byte* at, std::size_t n) { return inside_.save(at, n); }

bool Tree::Write::save_node(std::uint32_t n) {
  return saved_.save(inside_, n, tree_->file_.base() + kHeaderBytes + kNodeBytes * n, kNodeBytes);
}

template <class T>
std::expected<T, Error> Tree::Write::settled(std::expected<T, Error> r) {
  // Damage met half way (or a journal too small for it) leaves nothing half done.
  if (!r && r.error().is(Code::Damaged)) (void)inside_.undo();
  if (changed_pause_for_tests) [[unlikely]] changed_pause_for_tests();
  return r;
}

namespace {

// The steps of a write, over a pool no other writer touches meanwhile. Every node is
// saved in the write's journal (touch) before its first change; a node the journal has
// no room for ends the step as Damaged before it changes, which only a tree deeper
// than its capacity allows can cause.
class Writer {
 public:
  explicit Writer(const Pool& pool, Tree::Write* write = nullptr) : pool_(pool), write_(write) {}

  std::expected<std::optional<VersionedEntry>, Error> find(std::uint64_t key) const {
    std::optional<VersionedEntry> found;
    if (!lookup_walk(pool_, key, found)) return damaged();
    return found;
  }

  // Overwrites the key's slot where it stands: the previous entry, or none when the
  // key is not in the tree.
  std::expected<std::optional<VersionedEntry>, Error> replace(std::uint64_t key, const VersionedEntry& entry) {
    std::uint32_t n = pool_.root();
    for (std::uint32_t depth = 0; n != kNone; ++depth) {
      auto node = pool_.checked(n);
      if (!node || depth >= Tree::kMaxDepth) return damaged();
      auto [at, hit] = node->search(key);
      if (hit) {
        // Only the entry changes: keep just its 24 bytes (a later save of the whole node,
        // put back before it, cannot hide them).
        if (!keep(node->entry_at(at), 24)) return damaged();
        VersionedEntry old = node->entry(at);
        node->set_entry(at, entry);
        return old;
      }
      if (node->leaf()) break;
      n = node->child(at);
    }
    return std::nullopt;
  }

  // Inserts a key that is not in the tree, splitting full nodes on the way down.
  std::expected<void, Error> insert_new(std::uint64_t key, const VersionedEntry& entry) {
    std::uint32_t root = pool_.root();
    if (root == kNone) {
      auto n = take(true);
      if (!n) return std::unexpected(n.error());
      NodeRef leaf = pool_.node(*n);
      leaf.set_key(0, key);
      leaf.set_entry(0, entry);
      leaf.set_count(1);
      pool_.set_root(*n);
      pool_.entries().fetch_add(1, std::memory_order_relaxed);
      return {};
    }
    auto top = pool_.checked(root);
    if (!top) return damaged();
    if (top->count() == kMaxKeys) {
      auto n = take(false);
      if (!n) return std::unexpected(n.error());
      pool_.node(*n).set_child(0, root);  // taken: already kept
      if (auto split = split_child(*n, 0); !split) {
        free(*n);
        return split;
      }
      pool_.set_root(*n);
      root = *n;
    }
    std::uint32_t x = root;
    for (std::uint32_t depth = 0;; ++depth) {
      auto node = pool_.checked(x);
      if (!node || depth >= Tree::kMaxDepth) return damaged();
      auto [at, hit] = node->search(key);
      if (hit) return damaged();  // the caller looked first: a valid tree cannot hold it
      if (node->leaf()) {
        const std::uint32_t count = node->count();
        if (count >= kMaxKeys || !touch(x)) return damaged();
        for (std::uint32_t j = count; j > at; --j) node->copy_slot(j, *node, j - 1);
        node->set_key(at, key);
        node->set_entry(at, entry);
        node->set_count(count + 1);
        pool_.entries().fetch_add(1, std::memory_order_relaxed);
        return {};
      }
      auto child = pool_.checked(node->child(at));
      if (!child) return damaged();
      if (child->count() == kMaxKeys) {
        if (auto split = split_child(x, at); !split) return split;
        if (key > node->key(at)) ++at;  // equal cannot be: the key is not in the tree
      }
      x = node->child(at);
    }
  }

  // Removes the key top-down, so that every node entered below the root holds at
  // least 8 keys; shrinks the root when it empties.
  std::expected<std::optional<VersionedEntry>, Error> erase(std::uint64_t key) {
    const std::uint32_t root = pool_.root();
    if (root == kNone) return std::nullopt;
    auto removed = erase_from(root, key);
    if (!removed) return removed;
    auto top = pool_.checked(root);
    if (!top) return damaged();
    if (top->count() == 0) {
      if (!touch(root)) return damaged();
      pool_.set_root(top->leaf() ? kNone : top->child(0));
      free(root);
    }
    if (*removed) pool_.entries().fetch_sub(1, std::memory_order_relaxed);
    return removed;
  }

 private:
  // A node from the free list, else from the untouched tail; Full when neither has one.
  std::expected<std::uint32_t, Error> take(bool leaf) {
    std::uint32_t n = pool_.free_head();
    if (n != kNone) {
      if (!pool_.valid(n) || !touch(n)) return damaged();
      pool_.set_free_head(pool_.node(n).child(0));
    } else {
      if (!touch(kNone)) return damaged();  // no node of the tail is kept: the header is
      const std::uint32_t old = pool_.taken().fetch_add(1, std::memory_order_relaxed);
      if (old >= pool_.usable()) {
        pool_.taken().fetch_sub(1, std::memory_order_relaxed);
        return std::unexpected(Error::of(Code::Full));
      }
      n = old;
    }
    NodeRef node = pool_.node(n);
    node.set_count(0);
    node.set_leaf(leaf);
    for (std::uint32_t j = 0; j <= kMaxKeys; ++j) node.set_child(j, kNone);
    return n;
  }

  // `n` was touched by its caller.
  void free(std::uint32_t n) {
    pool_.node(n).set_child(0, pool_.free_head());
    pool_.set_free_head(n);
  }

  bool touch(std::uint32_t n) { return write_ == nullptr || write_->save_node(n); }
  bool keep(const std::byte* at, std::size_t n) { return write_ == nullptr || write_->save_bytes(at, n); }

  // Splits the full child i of p: its upper 7 keys go to a new node, its middle key up.
  std::expected<void, Error> split_child(std::uint32_t p, std::uint32_t i) {
    NodeRef parent = pool_.node(p);
    auto c = pool_.checked(parent.child(i));
    // A parent is never full here in a valid tree; a damaged one must not grow past 15.
    if (!c || c->count() != kMaxKeys || parent.count() >= kMaxKeys) return damaged();
    if (!touch(p) || !touch(parent.child(i))) return damaged();
    auto made = take(c->leaf());
    if (!made) return std::unexpected(made.error());
    NodeRef right = pool_.node(*made);
    for (std::uint32_t j = 0; j < 7; ++j) right.copy_slot(j, *c, j + 8);
    if (!c->leaf()) {
      for (std::uint32_t j = 0; j < 8; ++j) right.set_child(j, c->child(j + 8));
    }
    right.set_count(7);
    const std::uint64_t up_key = c->key(7);
    const VersionedEntry up_entry = c->entry(7);
    c->set_count(7);
    const std::uint32_t count = parent.count();
    for (std::uint32_t j = count; j > i; --j) parent.set_child(j + 1, parent.child(j));
    parent.set_child(i + 1, *made);
    for (std::uint32_t j = count; j > i; --j) parent.copy_slot(j, parent, j - 1);
    parent.set_key(i, up_key);
    parent.set_entry(i, up_entry);
    parent.set_count(count + 1);
    return {};
  }

  // Children i and i + 1 of x with x's key i between them become child i; the right
  // one is freed.
  std::expected<void, Error> merge_children(NodeRef x, std::uint32_t i) {
    auto left = pool_.checked(x.child(i));
    const std::uint32_t right_index = x.child(i + 1);
    auto right = pool_.checked(right_index);
    if (!left || !right) return damaged();
    const std::uint32_t lc = left->count(), rc = right->count();
    if (lc + rc + 1 > kMaxKeys || left->leaf() != right->leaf()) return damaged();
    if (!touch_all(x, x.child(i), right_index)) return damaged();
    left->copy_slot(lc, x, i);
    for (std::uint32_t j = 0; j < rc; ++j) left->copy_slot(lc + 1 + j, *right, j);
    if (!left->leaf()) {
      for (std::uint32_t j = 0; j <= rc; ++j) left->set_child(lc + 1 + j, right->child(j));
    }
    left->set_count(lc + rc + 1);
    const std::uint32_t count = x.count();
    for (std::uint32_t j = i + 1; j < count; ++j) x.copy_slot(j - 1, x, j);
    for (std::uint32_t j = i + 2; j <= count; ++j) x.set_child(j - 1, x.child(j));
    x.set_count(count - 1);
    free(right_index);
    return {};
  }

  // The last key of the rightmost leaf under n (first = false), or the first key of
  // the leftmost leaf (first = true).
  std::expected<std::pair<std::uint64_t, VersionedEntry>, Error> extreme(std::uint32_t n, bool first) {
    for (std::uint32_t depth = 0; depth < Tree::kMaxDepth; ++depth) {
      auto node = pool_.checked(n);
      if (!node || node->count() == 0) return damaged();
      if (node->leaf()) {
        const std::uint32_t j = first ? 0 : node->count() - 1;
        return std::pair{node->key(j), node->entry(j)};
      }
      n = node->child(first ? 0 : node->count());
    }
    return damaged();
  }

  std::expected<std::optional<VersionedEntry>, Error> erase_from(std::uint32_t x, std::uint64_t key) {
    std::optional<VersionedEntry> answer;  // what the key's slot held, once found
    for (std::uint32_t depth = 0;; ++depth) {
      auto node = pool_.checked(x);
      if (!node || depth >= Tree::kMaxDepth) return damaged();
      const std::uint32_t count = node->count();
      auto [at, hit] = node->search(key);
      if (hit && node->leaf()) {
        if (!touch(x)) return damaged();
        const VersionedEntry removed = node->entry(at);
        for (std::uint32_t j = at + 1; j < count; ++j) node->copy_slot(j - 1, *node, j);
        node->set_count(count - 1);
        return answer ? answer : removed;
      }
      if (node->leaf()) {
        if (answer) return damaged();  // a predecessor or successor that was not there
        return std::nullopt;
      }
      if (count == 0) return damaged();  // an inner node always holds a key to go by
      if (hit) {
        if (!answer) answer = node->entry(at);
        auto left = pool_.checked(node->child(at));
        auto right = pool_.checked(node->child(at + 1));
        if (!left || !right) return damaged();
        if (left->count() >= 8 || right->count() >= 8) {
          const bool from_left = left->count() >= 8;
          auto moved = extreme(node->child(from_left ? at : at + 1), !from_left);
          if (!moved) return std::unexpected(moved.error());
          if (!touch(x)) return damaged();
          node->set_key(at, moved->first);
          node->set_entry(at, moved->second);
          key = moved->first;
          x = node->child(from_left ? at : at + 1);
        } else {
          if (auto merged = merge_children(*node, at); !merged) return std::unexpected(merged.error());
          x = node->child(at);
        }
        continue;
      }
      auto c = pool_.checked(node->child(at));
      if (!c) return damaged();
      if (c->count() >= 8) {
        x = node->child(at);
        continue;
      }
      std::optional<NodeRef> left = at > 0 ? pool_.checked(node->child(at - 1)) : std::nullopt;
      if (at > 0 && !left) return damaged();
      if (left && left->count() >= 8) {
        if (!touch_all(*node, node->child(at - 1), node->child(at))) return damaged();
        borrow_from_left(*node, at, *left, *c);
        x = node->child(at);
      } else if (at == count) {
        if (auto merged = merge_children(*node, at - 1); !merged) return std::unexpected(merged.error());
        x = node->child(at - 1);
      } else {
        auto right = pool_.checked(node->child(at + 1));
        if (!right) return damaged();
        if (right->count() <= 7) {
          if (auto merged = merge_children(*node, at); !merged) return std::unexpected(merged.error());
        } else {
          if (!touch_all(*node, node->child(at), node->child(at + 1))) return damaged();
          borrow_from_right(*node, at, *c, *right);
        }
        x = node->child(at);
      }
    }
  }

  // x's key at - 1 moves down to the front of c; the left sibling's last key moves up.
  void borrow_from_left(NodeRef x, std::uint32_t at, NodeRef left, NodeRef c) {
    const std::uint32_t cc = c.count(), lc = left.count();
    for (std::uint32_t j = cc; j > 0; --j) c.copy_slot(j, c, j - 1);
    if (!c.leaf()) {
      for (std::uint32_t j = cc + 1; j > 0; --j) c.set_child(j, c.child(j - 1));
      c.set_child(0, left.child(lc));
    }
    c.copy_slot(0, x, at - 1);
    x.copy_slot(at - 1, left, lc - 1);
    left.set_count(lc - 1);
    c.set_count(cc + 1);
  }

  // x's key at moves down to the end of c; the right sibling's first key moves up.
  void borrow_from_right(NodeRef x, std::uint32_t at, NodeRef c, NodeRef right) {
    const std::uint32_t cc = c.count(), rc = right.count();
    c.copy_slot(cc, x, at);
    if (!c.leaf()) c.set_child(cc + 1, right.child(0));
    x.copy_slot(at, right, 0);
    for (std::uint32_t j = 1; j < rc; ++j) right.copy_slot(j - 1, right, j);
    if (!right.leaf()) {
      for (std::uint32_t j = 1; j <= rc; ++j) right.set_child(j - 1, right.child(j));
    }
    right.set_count(rc - 1);
    c.set_count(cc + 1);
  }

  // The node x is known by reference only: its index is found from its address.
  bool touch_all(NodeRef x, std::uint32_t a, std::uint32_t b) { return touch(pool_.index_of(x)) && touch(a) && touch(b); }

  const Pool& pool_;
  Tree::Write* write_;
};

}  // namespace

std::expected<std::optional<VersionedEntry>, Error> Tree::Write::find(std::uint64_t key) const {
  const Pool pool(tree_->file_.base(), tree_->capacity_);
  return Writer(pool).find(key);
}

std::expected<std::optional<VersionedEntry>, Error> Tree::Write::put(std::uint64_t key, const VersionedEntry& entry) {
  const Pool pool(tree_->file_.base(), tree_->capacity_);
  Writer writer(pool, this);
  auto replaced = writer.replace(key, entry);
  if (!replaced || *replaced) return settled(std::move(replaced));
  if (auto inserted = writer.insert_new(key, entry); !inserted) {
    return settled<std::optional<VersionedEntry>>(std::unexpected(inserted.error()));
  }
  return settled<std::optional<VersionedEntry>>(std::nullopt);
}

std::expected<std::optional<VersionedEntry>, Error> Tree::Write::erase(std::uint64_t key) {
  const Pool pool(tree_->file_.base(), tree_->capacity_);
  return settled(Writer(pool, this).erase(key));
}

// ---- the versioned operations ------------------------------------------------------------------

namespace {
constexpr auto admit_all = [](const std::optional<VersionedEntry>&) -> std::expected<bool, Error> { return true; };
}  // namespace

std::expected<std::optional<std::uint64_t>, Error> VersionedMapOps::insert(std::uint64_t key, std::uint64_t value,
                                                                           std::optional<std::uint64_t> born,
                                                                           SeqlockWait wait) {
  return insert_if(key, value, born, wait, admit_all);
}

std::expected<std::optional<std::uint64_t>, Error> VersionedMapOps::remove(std::uint64_t key,
                                                                           std::optional<std::uint64_t> died,
                                                                           SeqlockWait wait) {
  return remove_if(key, died, wait, admit_all);
}

template <class Visit>
std::expected<std::uint64_t, Error> VersionedMapOps::walk_batches(SeqlockWait wait,
                                                                  FunctionRef<void(std::size_t)> batch, Visit&& visit) {
  std::vector<ScanRecord> records;
  records.reserve(kBatch);
  std::uint64_t count = 0;
  ScanBound low = ScanBound::unbounded();
  for (;;) {
    if (auto scanned = tree_.scan(low, ScanBound::unbounded(), kBatch, records, wait); !scanned) {
      return std::unexpected(scanned.error());
    }
    if (records.empty()) return count;
    batch(records.size());
    for (const ScanRecord& r : records) {
      auto touched = visit(r);
      if (!touched) return std::unexpected(touched.error());
      count += *touched ? 1 : 0;
    }
    low = ScanBound::excluded(records.back().key);
  }
}

std::expected<std::uint64_t, Error> VersionedMapOps::sweep(SeqlockWait wait, FunctionRef<void(std::size_t)> batch) {
  auto walked = epochs_.horizon_of_live_pins(wait);
  if (!walked) return std::unexpected(Error::of(walked.error()));
  const std::uint64_t horizon = *walked;
  auto reclaimable = [&](const VersionedEntry& e) { return !e.current() && e.died <= horizon; };
  return walk_batches(wait, batch, [&](const ScanRecord& r) -> std::expected<bool, Error> {
    if (!reclaimable(r.entry)) return false;
    auto write = tree_.begin_write(wait);
    if (!write) return std::unexpected(write.error());
    // Looked at again inside the write: another writer may have put the key back since
    // the scan saw it.
    auto held = write->find(r.key);
    if (!held) return std::unexpected(held.error());
    if (!*held || !reclaimable(**held)) return false;
    auto erased = write->erase(r.key);
    if (!erased) return std::unexpected(erased.error());
    return erased->has_value();
  });
}

std::expected<std::uint64_t, Error> VersionedMapOps::void_epoch(std::uint64_t epoch, SeqlockWait wait) {
  return walk_batches(wait, [](std::size_t) {}, [&](const ScanRecord& r) -> std::expected<bool, Error> {
    if (r.entry.born != epoch && r.entry.died != epoch) return false;
    auto write = tree_.begin_write(wait);
    if (!write) return std::unexpected(write.error());
    auto held = write->find(r.key);
    if (!held) return std::unexpected(held.error());
    if (!*held) return false;
    const VersionedEntry now = **held;
    if (now.born == epoch) {
      auto erased = write->erase(r.key);
      if (!erased) return std::unexpected(erased.error());
      return erased->has_value();
    }
    if (now.died != epoch) return false;
    auto revived = write->put(r.key, {now.born, kEpochCurrent, now.value});
    if (!revived) return std::unexpected(revived.error());
    return true;
  });
}

// ---- the map's files ---------------------------------------------------------------------------

std::expected<SharedVersionedMap, Error> SharedVersionedMap::create_or_attach(std::string_view path,
                                                                              std::uint64_t capacity,
                                                                              std::string_view epochs_path,
                                                                              std::uint64_t max_pins) {
  // A capacity no pool has, or no file can hold, is a length no file can be made with.
  if (!Tree::kCapacity.check(capacity)) return std::unexpected(Error::io(IoErrorKind::InvalidInput));
  auto journal = sibling_path(path, ".undo");
  if (!journal) return std::unexpected(Error::io(journal.error().kind()));
  auto tree = VersionedBTree::create_or_attach(path, *journal, capacity);
  if (!tree) return std::unexpected(tree.error());
  auto epochs = SharedEpochs::create_or_attach(epochs_path, max_pins, "max_pins");
  if (!epochs) return std::unexpected(Error::of(epochs.error()));
  return SharedVersionedMap(std::move(*tree), std::move(*epochs));
}

std::expected<SharedVersionedMap, Error> SharedVersionedMap::open(std::string_view path, std::uint64_t capacity,
                                                                  std::string_view epochs_path,
                                                                  std::uint64_t max_pins) {
  if (!Tree::kCapacity.check(capacity)) return std::unexpected(Error::layout_mismatch());
  // A pin table no constructor makes, before any file is looked at.
  if (!SharedEpochs::kStatedCapacity.named("max_pins").check(max_pins)) {
    return std::unexpected(Error::of(EpochsError::layout_mismatch()));
  }
  auto journal = sibling_path(path, ".undo");
  if (!journal) return std::unexpected(Error::io(journal.error().kind()));
  auto tree = VersionedBTree::attach(path, *journal, capacity);
  if (!tree) return std::unexpected(tree.error());
  auto epochs = SharedEpochs::attach(epochs_path, max_pins, "max_pins");
  if (!epochs) return std::unexpected(Error::of(epochs.error()));
  return SharedVersionedMap(std::move(*tree), std::move(*epochs));
}

}  // namespace quenlor
