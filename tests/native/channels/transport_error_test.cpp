/*
 * Pins the exact wording of the transport and ring errors, and the predicates that tell similar
 * ones apart. A transport error has two renderings: text() reads as a message with a lower-case
 * prefix, while debug() spells out the variant and its fields. Errors wrapped from another layer
 * contribute their own debug form to both, so a change to an inner error's wording shows up here
 * too. Ring errors are checked through debug() alone.
 */
#include "vrel/channels/transport_error.hpp"

#include <cerrno>
#include <gtest/gtest.h>

using namespace quenlor;

TEST(TransportError, TextsAndDebugForms) {
  struct Case {
    TransportError error;
    const char* text;
    const char* debug;
  };
  // Payload-too-large appears twice on purpose: as a fault inside Transport and as a variant of
  // its own, with different wording. An io error built from an errno carries the system's message
  // and number, while one built from a kind has only the kind's name.
  const Case cases[] = {
      {TransportError::full(), "transport: Full", "Transport(Full)"},
      {TransportError::empty(), "transport: Empty", "Transport(Empty)"},
      {TransportError::other(), "transport: Other", "Transport(Other)"},
      {TransportError::transport(TransportFault::PayloadTooLarge), "transport: PayloadTooLarge",
       "Transport(PayloadTooLarge)"},
      {TransportError::transport(TransportFault::OutBufferTooSmall), "transport: OutBufferTooSmall",
       "Transport(OutBufferTooSmall)"},
      {TransportError::marshal(MarshalError::invalid_encoding()), "marshal: InvalidEncoding",
       "Marshal(InvalidEncoding)"},
      {TransportError::marshal(MarshalError::short_buffer(56, 40)), "marshal: ShortBuffer { expected: 56, got: 40 }",
       "Marshal(ShortBuffer { expected: 56, got: 40 })"},
      {TransportError::wrong_family("SharedRing or SharedDeque", TransportFamily::shared_hash_map()),
       "wrong family: wanted SharedRing or SharedDeque, got SharedHashMap",
       "WrongFamily { wanted: \"SharedRing or SharedDeque\", got: SharedHashMap }"},
      {TransportError::wrong_family("SharedRing", TransportFamily::shared_deque(DequeKind::Urd)),
       "wrong family: wanted SharedRing, got SharedDeque(Urd)",
       "WrongFamily { wanted: \"SharedRing\", got: SharedDeque(Urd) }"},
      {TransportError::payload_too_large(), "payload too large for transport", "PayloadTooLarge"},
      {TransportError::timeout(), "blocking op timed out", "Timeout"},
      {TransportError::io(IoFailure::from_errno(ENOENT)), "io: No such file or directory (os error 2)",
       "Io(No such file or directory (os error 2))"},
      {TransportError::io(IoErrorKind::PermissionDenied), "io: PermissionDenied",
       "Io(PermissionDenied)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(TransportError, MapCarriesTheMapErrorsDebugForm) {
  // Offers nothing but debug(), so this is all that map() may require of a map's error type. The
  // temporary is gone by the time text() is read, so the error has to keep the wording itself.
  struct KeyAbsent {
    std::string debug() const { return "KeyAbsent"; }
  };
  TransportError e = TransportError::map(KeyAbsent{});
  EXPECT_EQ(e.code(), TransportError::Code::Map);
  EXPECT_EQ(e.text(), "map: KeyAbsent");
}

TEST(TransportError, OnlyTheVariantIsPayloadTooLarge) {
  EXPECT_TRUE(TransportError::payload_too_large().is_payload_too_large());
  EXPECT_FALSE(TransportError::transport(TransportFault::PayloadTooLarge).is_payload_too_large());
  EXPECT_TRUE(TransportError::full().is(TransportFault::Full));
  EXPECT_FALSE(TransportError::full().is(TransportFault::Empty));
  // A timeout holds no transport fault, so is() must answer false rather than match one by
  // accident.
  EXPECT_FALSE(TransportError::timeout().is(TransportFault::Full));
}

TEST(TypedRingError, DebugForms) {
  // The file's value comes first and the caller's second; unequal numbers make a swap show.
  EXPECT_EQ(TypedRingError::capacity_mismatch(8, 16).debug(), "CapacityMismatch { file_capacity: 8, requested: 16 }");
  EXPECT_EQ(TypedRingError::slot_bytes_mismatch(64, 32).debug(),
            "SlotBytesMismatch { file_slot_bytes: 64, type_slot_bytes: 32 }");
  EXPECT_EQ(TypedRingError::of(TypedRingError::Code::InvalidMagic).debug(), "InvalidMagic");
  EXPECT_EQ(TypedRingError::of(TypedRingError::Code::Full).debug(), "Full");
  // Only the message is printed, in quotes and without the kind, unlike the unquoted Io form of a
  // transport error.
  EXPECT_EQ(TypedRingError::io(IoFailure::made(IoErrorKind::NotFound, "No such file")).debug(), "Io(\"No such file\")");
  EXPECT_EQ(TypedRingError::from_marshal(MarshalError::invalid_encoding()).debug(), "Marshal(InvalidEncoding)");
}
