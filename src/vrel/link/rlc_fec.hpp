// The sliding code's wire format: the source symbol, the coefficient table both
// ends combine with, the sender's datagrams (type 10 source, type 11 repair) and
// the receiver's (type 12 requests, 13 acknowledgement, 14 path report, 18 path
// check, read back as type 19). Integers are little-endian. Every parser takes
// bytes from the network: it checks lengths before it reads and answers none
// for a datagram too short for its layout.
//
// A check, its answer and an acknowledgement may carry fields of our own after
// their fixed part, laid out as a control frame's (a peer that reads only the
// fixed part passes them over): a reader's mark on its checks and
// acknowledgements, with the session an acknowledgement is for, and on an
// answer where the checked stream stands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quenlor {

inline constexpr std::uint8_t kRlcSourceType = 10;
inline constexpr std::uint8_t kRlcRepairType = 11;
inline constexpr std::uint8_t kRlcRequestType = 12;
inline constexpr std::uint8_t kRlcAckType = 13;
inline constexpr std::uint8_t kRlcPathReportType = 14;
inline constexpr std::uint8_t kPathCheckType = 18;
inline constexpr std::uint8_t kPathCheckAnswerType = 19;

inline constexpr std::size_t kRlcSourceHeader = 17;
inline constexpr std::size_t kRlcRepairHeader = 20;
inline constexpr std::size_t kPathCheckBytes = 17;
inline constexpr std::size_t kRlcAckBytes = 13;
inline constexpr std::size_t kRlcPathReportBytes = 8;
inline constexpr std::size_t kMaxRequestList = 16;
inline constexpr std::size_t kMaxHeadRequest = 56;
// A repair covers at most the 64 newest symbols it names a coefficient for.
inline constexpr std::size_t kRlcCoefficients = 64;

// Indexed by the distance of a source symbol from the newest one in the window.
inline constexpr std::array<std::uint8_t, kRlcCoefficients> kRlcCoefficientTable{
    1,   2,   3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,   //
    53,  59,  61,  67,  71,  73,  79,  83,  89,  97,  101, 103, 107, 109, 113, 127,  //
    131, 137, 139, 149, 151, 157, 163, 167, 173, 179, 181, 191, 193, 197, 199, 211,  //
    223, 227, 229, 233, 239, 241, 245, 247, 251, 253, 4,   8,   14,  22,  26,  34,
};

// A source symbol of `symbol_size` bytes: u16 item length, the item, zeros. The
// item fits: the caller refused longer ones.
std::vector<std::uint8_t> rlc_source_symbol(std::span<const std::uint8_t> item, std::size_t symbol_size);
// The item a (possibly rebuilt) symbol carries: n = min(2 + length field, the
// symbol's size) - 2 bytes after the length; empty for a symbol under 2 bytes.
std::span<const std::uint8_t> rlc_symbol_item(std::span<const std::uint8_t> symbol) noexcept;

struct RlcSourceDatagram {
  std::uint64_t session_id = 0;
  std::uint32_t seq = 0;
  std::uint32_t send_time_us = 0;  // since the sender's open, modulo 2^32
  std::span<const std::uint8_t> symbol;
};

struct RlcRepairDatagram {
  std::uint64_t session_id = 0;
  std::uint32_t repair_no = 0;
  std::uint32_t first_seq = 0;  // oldest covered sequence
  std::uint16_t count = 0;      // covered sequences first .. first + count - 1
  std::uint8_t level = 0;       // low four bits of the flags byte
  std::span<const std::uint8_t> symbol;  // what follows the header, at most the symbol size
};

std::vector<std::uint8_t> rlc_source_datagram(const RlcSourceDatagram& d);
std::vector<std::uint8_t> rlc_repair_datagram(const RlcRepairDatagram& d);
// The same, written into `out` (resized), for a sender that reuses one buffer.
void write_rlc_source_datagram(std::vector<std::uint8_t>& out, const RlcSourceDatagram& d);
void write_rlc_repair_datagram(std::vector<std::uint8_t>& out, const RlcRepairDatagram& d);
// A source datagram needs its whole symbol of `symbol_size` bytes; bytes past it are ignored.
std::optional<RlcSourceDatagram> rlc_parse_source(std::span<const std::uint8_t> d, std::size_t symbol_size) noexcept;
// A repair needs its 20-byte header; its symbol is what follows, cut to `symbol_size`.
std::optional<RlcRepairDatagram> rlc_parse_repair(std::span<const std::uint8_t> d, std::size_t symbol_size) noexcept;

// Type 12. A request list names 1 to 16 missing sequences, ascending; a head
// request starts with the sequence 0 and names up to 56 more.
std::vector<std::uint8_t> rlc_request_list(std::span<const std::uint32_t> missing);
std::vector<std::uint8_t> rlc_head_request(std::span<const std::uint32_t> range);
// The sequences of a type-12 datagram: the u32 at 1, 5, 9, ... while four bytes
// remain, over the first 256 bytes only; none for fewer than 5 bytes.
std::optional<std::vector<std::uint32_t>> rlc_parse_requests(std::span<const std::uint8_t> d);

struct RlcAck {
  std::uint32_t next_seq = 0;             // every item below it was released
  std::optional<std::uint64_t> held;      // bit k: next_seq + k + 1 is held
  std::optional<std::uint64_t> reader;    // the mark of the reader that sent it
  std::optional<std::uint64_t> session;   // the session it is for
  bool last_word = false;                 // the reader is going: nothing follows
};
std::vector<std::uint8_t> rlc_ack_datagram(std::uint32_t next_seq, std::uint64_t held,
                                           std::optional<std::uint64_t> reader = std::nullopt,
                                           std::optional<std::uint64_t> session = std::nullopt,
                                           bool last_word = false);
// Five bytes give an acknowledgement without a bitmap; fewer give none.
std::optional<RlcAck> rlc_parse_ack(std::span<const std::uint8_t> d);

struct RlcPathReport {
  std::uint8_t loss = 0;        // share of recent events that were losses, x 255
  std::uint8_t burst = 0;       // mean loss run / 16, x 255
  std::uint8_t congestion = 0;  // share of loss gaps judged congestion, x 255
  std::uint16_t delivered_mbps = 0;
  std::uint16_t pair_capacity_mbps = 0;  // 0 while too few pair gaps are known
};
std::vector<std::uint8_t> rlc_path_report_datagram(const RlcPathReport& r);
// The three shares need 4 bytes; the two rates read as 0 unless all 8 are there.
std::optional<RlcPathReport> rlc_parse_path_report(std::span<const std::uint8_t> d) noexcept;
// round(clamp(x, 0, 1) x 255) and round(clamp(x, 0, 65535)), halves away from zero.
std::uint8_t scale_share(double x) noexcept;
std::uint16_t scale_u16(double x) noexcept;

struct PathCheck {
  std::uint64_t session_id = 0;
  std::uint64_t nonce = 0;
  std::optional<std::uint64_t> reader;  // the checking reader's mark
};
// The echo of a check, with where the stream stands when the sender says:
// the first item no reader's caller has acknowledged.
struct PathCheckAnswer {
  std::uint64_t session_id = 0;
  std::uint64_t nonce = 0;
  std::optional<std::uint32_t> start;
};
std::vector<std::uint8_t> path_check_datagram(const PathCheck& c);
// A type-18 check of at least 17 bytes.
std::optional<PathCheck> parse_path_check(std::span<const std::uint8_t> d);
std::vector<std::uint8_t> path_check_answer_datagram(const PathCheckAnswer& a);
// A type-19 echo of at least 17 bytes.
std::optional<PathCheckAnswer> parse_path_check_answer(std::span<const std::uint8_t> d);

}  // namespace quenlor
