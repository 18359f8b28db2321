// The per-machine calibration of the pre-park spin. A background thread,
// started by the first wait that asks for its spin, measures per core class
// what a wake costs (or reads it from the cache directory), publishes the
// spins the waits then use, and ends. The waits themselves follow the
// machine's load band, one of them reading the load at most once a second;
// the first time a band is seen that a class has no spin for, that wait
// starts the thread again to calibrate the band, and it ends once done. So
// the process runs no thread of ours between measurements, and a process that
// forks after its waits has nothing to leave behind in the child.
// It never fails a caller: every gap leaves the waits their default spin.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/swap_cell.hpp"
#include "vrel/waits/cpu_identity.hpp"
#include "vrel/waits/wait_calibration_band.hpp"
#include "vrel/waits/wait_calibration_files.hpp"
#include "vrel/waits/wait_calibration_intrinsic.hpp"
#include "vrel/waits/wait_calibration_machine.hpp"
#include "vrel/waits/wait_calibration_trips.hpp"
#include "vrel/waits/wait_settings.hpp"

namespace quenlor {

// What the class's intrinsic slot holds; replaced whole.
struct IntrinsicState {
  enum class Kind : std::uint8_t { NotAttempted, Measuring, Ready, Failed };
  enum class Origin : std::uint8_t { ReadFromCache, MeasuredAndSaved, MeasuredNotSaved };
  Kind kind = Kind::NotAttempted;
  IntrinsicRecord record;  // Ready
  Origin origin = Origin::ReadFromCache;
  std::string reason;      // Failed: why; MeasuredNotSaved: why the save failed
};

// What a class's band slot holds; replaced whole.
struct BandState {
  enum class Kind : std::uint8_t { NotAttempted, InProgress, Failed, Done };
  Kind kind = Kind::NotAttempted;
  std::string message;  // Failed
  // Done:
  BandRecord record;
  bool from_cache = false;
  std::vector<std::string> notes;           // what could not be measured
  std::optional<std::string> write_failure;  // none when the file was written
  TripCpuTimes cpu_times;
  std::chrono::nanoseconds elapsed{0};
  std::optional<std::chrono::nanoseconds> cpu_time;
};

struct CoreClass {
  explicit CoreClass(CoreClassShape s);
  CoreClassShape shape;
  SwapCell<IntrinsicState> intrinsic;
  std::array<SwapCell<BandState>, kLoadBands> bands;
};

// Published once, complete; afterwards only the band byte, the last load, the
// notes, the slots and the BandSpin cells change.
struct CalibrationTable {
  SpinChoiceContext choice;      // the host's invariant counter and the wait settings' overrides
  CalibrationHost host;          // cpu text, processors, hypervisor: the cache files' header
  std::vector<std::unique_ptr<CoreClass>> classes;
  SpinTable spins;               // what every wait reads: BandSpin cells, cpu map, current band
  std::optional<std::string> cache_dir;
  OptionalSwapCell<double> last_load;  // busy processors of the latest sample
  SwapCell<std::vector<std::string>> notes;

  CalibrationTable(std::size_t class_count, std::vector<std::string> first_notes);
};

// Everything the calibration reads of the world; the process default reads
// the real machine, tests replace parts of it.
struct CalibrationOptions {
  MachineSources sources = MachineSources::system();
  CacheDirEnv cache_env = CacheDirEnv::from_process();
  CpuIdentity identity = cpu_identity();
  SpinChoiceContext choice;  // filled from identity and wait_settings() unless set by the caller
  std::chrono::milliseconds sample_interval{1000};
  bool publish_to_waits = false;  // make the waits of this process read this table

  static CalibrationOptions for_this_process();
};

// A read-out of the calibration's state for tests and diagnostics.
struct CalibrationSnapshot {
  struct Class {
    std::string name;
    IntrinsicState::Kind intrinsic = IntrinsicState::Kind::NotAttempted;
    IntrinsicState::Origin origin = IntrinsicState::Origin::ReadFromCache;
    std::string intrinsic_reason;
    std::array<BandState::Kind, kLoadBands> bands{};
    std::array<bool, kLoadBands> band_from_cache{};
    std::array<std::string, kLoadBands> band_messages{};  // a failure, or the notes joined by "; "
    std::array<std::optional<ParkSpin>, kLoadBands> local{}, cross_process{};  // set BandSpin cells
  };
  bool published = false;
  std::optional<std::string> failure_note;
  std::optional<std::string> cache_dir;
  std::uint8_t current_band = kNoLoadBand;
  std::optional<double> last_load;
  std::vector<std::string> notes;
  std::vector<Class> classes;
};

class Calibrator {
 public:
  explicit Calibrator(CalibrationOptions options);
  // A table the waits of this process read outlives its calibrator; a band's
  // thread does not: the calibrator waits for it.
  ~Calibrator();
  Calibrator(const Calibrator&) = delete;
  Calibrator& operator=(const Calibrator&) = delete;

  // The first measurement, the body of the process's calibration thread:
  // publish the table, the intrinsic pass, the load's baseline; then the waits
  // may follow the load (follow_load()).
  void measure();
  // measure(), then follow the load on this thread, calibrating each band on
  // it, until `stop` is requested: the same steps on one resident thread.
  void run(std::stop_token stop);

  // Called by every wait with calibration on, after the first measurement:
  // about once per sample interval one caller reads the load and sets the
  // band; when the band wants measuring it starts the thread for it, unless
  // one runs. Never blocks, never fails.
  void follow_load() noexcept;
  // A forked child has none of the parent's threads: it may sample and start
  // its own.
  void forget_threads_in_child() noexcept;

  // The steps of measure(), on the calibrating thread only. publish_table()
  // answers false when there is nothing to calibrate with (the failure note
  // says why).
  bool publish_table();
  void calibrate_class_intrinsics(std::size_t index);
  bool calibrate_class_band(std::size_t index, std::uint8_t band);
  // Calibrates every class that wants it in `band`; on the calibrating thread.
  void calibrate_band(std::uint8_t band);

  const CalibrationTable* table() const noexcept { return table_.load(std::memory_order_acquire); }
  CalibrationSnapshot snapshot() const;
  void set_failure_note(std::string note);

 private:
  void add_note(std::string note);
  void read_band_records(std::size_t index, const IntrinsicRecord& intrinsic);
  std::expected<Window, std::string> measure_window(const TripWait& wait, std::uint64_t hold,
                                                    const MeasuringPair& pair, const WakerTable* waker,
                                                    TripCpuTimes& cpu_times);
  std::expected<Window, std::string> measure_quantity(const TripWait& wait, std::uint64_t hold,
                                                      const MeasuringPair& pair, const WakerTable* waker,
                                                      TripCpuTimes& cpu_times);
  std::expected<Window, std::string> measure_park_wake(double rate, const MeasuringPair& pair, double spin,
                                                       const WakerTable& waker, TripCpuTimes& cpu_times);
  std::expected<Window, std::string> measure_cross_process_park(double rate, const MeasuringPair& pair,
                                                                double spin, TripCpuTimes& cpu_times,
                                                                std::vector<std::string>& notes);
  void set_band_spin(std::size_t index, std::uint8_t band, const IntrinsicRecord& intrinsic,
                     const BandRecord& record);
  // One load sample against the baseline, by the holder of the sampling claim:
  // stores the band and answers it when some class wants measuring in it.
  std::optional<std::uint8_t> sample_load();
  bool band_wants_measuring(std::uint8_t band) const;
  std::int64_t sample_interval_ns() const noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(options_.sample_interval).count();
  }

  CalibrationOptions options_;
  // Following the load. The baseline is touched only by the holder of
  // `sampling_`; `rebaseline_` asks the next sample to start afresh, so that
  // the load a band's measurement caused is not counted.
  std::atomic<bool> following_{false};
  std::atomic<std::int64_t> next_sample_ns_{0};
  std::atomic<bool> sampling_{false};
  std::atomic<bool> rebaseline_{false};
  std::atomic<bool> measuring_{false};  // a band's thread runs
  std::optional<MachineLoad> baseline_;
  std::unique_ptr<CalibrationTable> owned_table_;
  std::atomic<const CalibrationTable*> table_{nullptr};
  bool published_to_waits_ = false;
  mutable std::mutex failure_mutex_;
  std::optional<std::string> failure_note_;
};

// The calibrator of this process, whose table the waits read; null until the
// first wait with calibration on has started it.
Calibrator* process_calibrator() noexcept;
// Edits the options the process's calibrator will start with; false (and no
// effect) once it has started.
bool configure_process_calibration(const std::function<void(CalibrationOptions&)>& configure);

}  // namespace quenlor
