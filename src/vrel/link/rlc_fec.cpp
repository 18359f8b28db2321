/*
 * Turns the sliding code's messages into datagrams and back: source symbols, repairs, requests,
 * acknowledgements, path reports and path checks. Each datagram parser tests the type byte and the
 * least length before it loads a field, and answers nullopt when they do not fit. Integers are
 * little-endian at fixed offsets, which writer and parser must keep alike. No state is kept
 * between calls; parsed source and repair symbols are views into the datagram, so its buffer must
 * outlive them.
 */
#include "vrel/link/rlc_fec.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vrel/base/little_endian.hpp"
#include "vrel/link/control_frame.hpp"

namespace quenlor {

// A symbol is the item's length in two bytes, the item, then zeros, so items of different lengths
// combine as symbols of one size. With a symbol size of 8, a 3-byte item gives 3, 0, its bytes and
// three zeros; an item over 6 bytes is cut to 6.
std::vector<std::uint8_t> rlc_source_symbol(std::span<const std::uint8_t> item, std::size_t symbol_size) {
  std::vector<std::uint8_t> symbol(symbol_size, 0);
  const std::size_t n = std::min(item.size(), symbol_size >= 2 ? symbol_size - 2 : 0);
  if (symbol_size >= 2) store_le<std::uint16_t>(symbol.data(), static_cast<std::uint16_t>(n));
  if (n != 0) std::memcpy(symbol.data() + 2, item.data(), n);
  return symbol;
}

std::span<const std::uint8_t> rlc_symbol_item(std::span<const std::uint8_t> symbol) noexcept {
  if (symbol.size() < 2) return {};
  const std::size_t length = load_le<std::uint16_t>(symbol.data());
  // The length is capped by what the symbol holds: 500 stated in a 100-byte symbol yields 98
  // bytes. The result is a view into the symbol.
  return symbol.subspan(2, std::min(length, symbol.size() - 2));
}

std::vector<std::uint8_t> rlc_source_datagram(const RlcSourceDatagram& d) {
  std::vector<std::uint8_t> out;
  write_rlc_source_datagram(out, d);
  return out;
}

std::vector<std::uint8_t> rlc_repair_datagram(const RlcRepairDatagram& d) {
  std::vector<std::uint8_t> out;
  write_rlc_repair_datagram(out, d);
  return out;
}

void write_rlc_source_datagram(std::vector<std::uint8_t>& out, const RlcSourceDatagram& d) {
  // Resizing lets a caller reuse one buffer; d.symbol must not point into it, since the resize may
  // move its bytes. Each store is as wide as its field, which must match what rlc_parse_source
  // loads.
  out.resize(kRlcSourceHeader + d.symbol.size());
  out[0] = kRlcSourceType;
  store_le(&out[1], d.session_id);
  store_le(&out[9], d.seq);
  store_le(&out[13], d.send_time_us);
  if (!d.symbol.empty()) std::memcpy(&out[kRlcSourceHeader], d.symbol.data(), d.symbol.size());
}

void write_rlc_repair_datagram(std::vector<std::uint8_t>& out, const RlcRepairDatagram& d) {
  out.resize(kRlcRepairHeader + d.symbol.size());
  out[0] = kRlcRepairType;
  store_le(&out[1], d.session_id);
  store_le(&out[9], d.repair_no);
  store_le(&out[13], d.first_seq);
  store_le(&out[17], d.count);
  // The high nibble is the version, 1 here, and the low one the level: level 3 goes out as 0x13
  // and is read back as 3.
  out[19] = static_cast<std::uint8_t>(0x10 | (d.level & 0x0F));
  if (!d.symbol.empty()) std::memcpy(&out[kRlcRepairHeader], d.symbol.data(), d.symbol.size());
}

std::optional<RlcSourceDatagram> rlc_parse_source(std::span<const std::uint8_t> d, std::size_t symbol_size) noexcept {
  // The header's length is checked before it is subtracted, as the unsigned difference would
  // otherwise wrap to a huge size. Bytes beyond symbol_size are left out.
  if (d.empty() || d[0] != kRlcSourceType || d.size() < kRlcSourceHeader ||
      d.size() - kRlcSourceHeader < symbol_size) {
    return std::nullopt;
  }
  return RlcSourceDatagram{load_le<std::uint64_t>(&d[1]), load_le<std::uint32_t>(&d[9]),
                           load_le<std::uint32_t>(&d[13]), d.subspan(kRlcSourceHeader, symbol_size)};
}

std::optional<RlcRepairDatagram> rlc_parse_repair(std::span<const std::uint8_t> d, std::size_t symbol_size) noexcept {
  if (d.size() < kRlcRepairHeader || d[0] != kRlcRepairType) return std::nullopt;
  const auto symbol = d.subspan(kRlcRepairHeader);
  return RlcRepairDatagram{load_le<std::uint64_t>(&d[1]),  load_le<std::uint32_t>(&d[9]),
                           load_le<std::uint32_t>(&d[13]), load_le<std::uint16_t>(&d[17]),
                           static_cast<std::uint8_t>(d[19] & 0x0F), symbol.first(std::min(symbol.size(), symbol_size))};
}

namespace {

std::vector<std::uint8_t> sequence_datagram(std::span<const std::uint32_t> seqs, bool head) {
  std::vector<std::uint8_t> out(1 + 4 * (seqs.size() + (head ? 1 : 0)));
  out[0] = kRlcRequestType;
  std::size_t at = 1;
  // The vector starts zeroed, so stepping over four bytes is enough: two sequences after a head
  // make 13 bytes.
  if (head) at += 4;  // the sequence 0: the start of the stream
  for (std::uint32_t s : seqs) store_le(&out[at], s), at += 4;
  return out;
}

}  // namespace

std::vector<std::uint8_t> rlc_request_list(std::span<const std::uint32_t> missing) {
  return sequence_datagram(missing.first(std::min(missing.size(), kMaxRequestList)), false);
}

std::vector<std::uint8_t> rlc_head_request(std::span<const std::uint32_t> range) {
  return sequence_datagram(range.first(std::min(range.size(), kMaxHeadRequest)), true);
}

std::optional<std::vector<std::uint32_t>> rlc_parse_requests(std::span<const std::uint8_t> d) {
  if (d.size() < 5 || d[0] != kRlcRequestType) return std::nullopt;
  // At most 256 bytes are read, which is 63 whole sequences (1 + 4 * 63 = 253); a trailing part of
  // one is ignored.
  const auto read = d.first(std::min<std::size_t>(d.size(), 256));
  std::vector<std::uint32_t> seqs;
  seqs.reserve((read.size() - 1) / 4);
  for (std::size_t at = 1; at + 4 <= read.size(); at += 4) seqs.push_back(load_le<std::uint32_t>(&read[at]));
  return seqs;
}

std::vector<std::uint8_t> rlc_ack_datagram(std::uint32_t next_seq, std::uint64_t held,
                                           std::optional<std::uint64_t> reader, std::optional<std::uint64_t> session,
                                           bool last_word) {
  std::vector<std::uint8_t> out(kRlcAckBytes);
  out[0] = kRlcAckType;
  store_le(&out[1], next_seq);
  store_le(&out[5], held);
  control_fields_encode(ControlFrame{.sliding_session = session, .reader = reader, .last_word = last_word}, out);
  return out;
}

std::optional<RlcAck> rlc_parse_ack(std::span<const std::uint8_t> d) {
  if (d.size() < 5 || d[0] != kRlcAckType) return std::nullopt;
  RlcAck ack{load_le<std::uint32_t>(&d[1]), std::nullopt, std::nullopt, std::nullopt};
  // The short form is read for next_seq alone. held then stays nullopt, which is not the same as a
  // held value of 0.
  if (d.size() < kRlcAckBytes) return ack;
  ack.held = load_le<std::uint64_t>(&d[5]);
  const ControlFrame fields = control_fields_decode(d, kRlcAckBytes);
  ack.reader = fields.reader;
  ack.session = fields.sliding_session;
  ack.last_word = fields.last_word;
  return ack;
}

std::uint8_t scale_share(double x) noexcept {
  if (!(x > 0)) return 0;  // NaN too
  // Capping before the scaling keeps the result within a byte: 0.5 gives 128 (127.5 rounded away
  // from zero) and 1.5 gives 255.
  return static_cast<std::uint8_t>(std::lround(std::min(x, 1.0) * 255.0));
}

std::uint16_t scale_u16(double x) noexcept {
  if (!(x > 0)) return 0;
  // The cap comes before the cast, which would otherwise wrap: 70000 gives 65535, not 4464.
  return static_cast<std::uint16_t>(std::lround(std::min(x, 65535.0)));
}

std::vector<std::uint8_t> rlc_path_report_datagram(const RlcPathReport& r) {
  std::vector<std::uint8_t> out(kRlcPathReportBytes);
  out[0] = kRlcPathReportType;
  out[1] = r.loss;
  out[2] = r.burst;
  out[3] = r.congestion;
  store_le(&out[4], r.delivered_mbps);
  store_le(&out[6], r.pair_capacity_mbps);
  return out;
}

std::optional<RlcPathReport> rlc_parse_path_report(std::span<const std::uint8_t> d) noexcept {
  if (d.size() < 4 || d[0] != kRlcPathReportType) return std::nullopt;
  RlcPathReport r{d[1], d[2], d[3], 0, 0};
  // A shorter report is still taken for its first three values, with both rates 0, so a rate of 0
  // may also mean that none was sent.
  if (d.size() >= kRlcPathReportBytes) {
    r.delivered_mbps = load_le<std::uint16_t>(&d[4]);
    r.pair_capacity_mbps = load_le<std::uint16_t>(&d[6]);
  }
  return r;
}

namespace {

// Check and answer share one layout and differ in the type byte and the optional field: a check
// carries its reader, an answer the start.
std::vector<std::uint8_t> check_datagram(std::uint8_t type, std::uint64_t session_id, std::uint64_t nonce,
                                         const ControlFrame& fields) {
  std::vector<std::uint8_t> out(kPathCheckBytes);
  out[0] = type;
  store_le(&out[1], session_id);
  store_le(&out[9], nonce);
  control_fields_encode(fields, out);
  return out;
}

}  // namespace

std::vector<std::uint8_t> path_check_datagram(const PathCheck& c) {
  return check_datagram(kPathCheckType, c.session_id, c.nonce, ControlFrame{.reader = c.reader});
}

std::optional<PathCheck> parse_path_check(std::span<const std::uint8_t> d) {
  if (d.size() < kPathCheckBytes || d[0] != kPathCheckType) return std::nullopt;
  return PathCheck{load_le<std::uint64_t>(&d[1]), load_le<std::uint64_t>(&d[9]),
                   control_fields_decode(d, kPathCheckBytes).reader};
}

std::vector<std::uint8_t> path_check_answer_datagram(const PathCheckAnswer& a) {
  return check_datagram(kPathCheckAnswerType, a.session_id, a.nonce, ControlFrame{.start = a.start});
}

std::optional<PathCheckAnswer> parse_path_check_answer(std::span<const std::uint8_t> d) {
  if (d.size() < kPathCheckBytes || d[0] != kPathCheckAnswerType) return std::nullopt;
  return PathCheckAnswer{load_le<std::uint64_t>(&d[1]), load_le<std::uint64_t>(&d[9]),
                         control_fields_decode(d, kPathCheckBytes).start};
}

}  // namespace quenlor
