#include "sidecar/sidecar.hpp"

#include <cxxabi.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/swap_cell.hpp"
#include "core/yield_wait.hpp"
#include "vrel/base/named_thread.hpp"

namespace quenlor::sidecar {

namespace {

constexpr unsigned kSlotsPerChunk = 64;
constexpr std::uint32_t kMaxDrainPerPass = 2 * kObservationRingSlots;
constexpr unsigned kMaxPairsPerPass = 32;
constexpr auto kIdlePark = std::chrono::microseconds(200);

enum SlotState : std::uint32_t {
  kFree = 0,
  kClaiming = 1,
  kLive = 2,
  kClosing = 3,
  // Unregistered on the scan thread itself (inside a policy): the scan
  // retires it once it has left the slot.
  kRetireOnScan = 4,
};

struct Slot {
  std::atomic<std::uint32_t> state{kFree};
  std::atomic<std::uint32_t> readers{0};  // the scan thread, statistics readers
  Observed* instance = nullptr;           // owned by the object
  SidecarPolicyPtr policy;
  std::optional<SwapCell<InstanceStats>> stats;
  timespec registered_at{};
};

struct Chunk {
  Slot slots[kSlotsPerChunk];
  std::atomic<Chunk*> next{nullptr};
};

// Counts a thread inside a slot for its scope.
class InsideSlot {
 public:
  explicit InsideSlot(Slot& slot) : slot_(slot) { slot_.readers.fetch_add(1, std::memory_order_seq_cst); }
  ~InsideSlot() { slot_.readers.fetch_sub(1, std::memory_order_release); }
  bool live() const { return slot_.state.load(std::memory_order_seq_cst) == kLive; }

 private:
  Slot& slot_;
};

// Parks the scan thread between passes; a scan request or a stop ends the
// park early.
class Parker {
 public:
  void park_for(std::chrono::microseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return token_; });
    token_ = false;
  }
  void unpark() {
    {
      std::lock_guard lock(mutex_);
      token_ = true;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool token_ = false;
};

timespec monotonic_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

std::uint64_t micros_since(const timespec& from) {
  const timespec now = monotonic_now();
  if (now.tv_sec < from.tv_sec || (now.tv_sec == from.tv_sec && now.tv_nsec < from.tv_nsec)) return 0;
  std::int64_t sec = now.tv_sec - from.tv_sec;
  std::int64_t nsec = now.tv_nsec - from.tv_nsec;
  if (nsec < 0) {
    --sec;
    nsec += 1'000'000'000;
  }
  return static_cast<std::uint64_t>(sec) * 1'000'000 + static_cast<std::uint64_t>(nsec) / 1000;
}

// What one pass drains from one slot, before it is folded into the stats.
struct PassTally {
  std::uint32_t drained = 0;
  std::uint64_t buckets[kOpKindBuckets] = {};
  std::uint64_t contended = 0;
  std::uint64_t latency = 0;
  struct Pair {
    std::uint16_t kind;
    std::uint32_t thread_id;
  };
  Pair pairs[kMaxPairsPerPass];
  unsigned pair_count = 0;

  void add(const Observation& o) {
    ++drained;
    std::uint64_t& bucket = buckets[op_kind_bucket(o.op_kind)];
    bucket = saturating_add(bucket, 1);
    if (o.flags & kObservedContended) ++contended;
    latency = saturating_add(latency, o.value);
    if (o.thread_id == 0 || pair_count == kMaxPairsPerPass) return;
    for (unsigned i = 0; i < pair_count; ++i)
      if (pairs[i].kind == o.op_kind && pairs[i].thread_id == o.thread_id) return;
    pairs[pair_count++] = {o.op_kind, o.thread_id};
  }

  void fold_into(InstanceStats& s) const {
    s.ops_observed = saturating_add(s.ops_observed, drained);
    s.total_latency_ticks = saturating_add(s.total_latency_ticks, latency);
    s.contention_ops = saturating_add(s.contention_ops, contended);
    for (unsigned b = 0; b < kOpKindBuckets; ++b) s.op_kind_counts[b] = saturating_add(s.op_kind_counts[b], buckets[b]);
    for (unsigned i = 0; i < pair_count; ++i) s.note_thread(pairs[i].kind, pairs[i].thread_id);
  }
};

// Parse an unsigned 32-bit decimal number, allowing a leading '+'.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::string_view trim(std::string_view s) {
  const auto* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

thread_local const Sidecar::Node* t_scan_node = nullptr;

std::mutex g_process_mutex;
std::atomic<Sidecar*> g_process{nullptr};

void sidecar_at_exit() {
  Sidecar* s = g_process.load(std::memory_order_acquire);
  if (!s) return;
  s->stop_workers("process exit");
  s->retire_all();
}

void sidecar_after_fork() {
  if (Sidecar* s = g_process.load(std::memory_order_relaxed)) s->forget_threads_after_fork();
}

}  // namespace

struct Sidecar::Node {
  Chunk first;
  std::atomic<std::uint64_t> scan_requests{0};
  std::atomic<std::uint64_t> scans_done{0};  // scan_requests as seen when the last pass began
  std::atomic<bool> exited{false};
  std::atomic<bool> panicked{false};
  Parker parker;
  Sidecar* owner = nullptr;
  unsigned index = 0;

  ~Node() {
    for (Chunk* c = first.next.load(std::memory_order_acquire); c;) {
      Chunk* next = c->next.load(std::memory_order_acquire);
      delete c;
      c = next;
    }
  }

  template <class Visit>
  void for_each_slot(Visit&& visit) {
    for (Chunk* c = &first; c; c = c->next.load(std::memory_order_acquire))
      for (Slot& s : c->slots) visit(s);
  }
};

namespace {

// Locate the slot of a registration id: node in bits 24..31, then 64 × chunk
// number + slot index.
Slot* locate(std::unique_ptr<Sidecar::Node>* nodes, std::size_t node_count, std::uint32_t id) {
  const std::uint32_t n = id >> 24;
  if (n >= node_count) return nullptr;
  Chunk* c = &nodes[n]->first;
  for (std::uint32_t hops = (id >> 6) & 0x3FFFF; hops > 0 && c; --hops) c = c->next.load(std::memory_order_acquire);
  return c ? &c->slots[id & 63] : nullptr;
}

// Drop what a closing slot holds, once no thread is inside it.
void retire(Slot& slot) {
  yield_until([&] { return slot.readers.load(std::memory_order_seq_cst) == 0; });
  slot.policy.reset();
  slot.stats.reset();
  slot.instance = nullptr;
  slot.state.store(kFree, std::memory_order_release);
}

void scan_slot(Slot& slot, std::atomic<std::uint64_t>& instance_count) {
  if (slot.state.load(std::memory_order_acquire) == kRetireOnScan) {
    std::uint32_t expected = kRetireOnScan;
    if (slot.state.compare_exchange_strong(expected, kClosing)) {
      retire(slot);
      instance_count.fetch_sub(1, std::memory_order_acq_rel);
    }
    return;
  }
  InsideSlot inside(slot);
  if (!inside.live()) return;

  ObservationRing& ring = slot.instance->ring;
  PassTally tally;
  while (tally.drained < kMaxDrainPerPass) {
    auto o = observation_ring_take(ring);
    if (!o) break;
    tally.add(*o);
  }
  if (tally.drained == 0) return;

  InstanceStats next = *slot.stats->guard();
  tally.fold_into(next);
  next.last_drain_us = micros_since(slot.registered_at);

  std::atomic<std::uint32_t>& tag = slot.instance->tag;
  const std::uint32_t current = tag.load(std::memory_order_relaxed);
  const std::optional<std::uint32_t> answer = slot.policy->decide(next, current);
  // A policy may drop its own registration, and with it the object: then
  // neither the object nor the statistics are touched again. A registration
  // closed from another thread meanwhile still holds its object (the close
  // waits for this scan), so the answer still moves the tag.
  if (slot.state.load(std::memory_order_seq_cst) == kRetireOnScan) return;
  if (answer && *answer != current) {
    tag.store(*answer, std::memory_order_relaxed);
    next.migrations_triggered = saturating_add(next.migrations_triggered, 1);
  }
  slot.stats->store(make_shared_value<InstanceStats>(next));
}

}  // namespace

std::string instance_cap_message(std::uint64_t cap) {
  return "quenlor-sidecar: instance cap (" + std::to_string(cap) +
         ") exceeded. Likely cause: observe() is being called inside a loop, registering an object on every "
         "pass. Register once and reuse the registration, or call quenlor.sidecar.set_max_instances() if the "
         "load is intentional.";
}

Sidecar::Sidecar() {
  for (std::size_t i = 0; i < kNodeCount; ++i) {
    nodes_[i] = std::make_unique<Node>();
    nodes_[i]->owner = this;
    nodes_[i]->index = static_cast<unsigned>(i);
  }
}

std::expected<std::unique_ptr<Sidecar>, IoFailure> Sidecar::start() {
  std::unique_ptr<Sidecar> sidecar(new Sidecar());
  for (std::size_t i = 0; i < kNodeCount; ++i) {
    // The node outlives the thread: nothing is handed over that a refusal could lose.
    Node* node = sidecar->nodes_[i].get();
    auto thread = start_thread("quenlor-sidecar-node" + std::to_string(i), [node] { node->owner->node_loop(*node); });
    if (!thread) return std::unexpected(thread.error());  // the drop stops the nodes started before
    sidecar->workers_.push_back(std::move(*thread));
  }
  return sidecar;
}

Sidecar::~Sidecar() {
  stop_workers("shutdown");
  retire_all();
}

std::expected<Sidecar*, IoFailure> Sidecar::process() {
  if (Sidecar* s = g_process.load(std::memory_order_acquire)) return s;
  std::lock_guard lock(g_process_mutex);
  if (Sidecar* s = g_process.load(std::memory_order_relaxed)) return s;
  // A refused start leaves no sidecar: the next call tries afresh.
  auto started = start();
  if (!started) return std::unexpected(started.error());
  // Never destroyed: the exit hook stops it, and registrations collected
  // while the process exits still find it.
  Sidecar* s = started->release();
  g_process.store(s, std::memory_order_release);
  std::atexit(&sidecar_at_exit);
  pthread_atfork(nullptr, nullptr, &sidecar_after_fork);
  return s;
}

void Sidecar::forget_threads_after_fork() {
  // Only the forking thread lives on in the child: no scan thread (its handle
  // there joins nothing), and no thread inside any slot whatever the counts
  // copied from the parent say.
  stop_.store(true, std::memory_order_relaxed);
  for (auto& node : nodes_) {
    node->exited.store(true, std::memory_order_relaxed);
    node->for_each_slot([](Slot& slot) { slot.readers.store(0, std::memory_order_relaxed); });
  }
}

void Sidecar::node_loop(Node& node) {
  t_scan_node = &node;
  try {
    while (!stop_.load(std::memory_order_acquire)) {
      const std::uint64_t r = node.scan_requests.load(std::memory_order_acquire);
      node.for_each_slot([&](Slot& slot) { scan_slot(slot, instance_count_); });
      node.scans_done.store(r, std::memory_order_release);
      if (node.scan_requests.load(std::memory_order_acquire) == r) node.parker.park_for(kIdlePark);
    }
  } catch (abi::__forced_unwind&) {
    node.exited.store(true, std::memory_order_release);
    throw;  // the thread is being cancelled or exited: let it go
  } catch (...) {
    node.panicked.store(true, std::memory_order_release);
  }
  node.exited.store(true, std::memory_order_release);
}

std::expected<std::uint32_t, InstanceCapExceeded> Sidecar::register_instance(Observed& instance,
                                                                             SidecarPolicyPtr policy) {
  const std::uint64_t cap = max_instances();
  if (instance_count_.fetch_add(1, std::memory_order_acq_rel) >= cap) {
    instance_count_.fetch_sub(1, std::memory_order_acq_rel);
    return std::unexpected(InstanceCapExceeded{cap});
  }
  observation_ring_register(instance.ring);
  const timespec registered_at = monotonic_now();
  const std::uint32_t n = current_package() % kNodeCount;

  Chunk* chunk = &nodes_[n]->first;
  for (std::uint32_t chunk_no = 0;; ++chunk_no) {
    for (std::uint32_t i = 0; i < kSlotsPerChunk; ++i) {
      Slot& slot = chunk->slots[i];
      std::uint32_t expected = kFree;
      if (!slot.state.compare_exchange_strong(expected, kClaiming, std::memory_order_acq_rel)) continue;
      slot.instance = &instance;
      slot.policy = std::move(policy);
      slot.stats.emplace(make_shared_value<InstanceStats>());
      slot.registered_at = registered_at;
      slot.state.store(kLive, std::memory_order_seq_cst);
      return (n << 24) | (chunk_no * kSlotsPerChunk + i);
    }
    Chunk* next = chunk->next.load(std::memory_order_acquire);
    if (!next) {
      auto* fresh = new Chunk();
      if (chunk->next.compare_exchange_strong(next, fresh, std::memory_order_acq_rel)) next = fresh;
      else delete fresh;  // another registration chained one first; next is that one
    }
    chunk = next;
  }
}

void Sidecar::unregister(std::uint32_t id) {
  Slot* slot = locate(nodes_, kNodeCount, id);
  if (!slot) return;
  std::uint32_t expected = kLive;
  if (t_scan_node && t_scan_node->owner == this) {
    // The scan thread may be inside this very slot, running the policy that
    // dropped the registration: waiting for it here would never end.
    slot->state.compare_exchange_strong(expected, kRetireOnScan, std::memory_order_seq_cst);
    return;
  }
  if (!slot->state.compare_exchange_strong(expected, kClosing, std::memory_order_seq_cst)) return;
  retire(*slot);
  instance_count_.fetch_sub(1, std::memory_order_acq_rel);
}

std::optional<InstanceStats> Sidecar::stats_of(std::uint32_t id) {
  Slot* slot = locate(nodes_, kNodeCount, id);
  if (!slot) return std::nullopt;
  InsideSlot inside(*slot);
  if (!inside.live()) return std::nullopt;
  return *slot->stats->guard();
}

void Sidecar::request_scan() {
  for (auto& node : nodes_) {
    if (t_scan_node == node.get()) continue;  // a policy asking from inside a scan
    if (node->exited.load(std::memory_order_acquire)) continue;
    const std::uint64_t old = node->scan_requests.fetch_add(1, std::memory_order_acq_rel);
    node->parker.unpark();
    yield_until([&] {
      return node->scans_done.load(std::memory_order_acquire) >= old + 1 ||
             node->exited.load(std::memory_order_acquire);
    });
  }
}

void Sidecar::stop_workers(const char* reason) {
  stop_.store(true, std::memory_order_release);
  // A thread that has exited needs no wake; in a forked child, where the
  // parent's thread exists only as a mark, its parker may even have been
  // copied locked.
  for (auto& node : nodes_)
    if (node && !node->exited.load(std::memory_order_acquire)) node->parker.unpark();
  std::vector<ThreadHandle> workers;
  {
    std::lock_guard lock(workers_mutex_);
    workers.swap(workers_);
  }
  for (std::size_t i = 0; i < workers.size(); ++i) {
    if (!workers[i].joinable()) continue;  // a forked child's copy of its parent's thread
    workers[i].join();
    if (nodes_[i]->panicked.load(std::memory_order_acquire))
      std::fprintf(stderr, "quenlor-sidecar: a scan worker ended by panic before %s\n", reason);
  }
}

void Sidecar::retire_all() {
  for (auto& node : nodes_) {
    if (!node) continue;
    node->for_each_slot([](Slot& slot) {
      for (std::uint32_t from : {kLive, kRetireOnScan}) {
        std::uint32_t expected = from;
        if (slot.state.compare_exchange_strong(expected, kClosing, std::memory_order_seq_cst)) retire(slot);
      }
    });
  }
}

std::uint32_t current_package() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int i = 0; i < 37; ++i)
    if (!(fields >> field)) return 0;
  const auto cpu = parse_u32(field);
  if (!cpu) return 0;
  std::ifstream package("/sys/devices/system/cpu/cpu" + std::to_string(*cpu) + "/topology/physical_package_id");
  std::string text((std::istreambuf_iterator<char>(package)), std::istreambuf_iterator<char>());
  return parse_u32(trim(text)).value_or(0);
}

}  // namespace quenlor::sidecar
