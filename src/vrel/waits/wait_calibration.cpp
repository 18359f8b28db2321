/*
 * Measures what waking a waiter costs in each class of cores, derives the waits' spin settings
 * from it, and keeps the numbers in cache files. measure() publishes a table, then fills each
 * class's intrinsic numbers from the cache or by measuring, and only then lets the load be
 * followed. Load samples come from run()'s loop or from waits through follow_load(); a sample
 * picks the current band, and a band not yet tried is then measured class by class. sampling_
 * admits one sampler at a time, measuring_ one detached band thread. Results are stored whole in
 * swap cells, so snapshot() can read during a measurement.
 */
#include "vrel/waits/wait_calibration.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "vrel/base/joined_thread.hpp"
#include "vrel/base/named_thread.hpp"
#include "vrel/base/process_id.hpp"
#include "vrel/files/owned_removal.hpp"
#include "vrel/waits/deadline.hpp"
#include "vrel/waits/wait_calibration_numbers.hpp"

namespace quenlor {

namespace {

// measure_quantity takes this many windows and lets window_statistics make one result of them.
constexpr int kWindowsPerQuantity = 5;

template <class T>
Shared<T> fresh() {
  return Shared<T>::make();
}

// Marks a cell for which no spin could be chosen: the cell then counts as set, and snapshot()
// leaves the entry out.
ParkSpin no_entry() {
  ParkSpin spin;
  spin.mode = kSpinNoEntry;
  return spin;
}

std::string intrinsic_file_name(const CoreClass& c) { return "wait-" + c.shape.name + "-intrinsic.txt"; }

std::string band_file_name(const CoreClass& c, std::uint8_t band) {
  return "wait-" + c.shape.name + "-band-" + std::string(kLoadBandNames[band]) + ".txt";
}

// Passed both when a band record is written and when it is read back, so the two sides name the
// record alike.
std::string band_record_name(std::uint8_t band) { return "band " + std::string(kLoadBandNames[band]); }

// A cache file's text, or none: a missing file says nothing, any other failure
// leaves a note naming the path.
template <class Note>
std::optional<std::string> read_cache_text(const std::string& path, Note&& note) {
  auto text = read_cache_file(path);
  if (text) return std::move(*text);
  if (text.error().kind() != IoErrorKind::NotFound) note(path + ": reading it: " + text.error().text());
  return std::nullopt;
}

// A waker table of its own in the cache directory, for waits woken through a
// shared file: created for this user alone, never through a planted link.
std::expected<WakerTable, std::string> private_waker_file(const std::string& path) {
  auto fd = create_private_file(path, O_RDWR);
  if (!fd) return std::unexpected(fd.error().text());
  WakerHeader header{};
  header.magic = kWakerMagic;
  header.capacity = kWakerFileSlots;
  auto reserved = reserve_file_bytes(*fd, kWakerFileBytes);
  bool written = reserved && ::pwrite(*fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
  // Taken before close(), which can change errno; it is used only when the header was not written.
  IoFailure failure = reserved ? IoFailure::last_os_error() : std::move(reserved.error());
  ::close(*fd);
  if (!written) return std::unexpected(failure.text());
  // Opened anew by its path, since the descriptor above served only to size the file and write its
  // header. On failure the file stays behind; measure_cross_process_park removes it in either
  // case.
  auto table = open_waker(path);
  if (!table) return std::unexpected(table.error().debug());
  return std::move(*table);
}

}  // namespace

// Every cell starts with a default state rather than empty, so readers may dereference what load()
// gives without a null check.
CoreClass::CoreClass(CoreClassShape s)
    : shape(std::move(s)),
      intrinsic(fresh<IntrinsicState>()),
      bands{SwapCell<BandState>(fresh<BandState>()), SwapCell<BandState>(fresh<BandState>()),
            SwapCell<BandState>(fresh<BandState>()), SwapCell<BandState>(fresh<BandState>())} {}

// last_load starts empty and stays so until a sample succeeds, so its readers must test it. The
// notes start as a list, perhaps an empty one, because add_note copies the old list without a
// test.
CalibrationTable::CalibrationTable(std::size_t class_count, std::vector<std::string> first_notes)
    : spins(class_count),
      last_load(Shared<double>()),
      notes(Shared<std::vector<std::string>>::make(std::move(first_notes))) {}

CalibrationOptions CalibrationOptions::for_this_process() {
  CalibrationOptions options;
  const WaitSettings& settings = wait_settings();
  options.choice = SpinChoiceContext{options.identity.invariant_tsc, settings.no_monitor_wait,
                                     settings.monitor_wait_cycles, settings.pre_park_spin};
  options.publish_to_waits = true;
  return options;
}

Calibrator::Calibrator(CalibrationOptions options) : options_(std::move(options)) {}

// Waits for the detached band thread that follow_load() started, since it works on this object. A
// table published to the waits is released rather than freed, because they may still be reading
// its spins.
Calibrator::~Calibrator() {
  while (measuring_.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (published_to_waits_) (void)owned_table_.release();
}

// The first failure is kept and later ones are dropped, so snapshot() reports the earliest cause.
void Calibrator::set_failure_note(std::string note) {
  std::lock_guard lock(failure_mutex_);
  if (!failure_note_) failure_note_ = std::move(note);
}

// Needs owned_table_, so it may be called only once publish_table() has stored the table; notes
// from before that go into first_notes. The note is copied, not moved, into the new list, so
// running the callback again gives the same result.
void Calibrator::add_note(std::string note) {
  owned_table_->notes.cow_update([&](const std::vector<std::string>* old) {
    auto next = Shared<std::vector<std::string>>::make(*old);
    next->push_back(note);
    return next;
  });
}

// Fills the table completely before the release store of table_, so a reader that finds the
// pointer also finds the classes, the host and the cache directory. Without a topology or a load
// reading it leaves a failure note and no table; a missing cache directory is only noted, and the
// measurements then go unsaved.
bool Calibrator::publish_table() {
  std::vector<std::string> first_notes;
  auto dir = calibration_cache_dir(options_.cache_env);
  if (!dir) first_notes.push_back("no cache directory: " + dir.error());

  auto topology = probe_cpu_topology(options_.sources);
  if (!topology) {
    set_failure_note(topology.error());
    return false;
  }
  auto first = read_machine_load(options_.sources);
  if (!first) {
    set_failure_note("this platform has no reading of the machine's load");
    return false;
  }
  CoreClassLayout layout = form_core_classes(*topology);

  auto table = std::make_unique<CalibrationTable>(layout.classes.size(), std::move(first_notes));
  table->choice = options_.choice;
  const CpuIdentity& id = options_.identity;
  // The host goes into each record written and is compared when one is read, so it must be set
  // before any class is calibrated.
  table->host = CalibrationHost{calibration_cpu_text(id.vendor, id.family, id.model, id.stepping),
                                first->processors, id.hypervisor.value_or("none")};
  for (CoreClassShape& shape : layout.classes) table->classes.push_back(std::make_unique<CoreClass>(std::move(shape)));
  table->spins.cpu_to_class = std::move(layout.cpu_to_class);
  if (dir) table->cache_dir = *dir;
  owned_table_ = std::move(table);
  table_.store(owned_table_.get(), std::memory_order_release);
  if (options_.publish_to_waits) published_to_waits_ = publish_spin_table(&owned_table_->spins);
  return true;
}

void Calibrator::measure() {
  if (!publish_table()) return;
  // Run before the baseline is read, so the first load sample does not count the work of these
  // measurements.
  for (std::size_t i = 0; i < owned_table_->classes.size(); ++i) calibrate_class_intrinsics(i);
  baseline_ = read_machine_load(options_.sources);
  // Without a baseline the band stays unknown and the waits keep their defaults.
  if (!baseline_) return;
  next_sample_ns_.store(coarse_monotonic_ns() + sample_interval_ns(), std::memory_order_relaxed);
  // Release: a wait that sees it following also sees the table's slots and the baseline.
  following_.store(true, std::memory_order_release);
}

// Follows the load on the calling thread, as an alternative to having the waits do it. Returns at
// once when measure() could not set up the following, else at a stop request.
void Calibrator::run(std::stop_token stop) {
  measure();
  if (!following_.load(std::memory_order_acquire)) return;
  std::mutex sleep_mutex;
  std::condition_variable_any sleeper;
  for (;;) {
    {
      std::unique_lock lock(sleep_mutex);
      // The predicate is constantly false, so wait_for returns false both after a full interval
      // and after a stop; stop_requested() tells the two apart.
      if (sleeper.wait_for(lock, stop, options_.sample_interval, [] { return false; }) || stop.stop_requested()) {
        return;
      }
    }
    bool unclaimed = false;
    // The same claim follow_load() makes: when a wait is just taking a sample, this round is left
    // out.
    if (!sampling_.compare_exchange_strong(unclaimed, true, std::memory_order_acquire)) continue;
    std::optional<std::uint8_t> band = sample_load();
    sampling_.store(false, std::memory_order_release);
    // Measured after the claim is released, so waits can go on sampling meanwhile. Should one of
    // them start a thread for the same band, the swap in calibrate_class_band gives each class to
    // one of the two.
    if (band) calibrate_band(*band);
  }
}

void Calibrator::follow_load() noexcept {
  if (!following_.load(std::memory_order_acquire)) return;
  // Asked on every wait, for a sample due about once a second: the coarse clock's
  // few nanoseconds, and its few milliseconds late, suit it.
  const std::int64_t now = coarse_monotonic_ns();
  // Relaxed: the due time is only a hint, read again under the claim.
  if (now < next_sample_ns_.load(std::memory_order_relaxed)) return;
  // One caller samples; the others go on to their waits at once. The claim's
  // acquire and its release below order one sampler's baseline before the next's.
  bool unclaimed = false;
  if (!sampling_.compare_exchange_strong(unclaimed, true, std::memory_order_acquire)) return;
  std::optional<std::uint8_t> band;
  // Two callers may both have found the sample due. The first moves the due time on by an interval
  // and releases the claim; the second then claims it, sees a due time later than its own now, and
  // takes no sample.
  if (now >= next_sample_ns_.load(std::memory_order_relaxed)) {
    // Moved on before the sample is taken, so that one which fails or throws is not tried again by
    // the very next wait.
    next_sample_ns_.store(now + sample_interval_ns(), std::memory_order_relaxed);
    // Nothing may leave a noexcept function, or the process would terminate; a sample that throws
    // counts as one without a band.
    try {
      band = sample_load();
    } catch (...) {
    }
  }
  sampling_.store(false, std::memory_order_release);
  if (!band) return;

  // One band's thread at a time; its release at the end lets a later claim (and
  // the calibrator's end) see everything it measured.
  bool idle = false;
  // When another band is being measured this one is dropped, not queued. Its cells remain untried,
  // so a later sample in the same band asks for it again.
  if (!measuring_.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return;
  const std::uint8_t wanted = *band;
  try {
    auto started = spawn_detached_thread("quenlor-wait-calibration", [this, wanted] {
      calibrate_band(wanted);
      measuring_.store(false, std::memory_order_release);
    });
    // From here the thread owns the claim and clears measuring_ itself.
    if (started) return;
    add_note("the calibration thread did not start: " + started.error().text());
  } catch (...) {
  }
  // Reached only when no thread took over the claim. Left set, it would keep every later band from
  // a thread and the destructor waiting forever.
  measuring_.store(false, std::memory_order_release);
}

// Relaxed: the child runs one thread at this point. A band its parent was
// measuring stays in progress in the child, which keeps its default spin there.
void Calibrator::forget_threads_in_child() noexcept {
  // fork() copies only the calling thread, so a claim held by any other thread would never be
  // released in the child: no wait there would sample again, and no band thread would start.
  sampling_.store(false, std::memory_order_relaxed);
  measuring_.store(false, std::memory_order_relaxed);
}

// The caller must hold sampling_, which guards baseline_. Compares a new reading with the
// baseline, makes it the next baseline and stores the band for the waits; the band is returned
// only if some class still has to be measured in it.
std::optional<std::uint8_t> Calibrator::sample_load() {
  CalibrationTable& t = *owned_table_;
  auto reading = read_machine_load(options_.sources);
  if (!reading) return std::nullopt;  // that sample is skipped, the baseline kept
  // Relaxed: a flag, guarding no data of its own.
  if (rebaseline_.exchange(false, std::memory_order_relaxed)) {
    // The span since the old baseline contains the calibrator's own measurements, so this reading
    // only starts a new span and the current band stays as it was.
    baseline_ = reading;
    return std::nullopt;
  }
  auto busy = busy_processors_between(baseline_, reading);
  baseline_ = reading;
  if (!busy) return std::nullopt;
  // Busy processors as a share of all: 6 busy of 8 gives 0.75. A reading of zero processors counts
  // as fully loaded instead of dividing by zero.
  const double fraction = reading->processors ? *busy / reading->processors : 1.0;
  const std::uint8_t band = load_band_of(fraction);
  t.last_load.store(Shared<double>::make(*busy));
  t.spins.current_band.store(band, std::memory_order_relaxed);
  if (!band_wants_measuring(band)) return std::nullopt;
  return band;
}

// Leaves out the classes calibrate_class_band would turn away, so that they do not cause a thread
// at each sample. A band that failed or is in progress counts as tried.
bool Calibrator::band_wants_measuring(std::uint8_t band) const {
  for (const auto& c : owned_table_->classes) {
    if (c->shape.note || c->intrinsic.load()->kind != IntrinsicState::Kind::Ready) continue;
    if (c->bands[band].load()->kind == BandState::Kind::NotAttempted) return true;
  }
  return false;
}

void Calibrator::calibrate_band(std::uint8_t band) {
  bool worked = false;
  // The |= calls every class; a short-circuiting || would stop after the first one that did work.
  for (std::size_t i = 0; i < owned_table_->classes.size(); ++i) worked |= calibrate_class_band(i, band);
  // Not counting the load the measurements themselves caused.
  if (worked) rebaseline_.store(true, std::memory_order_relaxed);
}

// Tries the cache file first and measures only when it is missing or refused. A refused record
// leaves a note and is then measured afresh, and the new record is written under the same name.
void Calibrator::calibrate_class_intrinsics(std::size_t index) {
  const CalibrationTable& t = *owned_table_;
  if (index >= t.classes.size()) return;
  CoreClass& c = *t.classes[index];
  const std::string name = intrinsic_file_name(c);
  auto publish = [&](IntrinsicState state) { c.intrinsic.store(Shared<IntrinsicState>::make(std::move(state))); };

  if (t.cache_dir) {
    const std::string path = join_path(*t.cache_dir, name);
    auto note = [&](const std::string& text) { add_note(text); };
    if (auto text = read_cache_text(path, note)) {
      auto record = [&]() -> std::expected<IntrinsicRecord, std::string> {
        auto lines = read_calibration_record(*text, t.host, c.shape.name, "intrinsic");
        if (!lines) return std::unexpected(path + ": " + lines.error());
        auto parsed = parse_intrinsic_record(*lines);
        if (!parsed) return std::unexpected(path + ": " + parsed.error());
        if (auto ok = check_intrinsic_record(*parsed, t.host.processors); !ok) {
          return std::unexpected(name + ": " + ok.error());
        }
        return parsed;
      }();
      if (record) {
        publish(IntrinsicState{IntrinsicState::Kind::Ready, *record, IntrinsicState::Origin::ReadFromCache, {}});
        // Only after the intrinsic record is known, because the band records are checked against
        // its rate and their spins are chosen from it.
        read_band_records(index, *record);
        return;
      }
      add_note(record.error());
    }
  }

  publish(IntrinsicState{IntrinsicState::Kind::Measuring, {}, {}, {}});
  std::expected<IntrinsicRecord, std::string> measured = std::unexpected(std::string());
  // A class with a note is not measured: the note becomes the reason of its failed state.
  if (c.shape.note) {
    measured = std::unexpected(*c.shape.note);
  } else if (!c.shape.pair) {
    measured = measure_intrinsics(options_.sources);
  } else {
    // A class with a pair is measured on a thread of its own, given the pair's first processor;
    // the join makes this call wait for the result.
    JoinedThread<IntrinsicRecord> measuring;
    const std::uint32_t cpu = (*c.shape.pair)[0];
    auto started = measuring.start("quenlor-wait-measure",
                                   [this, cpu] { return measuring_thread_main(options_.sources, cpu); });
    measured = started ? measuring.join("measuring thread")
                       : std::unexpected("the measuring thread did not start: " + started.error().text());
  }
  if (!measured) {
    publish(IntrinsicState{IntrinsicState::Kind::Failed, {}, {}, measured.error()});
    return;
  }
  std::string text = format_calibration_record(t.host, c.shape.name, "intrinsic", intrinsic_record_lines(*measured));
  // A failed save does not lose the numbers: they are still published as ready, with the reason
  // beside them.
  auto saved = write_cache_file_atomically(t.cache_dir, name, text);
  publish(IntrinsicState{IntrinsicState::Kind::Ready, *measured,
                         saved ? IntrinsicState::Origin::MeasuredAndSaved : IntrinsicState::Origin::MeasuredNotSaved,
                         saved ? std::string() : saved.error()});
  read_band_records(index, *measured);
}

// A band whose file is missing or refused is left untouched, so it is measured when the load
// reaches it. One bad file does not keep the other bands from being read.
void Calibrator::read_band_records(std::size_t index, const IntrinsicRecord& intrinsic) {
  const CalibrationTable& t = *owned_table_;
  if (!t.cache_dir) return;
  CoreClass& c = *t.classes[index];
  for (std::uint8_t band = 0; band < kLoadBands; ++band) {
    const std::string name = band_file_name(c, band);
    const std::string path = join_path(*t.cache_dir, name);
    auto text = read_cache_text(path, [&](const std::string& note) { add_note(note); });
    if (!text) continue;
    auto lines = read_calibration_record(*text, t.host, c.shape.name, band_record_name(band));
    if (!lines) {
      add_note(path + ": " + lines.error());
      continue;
    }
    auto record = parse_band_record(*lines);
    if (!record) {
      add_note(path + ": " + record.error());
      continue;
    }
    if (auto ok = check_band_record(*record, intrinsic.rate.statistic, t.host.processors); !ok) {
      add_note(name + ": " + ok.error());
      continue;
    }
    // Must come before the record is moved into the band's state below.
    set_band_spin(index, band, intrinsic, *record);
    BandState done;
    done.kind = BandState::Kind::Done;
    done.record = std::move(*record);
    done.from_cache = true;
    c.bands[band].store(Shared<BandState>::make(std::move(done)));
  }
}

// Chooses separately for a waker in this process and for one in another, as their park wakes are
// measured separately. A choice that comes back empty is stored as no_entry().
void Calibrator::set_band_spin(std::size_t index, std::uint8_t band, const IntrinsicRecord& intrinsic,
                               const BandRecord& record) {
  CalibrationTable& t = *owned_table_;
  auto local = choose_band_spin(intrinsic, record, WakingKind::Local, t.choice);
  auto cross = choose_band_spin(intrinsic, record, WakingKind::CrossProcess, t.choice);
  // A cell already set keeps its value: waits may be using it.
  t.spins.class_spins[index][band].set(local.value_or(no_entry()), cross.value_or(no_entry()));
}

std::expected<Window, std::string> Calibrator::measure_window(const TripWait& wait, std::uint64_t hold,
                                                              const MeasuringPair& pair, const WakerTable* waker,
                                                              TripCpuTimes& cpu_times) {
  // The load is read right before and right after the trips, so the busy count covers the same
  // span as the statistic. Only a failure of the trips fails the window.
  auto before = read_machine_load(options_.sources);
  auto statistic = measure_wake_trips(wait, hold, pair, waker, cpu_times);
  auto after = read_machine_load(options_.sources);
  if (!statistic) return std::unexpected(statistic.error());
  return Window{*statistic, busy_processors_between(before, after)};
}

std::expected<Window, std::string> Calibrator::measure_quantity(const TripWait& wait, std::uint64_t hold,
                                                                const MeasuringPair& pair, const WakerTable* waker,
                                                                TripCpuTimes& cpu_times) {
  std::vector<Window> windows;
  for (int i = 0; i < kWindowsPerQuantity; ++i) {
    auto window = measure_window(wait, hold, pair, waker, cpu_times);
    if (!window) return window;
    windows.push_back(*window);
  }
  return window_statistics(windows);
}

std::expected<Window, std::string> Calibrator::measure_park_wake(double rate, const MeasuringPair& pair,
                                                                 double spin, const WakerTable& waker,
                                                                 TripCpuTimes& cpu_times) {
  // First with a delay that surely finds the waiter asleep, then with the
  // hold: what a waiter that just went to sleep costs to wake.
  auto first = measure_quantity(TripWait::park(), saturating_u64(rate * 500), pair, &waker, cpu_times);
  if (!first) return first;
  // The bounds scale with the rate: at a rate of 3 the first delay is 1500 and a wake from 1 to
  // 3000 is accepted.
  if (auto ok = check_range("the park wake", first->statistic, 1, rate * 1000); !ok) return std::unexpected(ok.error());
  // The hold is what a park wake costs beyond a spin wake: with 9000 for the park and 200 for the
  // spin, the waker holds for 8800.
  const std::uint64_t hold = saturating_u64(first->statistic - spin);
  auto at_hold = measure_quantity(TripWait::park(), hold, pair, &waker, cpu_times);
  if (!at_hold) return at_hold;
  if (auto ok = check_range("the park wake at the hold", at_hold->statistic, 1, rate * 1000); !ok) {
    return std::unexpected(ok.error());
  }
  return at_hold;
}

std::expected<Window, std::string> Calibrator::measure_cross_process_park(double rate, const MeasuringPair& pair,
                                                                          double spin, TripCpuTimes& cpu_times,
                                                                          std::vector<std::string>& notes) {
  const CalibrationTable& t = *owned_table_;
  if (!t.cache_dir) return std::unexpected("there is no cache directory for its waker");
  // The process id keeps processes that share the cache directory from using one another's waker
  // file.
  const std::string path = join_path(*t.cache_dir, "wait-calibration-" + std::to_string(this_process_id()) + ".waker");
  std::expected<Window, std::string> measured = std::unexpected(std::string());
  {
    // This scope ends the waker table before its file is removed. The removal also runs when the
    // set-up failed, for a half-made file; a file that was never made is no error then.
    auto waker = private_waker_file(path);
    measured = waker ? measure_park_wake(rate, pair, spin, *waker, cpu_times)
                     : std::unexpected("the file-backed waker: " + waker.error());
  }
  if (auto removed = remove_if_ours(path); !removed && removed.error().kind() != IoErrorKind::NotFound) {
    notes.push_back("the waker file " + path + " was left: " + removed.error().text());
  }
  return measured;
}

// Answers whether it measured anything, even if that failed, so that calibrate_band knows to renew
// the baseline. Needs the class's intrinsic numbers ready and the band untried; a failed band is
// not tried again by this calibrator.
bool Calibrator::calibrate_class_band(std::size_t index, std::uint8_t band) {
  const CalibrationTable& t = *owned_table_;
  if (index >= t.classes.size() || band >= kLoadBands) return false;
  CoreClass& c = *t.classes[index];
  Shared<IntrinsicState> intrinsic_state = c.intrinsic.load();
  if (intrinsic_state->kind != IntrinsicState::Kind::Ready) return false;
  if (c.shape.note) return false;
  {
    Shared<BandState> current = c.bands[band].load();
    if (current->kind != BandState::Kind::NotAttempted) return false;
    Shared<BandState> claim = Shared<BandState>::make(BandState{BandState::Kind::InProgress});
    // Several threads may reach this point for the same band; the swap lets one of them through,
    // and the others leave without measuring.
    if (!c.bands[band].compare_swap(current.get(), claim)) return false;
  }

  const auto started = std::chrono::steady_clock::now();
  const auto cpu_started = thread_cpu_now();
  // A reference into intrinsic_state, which has to stay alive to the end of the function.
  const IntrinsicRecord& intrinsic = intrinsic_state->record;
  const double rate = intrinsic.rate.statistic;
  const std::uint64_t short_hold = saturating_u64(rate * 20);
  const MeasuringPair& pair = c.shape.pair;
  BandState done;
  done.kind = BandState::Kind::Done;
  std::vector<std::string>& notes = done.notes;

  auto spin = measure_quantity(TripWait::spin(), short_hold, pair, nullptr, done.cpu_times);
  std::optional<std::string> spin_failure;
  if (!spin) {
    spin_failure = "the spin wake: " + spin.error();
  } else if (auto ok = check_range("the spin wake", spin->statistic, 1, rate * 1000); !ok) {
    spin_failure = ok.error();
  }
  // The spin wake is the one quantity the band cannot do without, since the park holds are derived
  // from it. A monitor or park wake that fails only leaves a note, and the band still ends as
  // Done.
  if (spin_failure) {
    BandState failed;
    failed.kind = BandState::Kind::Failed;
    failed.message = *spin_failure;
    c.bands[band].store(Shared<BandState>::make(std::move(failed)));
    return true;
  }
  done.record.spin = *spin;

  for (const MonitorState& state : monitor_states_to_measure()) {
    const std::string state_name(state.name());
    const MonitorTimer* timer = intrinsic.timer_of(state);
    if (!timer) {
      notes.push_back("the " + state_name + " wake: its timer was not taken");
      continue;
    }
    ParkSpin setting;
    setting.mode = kSpinMonitor;
    // Far above the longest wake accepted below: at a rate of 3 the budget is 1500000 cycles and
    // the limit 3000.
    setting.budget_cycles = saturating_u64(rate * 500000);
    // The reciprocal of the measured timer unit: a unit of 4 gives a scale of 0.25.
    setting.cycle_scale = 1.0 / timer->unit.statistic;
    setting.monitor = state.kind;
    setting.monitor_state = state.state;
    auto window = measure_quantity(TripWait::monitor_with(setting), short_hold, pair, nullptr, done.cpu_times);
    if (window) {
      if (auto ok = check_range("the monitor wake", window->statistic, 1, rate * 1000); !ok) {
        window = std::unexpected(ok.error());
      }
    }
    if (window) {
      done.record.monitors.emplace_back(state, *window);
    } else {
      notes.push_back("the " + state_name + " wake: " + window.error());
    }
  }

  // The waker declared here stays in scope through the whole else-if chain, so it is alive while
  // the next branch measures with it.
  if (auto local = waker_table_new_anonymous(1); !local) {
    notes.push_back("the local park wake: the waker: " + local.error().debug());
  } else if (auto window = measure_park_wake(rate, pair, spin->statistic, *local, done.cpu_times); !window) {
    notes.push_back("the local park wake: " + window.error());
  } else {
    done.record.parks.emplace_back(WakingKind::Local, *window);
  }

  if (auto window = measure_cross_process_park(rate, pair, spin->statistic, done.cpu_times, notes); !window) {
    notes.push_back("the cross-process park wake: " + window.error());
  } else {
    done.record.parks.emplace_back(WakingKind::CrossProcess, *window);
  }

  std::string text =
      format_calibration_record(t.host, c.shape.name, band_record_name(band), band_record_lines(done.record));
  // A record that cannot be saved still serves this process; the error is kept in the band's state
  // for snapshot().
  if (auto written = write_cache_file_atomically(t.cache_dir, band_file_name(c, band), text); !written) {
    done.write_failure = written.error();
  }
  set_band_spin(index, band, intrinsic, done.record);
  done.elapsed = std::chrono::steady_clock::now() - started;
  done.cpu_time = thread_cpu_time_since(cpu_started);
  c.bands[band].store(Shared<BandState>::make(std::move(done)));
  return true;
}

// Each cell is loaded by itself, so the parts may stem from slightly different moments while a
// calibration runs. Before a table is published, only the failure note can be filled in.
CalibrationSnapshot Calibrator::snapshot() const {
  CalibrationSnapshot snap;
  {
    std::lock_guard lock(failure_mutex_);
    snap.failure_note = failure_note_;
  }
  const CalibrationTable* t = table();
  if (!t) return snap;
  snap.published = true;
  snap.cache_dir = t->cache_dir;
  snap.current_band = t->spins.current_band.load(std::memory_order_relaxed);
  if (Shared<double> load = t->last_load.load()) snap.last_load = *load;
  snap.notes = *t->notes.load();
  for (std::size_t i = 0; i < t->classes.size(); ++i) {
    const CoreClass& c = *t->classes[i];
    CalibrationSnapshot::Class out;
    out.name = c.shape.name;
    Shared<IntrinsicState> intrinsic = c.intrinsic.load();
    out.intrinsic = intrinsic->kind;
    out.origin = intrinsic->origin;
    out.intrinsic_reason = intrinsic->reason;
    for (std::uint8_t band = 0; band < kLoadBands; ++band) {
      Shared<BandState> state = c.bands[band].load();
      out.bands[band] = state->kind;
      out.band_from_cache[band] = state->from_cache;
      std::string message = state->message;
      // Joins the state's message, its notes and a write failure with "; ", without a leading
      // separator when the message is empty: notes a and b give "a; b".
      for (const std::string& note : state->notes) message += (message.empty() ? "" : "; ") + note;
      if (state->write_failure) message += (message.empty() ? "" : "; ") + *state->write_failure;
      out.band_messages[band] = message;
      const BandSpin& cell = t->spins.class_spins[i][band];
      for (auto [cross, into] : {std::pair{false, &out.local}, std::pair{true, &out.cross_process}}) {
        const ParkSpin* spin = cell.get(cross);
        if (spin && spin->mode != kSpinNoEntry) (*into)[band] = *spin;
      }
    }
    snap.classes.push_back(std::move(out));
  }
  return snap;
}

namespace {

// The mutex guards the list of configure functions and the making of the calibrator; the pointer
// is atomic so that waits can read it without the lock.
struct ProcessCalibration {
  std::mutex mutex;
  std::vector<std::function<void(CalibrationOptions&)>> configure;
  std::atomic<Calibrator*> calibrator{nullptr};
};

ProcessCalibration& process_calibration() {
  static ProcessCalibration* p = new ProcessCalibration();  // lives as long as the detached threads
  return *p;
}

void forget_calibration_threads_in_child() noexcept {
  if (Calibrator* calibrator = process_calibrator()) calibrator->forget_threads_in_child();
}

}  // namespace

Calibrator* process_calibrator() noexcept { return process_calibration().calibrator.load(std::memory_order_acquire); }

// Accepted only until the calibrator exists, because its options are settled when it is made.
// False tells the caller that the function will not be applied.
bool configure_process_calibration(const std::function<void(CalibrationOptions&)>& configure) {
  ProcessCalibration& p = process_calibration();
  std::lock_guard lock(p.mutex);
  if (p.calibrator.load()) return false;
  p.configure.push_back(configure);
  return true;
}

// Meant to run once in a process, as each call makes another calibrator and registers another fork
// handler. The configure functions run in the order they were added and under the mutex, so they
// must not call configure_process_calibration themselves.
void spawn_calibration_thread() {
  ProcessCalibration& p = process_calibration();
  Calibrator* calibrator;
  {
    std::lock_guard lock(p.mutex);
    CalibrationOptions options = CalibrationOptions::for_this_process();
    for (const auto& configure : p.configure) configure(options);
    calibrator = new Calibrator(std::move(options));  // never freed: the waits read its table for the process's life
    p.calibrator.store(calibrator, std::memory_order_release);
    pthread_atfork(nullptr, nullptr, &forget_calibration_threads_in_child);
  }
  // Runs measure() and not run(): the thread ends once the intrinsic numbers are there, and the
  // waits take the load samples from then on through follow_calibrated_load().
  auto started = spawn_detached_thread("quenlor-wait-calibration", [calibrator] { calibrator->measure(); });
  if (!started) calibrator->set_failure_note("the calibration thread did not start: " + started.error().text());
}

// Does nothing until spawn_calibration_thread() has stored the calibrator, so waits may call it at
// any time.
void follow_calibrated_load() noexcept {
  if (Calibrator* calibrator = process_calibrator()) calibrator->follow_load();
}

}  // namespace quenlor
