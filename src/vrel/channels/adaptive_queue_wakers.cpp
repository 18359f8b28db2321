/*
 * Maps the waker file, formatting both tables when it is new, then hands the mapping to the
 * constructor, which cuts the table views from it.
 */
#include "vrel/channels/adaptive_queue_wakers.hpp"

#include <span>

#include "vrel/files/file_kinds.hpp"

namespace quenlor {

namespace {

using L = AdaptiveQueueWakersLayout;

// The offset must leave a whole table inside the mapping; the senders' ends exactly at its end,
// 2,304 + 2,112 = 4,416.
std::span<std::byte> table_at(const MappedFile& file, std::size_t offset) {
  return {file.base() + offset, kWakerFileBytes};
}

}  // namespace

std::expected<AdaptiveQueueWakers, WakerError> AdaptiveQueueWakers::create_or_attach(std::string_view path) {
  auto mapped = create_or_attach_checked(path, file_kinds::adaptive_queue_wakers(), [](std::span<std::byte> m) {
    store_u32(m, 8, kWakerFileSlots);
    waker_table_format(m.subspan(L::kReceiverTableAt, kWakerFileBytes), kWakerFileSlots);
    waker_table_format(m.subspan(L::kSenderTableAt, kWakerFileBytes), kWakerFileSlots);
  });
  if (!mapped) return std::unexpected(attach_error_as<WakerError>(mapped.error()));
  return AdaptiveQueueWakers(std::move(*mapped));
}

// The views must come from file_, declared first and so initialized first; the parameter is
// already moved from.
AdaptiveQueueWakers::AdaptiveQueueWakers(MappedFile file) noexcept
    : file_(std::move(file)),
      receivers_(WakerTable::inside(table_at(file_, L::kReceiverTableAt))),
      senders_(WakerTable::inside(table_at(file_, L::kSenderTableAt))) {}

}  // namespace quenlor
