/*
 * Puts the queues' errors and the enums they carry into words, and folds a waker table's failure
 * into a TransportError. TransportFamily::debug() builds on deque_kind_name, and text() and
 * debug() reach all the names through a visitor over the stored variant. Both forms read only that
 * variant, so the cause from_waker attaches to an Other shows in neither and has to be fetched
 * through cause().
 */
#include "vrel/channels/transport_error.hpp"

#include "vrel/waits/cross_process_waker.hpp"

namespace quenlor {

std::string_view transport_fault_name(TransportFault fault) noexcept {
  // There is no default label, so a compiler that checks enum coverage can point out a fault added
  // without a name. The return after the switch answers a value outside the enum.
  switch (fault) {
    case TransportFault::Full: return "Full";
    case TransportFault::Empty: return "Empty";
    case TransportFault::PayloadTooLarge: return "PayloadTooLarge";
    case TransportFault::OutBufferTooSmall: return "OutBufferTooSmall";
    case TransportFault::Other: return "Other";
  }
  return "Other";
}

std::string_view deque_kind_name(DequeKind kind) noexcept {
  switch (kind) {
    case DequeKind::ChaseLev: return "ChaseLev";
    case DequeKind::Khpd: return "Khpd";
    case DequeKind::Loh: return "Loh";
    case DequeKind::Urd: return "Urd";
    case DequeKind::Khl: return "Khl";
  }
  return "ChaseLev";
}

std::string TransportFamily::debug() const {
  switch (kind) {
    case Kind::SharedRing: return "SharedRing";
    case Kind::SharedDeque: return "SharedDeque(" + std::string(deque_kind_name(deque)) + ")";
    case Kind::SharedHashMap: return "SharedHashMap";
  }
  return "SharedRing";
}

TransportError TransportError::io(IoErrorKind kind) {
  // The kind's name is a literal, so the failure can point at it.
  return io(IoFailure::fixed(kind, io_error_kind_name(kind).data()));
}

TransportError TransportError::from_waker(const WakerError& e) {
  // An Other made here carries either a kind or a sentence, so a reader of cause() has to look at
  // both fields. The sentences are literals because Cause keeps a bare pointer to them.
  switch (e.code) {
    case WakerError::Code::IoError: return other({.kind = e.kind});  // a refusal of the waker file
    case WakerError::Code::Timeout: return timeout();
    case WakerError::Code::Interrupted: return io(IoErrorKind::Interrupted);
    case WakerError::Code::Full:
      return other({.why = "32 waiters are already parked on this side of the queue; wait from fewer threads or processes at once"});
    case WakerError::Code::LayoutMismatch: break;
  }
  return other({.why = "a waker file beside the path is not a waker table; make the queue afresh"});
}

std::string TransportError::text() const {
  // One overload for each alternative of Detail: std::visit does not compile when an alternative
  // has no overload that takes it, so a new alternative needs a line here and in debug().
  struct Visitor {
    std::string operator()(TransportFault f) const { return "transport: " + std::string(transport_fault_name(f)); }
    std::string operator()(const MarshalError& m) const { return "marshal: " + m.debug(); }
    std::string operator()(const IoFailure& f) const { return "io: " + f.text(); }
    std::string operator()(const MapText& m) const { return "map: " + m.debug; }
    std::string operator()(const WrongFamily& w) const {
      return "wrong family: wanted " + std::string(w.wanted) + ", got " + w.got.debug();
    }
    std::string operator()(PayloadTooLargeTag) const { return "payload too large for transport"; }
    std::string operator()(TimeoutTag) const { return "blocking op timed out"; }
  };
  return std::visit(Visitor{}, detail_);
}

std::string TransportError::debug() const {
  struct Visitor {
    std::string operator()(TransportFault f) const { return "Transport(" + std::string(transport_fault_name(f)) + ")"; }
    std::string operator()(const MarshalError& m) const { return "Marshal(" + m.debug() + ")"; }
    std::string operator()(const IoFailure& f) const { return "Io(" + f.debug() + ")"; }
    std::string operator()(const MapText& m) const { return "Map(" + m.debug + ")"; }
    // For a wanted "map" and a got of shared_deque(Urd), text() ends in "wanted map, got
    // SharedDeque(Urd)", while this form sets the wanted name apart with debug_quote.
    std::string operator()(const WrongFamily& w) const {
      return "WrongFamily { wanted: " + debug_quote(w.wanted) + ", got: " + w.got.debug() + " }";
    }
    std::string operator()(PayloadTooLargeTag) const { return "PayloadTooLarge"; }
    std::string operator()(TimeoutTag) const { return "Timeout"; }
  };
  return std::visit(Visitor{}, detail_);
}

}  // namespace quenlor
