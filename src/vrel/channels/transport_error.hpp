// TransportError: the one error of the front-door queues. Whatever lies
// underneath (a shared ring, a deque, the shared hash map, a waker table), its
// failures reach the front door as one of these variants, each with a fixed
// one-line text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vrel/base/io_failure.hpp"
#include "vrel/rings/shared_ring.hpp"

namespace quenlor {

struct WakerError;

// The outcome of a ring-like transport, printed by name.
enum class TransportFault : std::uint8_t { Full, Empty, PayloadTooLarge, OutBufferTooSmall, Other };
std::string_view transport_fault_name(TransportFault fault) noexcept;

enum class DequeKind : std::uint8_t { ChaseLev, Khpd, Loh, Urd, Khl };
std::string_view deque_kind_name(DequeKind kind) noexcept;

// The kind of structure a transport is.
struct TransportFamily {
  enum class Kind : std::uint8_t { SharedRing, SharedDeque, SharedHashMap };
  Kind kind = Kind::SharedRing;
  DequeKind deque = DequeKind::ChaseLev;  // SharedDeque only

  static TransportFamily shared_ring() { return {Kind::SharedRing}; }
  static TransportFamily shared_deque(DequeKind k) { return {Kind::SharedDeque, k}; }
  static TransportFamily shared_hash_map() { return {Kind::SharedHashMap}; }
  std::string debug() const;  // SharedRing, SharedDeque(Urd), SharedHashMap
};

class TransportError {
 public:
  enum class Code : std::uint8_t { Transport, Marshal, Io, Map, WrongFamily, PayloadTooLarge, Timeout };

  static TransportError transport(TransportFault fault) { return TransportError(fault); }
  static TransportError full() { return transport(TransportFault::Full); }
  static TransportError empty() { return transport(TransportFault::Empty); }
  static TransportError other() { return transport(TransportFault::Other); }
  // What an Other stands for, where the code that met it knows: the kind of a
  // refusal of a file (InvalidData: the file there is not the queue's, as the
  // module's own refusals of a file carry it), or a sentence saying what to do. Its
  // texts stay "transport: Other"; the binding says the kind as every structure says
  // a refusal of its file (IoError(kind), LayoutMismatch), and the sentence beside it.
  struct Cause {
    std::optional<IoErrorKind> kind;
    const char* why = nullptr;
  };
  static TransportError other(Cause cause) {
    TransportError e = other();
    e.cause_ = cause;
    return e;
  }
  static TransportError marshal(MarshalError m) { return TransportError(m); }
  static TransportError io(IoFailure f) { return TransportError(std::move(f)); }
  // An operating-system failure known only by its kind.
  static TransportError io(IoErrorKind kind);
  // The shared hash map's failure, kept as its debug form so that this type
  // depends on no map: any error with debug() will do.
  template <class MapError>
  static TransportError map(const MapError& e) {
    return TransportError(MapText{e.debug()});
  }
  static TransportError wrong_family(const char* wanted, TransportFamily got) {
    return TransportError(WrongFamily{wanted, got});
  }
  static TransportError payload_too_large() { return TransportError(PayloadTooLargeTag{}); }
  static TransportError timeout() { return TransportError(TimeoutTag{}); }

  // The waker table's failure: a timeout stays a timeout, a wait its caller
  // stopped is Io(Interrupted), and the rest is the transport's Other: a refusal
  // of the waker file with its kind, a full or mismatched table with its cause.
  static TransportError from_waker(const WakerError& e);

  Code code() const noexcept { return static_cast<Code>(detail_.index()); }
  bool is(TransportFault fault) const noexcept {
    const auto* f = std::get_if<TransportFault>(&detail_);
    return f && *f == fault;
  }
  bool is_payload_too_large() const noexcept { return code() == Code::PayloadTooLarge; }
  const IoFailure* io_failure() const noexcept { return std::get_if<IoFailure>(&detail_); }
  const Cause& cause() const noexcept { return cause_; }

  std::string text() const;   // the display text, e.g. "transport: Full"
  std::string debug() const;  // e.g. Transport(Full)

 private:
  struct MapText {
    std::string debug;
  };
  struct WrongFamily {
    const char* wanted;
    TransportFamily got;
  };
  struct PayloadTooLargeTag {};
  struct TimeoutTag {};
  // In the order of Code.
  using Detail = std::variant<TransportFault, MarshalError, IoFailure, MapText, WrongFamily, PayloadTooLargeTag,
                              TimeoutTag>;
  template <class T>
  explicit TransportError(T detail) : detail_(std::move(detail)) {}

  Detail detail_;
  Cause cause_{};
};

}  // namespace quenlor
