// The pin objects of the versioned structures (`SlabPin`, `MapPin`, `LanedPin`): one slot
// of the owner's shared epoch table, held from the owner's `pin()` until `release`, the
// end of a `with` block, or the pin's collection on its own thread (only in the process
// that took it: a forked child's copy gives nothing back). Each pin class declares its
// reads over this value and takes the shared members from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "py/bind/module.hpp"
#include "py/bind/writer_waiting.hpp"
#include "vrel/base/claim_taker.hpp"
#include "vrel/versioned/shared_epochs.hpp"

namespace quenlor::py {

// The readers a versioned structure lets pin at once: the slots of its epoch table.
inline constexpr SizeRange kMaxPins = SharedEpochs::kStatedCapacity.named("max_pins");
using MaxPins = Counted<std::uint64_t, kMaxPins>;
inline constexpr const char kNoPins[] = "at least one reader must be able to pin";

// Takes a pin in `epochs`: quick tries while attached, then, while a process stands
// half-way through claiming a slot (stopped, say), detached and stopped by Ctrl-C.
inline PyResult<std::expected<std::pair<std::size_t, std::uint64_t>, EpochsError>> take_pin(SharedEpochs& epochs) {
  return writer_waiting([&](SeqlockWait w) { return epochs.holders_pin(w); },
                        [](const EpochsError& e) { return e.code == EpochsError::Code::Busy; });
}

// `OwnerClass` is the descriptor of the structure that hands pins out; its Value has
// `epochs()`. The pin keeps that object, and so its mapped files, alive.
template <class OwnerClass>
class EpochPin {
 public:
  using Owner = typename OwnerClass::Value;

  EpochPin(HeldRef owner, std::size_t slot, std::uint64_t epoch) : owner_(std::move(owner)), slot_(slot), epoch_(epoch) {}
  EpochPin(EpochPin&& other) noexcept
      : owner_(std::move(other.owner_)), slot_(other.slot_), epoch_(other.epoch_), taker_(other.taker_),
        held_(other.held_) {
    other.held_ = false;  // the moved-from shell gives nothing back
  }
  EpochPin& operator=(EpochPin&&) = delete;
  ~EpochPin() { release(); }

  Owner& owner() const { return Object<OwnerClass>::from(owner_.get())->value(); }
  std::uint64_t epoch() const noexcept { return epoch_; }
  bool held() const noexcept { return held_; }
  void release() noexcept {
    if (!held_) return;
    held_ = false;
    if (taker_.here()) (void)owner().epochs().holders_unpin(slot_);  // our own slot: always in the row
  }

 private:
  HeldRef owner_;
  std::size_t slot_;
  std::uint64_t epoch_;
  ClaimTaker taker_;
  bool held_ = true;
};

// Every read through a pin given back is refused.
template <class OwnerClass>
PyResult<void> check_held(const EpochPin<OwnerClass>& pin) {
  if (pin.held()) return {};
  return value_error("this pin has been given back");
}

// The members every pin class shares, for `PinClass` (whose Value is an EpochPin).
template <class PinClass>
struct EpochPinMembers {
  using Pin = typename PinClass::Value;

  static PyResult<std::uint64_t> epoch(Pin& pin) {
    if (auto ok = check_held(pin); !ok) return std::unexpected(ok.error());
    return pin.epoch();
  }
  static bool held(Pin& pin) { return pin.held(); }
  static void release(Pin& pin) { pin.release(); }
  static bool exit(Pin& pin) {
    pin.release();
    return false;
  }
  static std::string repr(Pin& pin) {
    const std::string head = std::string("<quenlor.") + PinClass::name;
    if (!pin.held()) return head + " given back>";
    return head + " at epoch " + std::to_string(pin.epoch()) + ">";
  }

  // `epoch` and `held`, which every pin class lists first.
  static void define_state(ClassBuilder<PinClass>& c) {
    c.template getter<&epoch>("epoch", "The epoch this pin fixed.");
    c.template getter<&held, ForkedCopy::Answers>("held", "True until the pin is given back.");
  }
  // `release`, the `with` block and the repr, which every pin class lists last. Both
  // release forms take the pin exclusively.
  static void define_release(ClassBuilder<PinClass>& c, const char* release_doc, const char* exit_doc) {
    c.template method<&release, Borrow::Exclusive, ForkedCopy::Answers>(release_doc);
    c.enter();
    c.template method<&exit, Borrow::Exclusive, ForkedCopy::Answers>(exit_doc);
    c.template repr<&repr>();
  }
};

}  // namespace quenlor::py
