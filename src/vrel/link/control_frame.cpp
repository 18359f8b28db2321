/*
 * Translates between ControlFrame and its tagged byte form. Encoding builds each present field's
 * value in a scratch buffer, so that its length can go out ahead of it; decoding walks tag, length
 * and value, and hands read_field a view of just that value. The two directions share no table, so
 * a tag's number and layout must agree between read_field and control_fields_encode. The
 * control_frame functions deal with the type byte and leave the fields to the control_fields
 * functions, which also work behind another datagram's fixed part.
 */
#include "vrel/link/control_frame.hpp"

#include "vrel/base/little_endian.hpp"

namespace quenlor {

void quic_varint_write(std::vector<std::uint8_t>& out, std::uint64_t value) {
  // The top two bits of the first byte hold the size, which leaves 62 for the value; uncapped,
  // higher bits would run into the prefix.
  if (value > kVarintMax) value = kVarintMax;
  std::size_t size;
  std::uint8_t prefix;
  if (value < (1u << 6)) {
    size = 1, prefix = 0x00;
  } else if (value < (1u << 14)) {
    size = 2, prefix = 0x40;
  } else if (value < (1u << 30)) {
    size = 4, prefix = 0x80;
  } else {
    size = 8, prefix = 0xC0;
  }
  // Most significant byte first. 300 takes two bytes: 300 >> 8 is 1, which with the prefix 0x40
  // gives 0x41, then 0x2C.
  for (std::size_t i = size; i-- > 0;) {
    std::uint8_t byte = static_cast<std::uint8_t>(value >> (8 * i));
    if (i == size - 1) byte |= prefix;
    out.push_back(byte);
  }
}

std::optional<std::uint64_t> quic_varint_read(std::span<const std::uint8_t> bytes, std::size_t& offset) noexcept {
  if (offset >= bytes.size()) return std::nullopt;
  // The top two bits are the size's power of two: 0x41 >> 6 is 1, so two bytes.
  const std::size_t size = std::size_t{1} << (bytes[offset] >> 6);
  // The check above keeps offset below the size, so the subtraction cannot wrap. On failure offset
  // stays where it was.
  if (size > bytes.size() - offset) return std::nullopt;
  std::uint64_t value = bytes[offset] & 0x3F;
  for (std::size_t i = 1; i < size; ++i) value = (value << 8) | bytes[offset + i];
  offset += size;
  return value;
}

namespace {

// One field's value, read front to back; every read checks what remains.
class ValueReader {
 public:
  // Holds a view, not a copy: the datagram's bytes must outlive the reader.
  explicit ValueReader(std::span<const std::uint8_t> value) : value_(value) {}
  std::optional<std::uint64_t> varint() noexcept { return quic_varint_read(value_, offset_); }
  std::optional<std::uint8_t> byte() noexcept {
    if (offset_ >= value_.size()) return std::nullopt;
    return value_[offset_++];
  }
  std::size_t size() const noexcept { return value_.size(); }
  // Counts from the start of the value, whatever was read before, and checks nothing: compare
  // size() first.
  std::uint8_t at(std::size_t i) const noexcept { return value_[i]; }
  void skip(std::size_t n) noexcept { offset_ += n; }

 private:
  std::span<const std::uint8_t> value_;
  std::size_t offset_ = 0;
};

// Reads two varints, or none when either is missing.
std::optional<std::pair<std::uint64_t, std::uint64_t>> two_varints(ValueReader& in) noexcept {
  auto a = in.varint();
  if (!a) return std::nullopt;
  auto b = in.varint();
  if (!b) return std::nullopt;
  return std::pair{*a, *b};
}

// Bytes left over in a value are ignored. A repeated tag replaces what the earlier one set, except
// 10 and 11, which add an entry each time.
void read_field(ControlFrame& f, std::uint8_t tag, std::span<const std::uint8_t> value) {
  ValueReader in(value);
  switch (tag) {
    case 1:
      if (auto v = in.varint()) f.acked_through = static_cast<std::uint32_t>(*v);
      break;
    case 2:
      if (auto v = two_varints(in)) f.nak = NakField{static_cast<std::uint32_t>(v->first),
                                                     static_cast<std::uint32_t>(v->second)};
      break;
    case 3:
      if (in.size() >= 3) {
        // The fourth byte is optional: a three-byte value reads with loss_kind 0.
        f.loss_report = LossReport{in.at(0), in.at(1), in.at(2), in.size() >= 4 ? in.at(3) : std::uint8_t{0}};
      }
      break;
    case 4:
      if (auto v = two_varints(in)) f.send_time = SendTime{v->first, v->second};
      break;
    case 5:
      if (in.size() >= 6) f.sender_state = SenderState{in.at(0), {in.at(1), in.at(2), in.at(3), in.at(4), in.at(5)}};
      break;
    case 6:
      if (in.size() >= 3) {
        PathField p{in.at(0), in.at(1), in.at(2)};
        // at() does not move the reader, so without this the first varint would start at the ttl
        // byte again.
        in.skip(3);
        // A varint that is missing or runs past the value reads as 0.
        p.ce_marked = in.varint().value_or(0);
        p.ecn_marked = in.varint().value_or(0);
        f.path = p;
      }
      break;
    case 7:
      if (in.size() >= 2) f.link = LinkField{in.at(0), in.at(1)};
      break;
    case 8:
      if (auto v = two_varints(in)) f.frame_counts = FrameCounts{static_cast<std::uint32_t>(v->first),
                                                                 static_cast<std::uint32_t>(v->second)};
      break;
    case 9:
      if (auto v = in.varint()) f.mtu = static_cast<std::uint16_t>(*v);
      break;
    case 10:
      if (in.size() >= 2) {
        const std::uint8_t train = in.at(0), index = in.at(1);
        in.skip(2);
        // Without a readable time no entry is added, not even the train and index.
        if (auto v = in.varint()) f.train_probes.push_back(TrainProbe{train, index, *v});
      }
      break;
    case 11:
      if (in.size() >= 2) f.hop_probes.push_back(HopProbe{in.at(0), in.at(1)});
      break;
    case 12:
      if (auto v = two_varints(in)) f.capacity = CapacityField{v->first, v->second};
      break;
    case 13:
      if (auto v = in.varint()) f.forecast_kbps = *v;
      break;
    case 14:
      if (auto v = two_varints(in)) {
        // The strength follows two varints of varying length, so it is read in sequence, not by
        // index. If it is missing the whole field is dropped.
        if (auto strength = in.byte()) f.periodicity = PeriodicityField{v->first, v->second, *strength};
      }
      break;
    case 15:
    case 16:
      if (auto v = two_varints(in)) {
        (tag == 15 ? f.challenge : f.challenge_answer) = Challenge{static_cast<std::uint32_t>(v->first), v->second};
      }
      break;
    case 17:
      if (auto v = in.varint()) f.stream_id = static_cast<std::uint32_t>(*v);
      break;
    case 20:
      if (auto v = in.varint()) f.rebuilt_through = static_cast<std::uint32_t>(*v);
      break;
    case 21:
      if (auto v = in.varint()) f.held_from = static_cast<std::uint32_t>(*v);
      break;
    case 22:
      // load_le gets only a pointer, so the size has to be checked here.
      if (in.size() >= 8) f.sliding_session = load_le<std::uint64_t>(value.data());
      break;
    case 23:
      if (auto v = in.varint()) f.handed_from_held = *v;
      break;
    case 24:
      if (auto v = in.varint()) f.start = static_cast<std::uint32_t>(*v);
      break;
    case 25:
      if (in.size() >= 8) f.reader = load_le<std::uint64_t>(value.data());
      break;
    case 26:
      // The tag's presence is the whole message; its value is not looked at.
      f.last_word = true;
      break;
    default:  // 0, 18, 19, 27..255, the padding among them: not fields
      break;
  }
}

// Appends [tag][length][value] with the value built by `fill`.
template <typename Fill>
void write_field(std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& scratch, std::uint8_t tag, Fill fill) {
  scratch.clear();
  // Filled before anything is written, because the length's own size depends on the value: 63
  // bytes take a one-byte length, 64 a two-byte one.
  fill(scratch);
  out.push_back(tag);
  quic_varint_write(out, scratch.size());
  out.insert(out.end(), scratch.begin(), scratch.end());
}

}  // namespace

std::vector<std::uint8_t> control_frame_encode(const ControlFrame& f) {
  std::vector<std::uint8_t> out;
  out.reserve(64);
  out.push_back(kControlFrameType);
  control_fields_encode(f, out);
  return out;
}

// Adds to what `out` already holds. Absent fields write nothing, so a default ControlFrame adds no
// bytes.
void control_fields_encode(const ControlFrame& f, std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> v;
  // All fields share the scratch buffer v, so a fill must not call put itself: that would clear
  // the value being built.
  auto put = [&](std::uint8_t tag, auto fill) { write_field(out, v, tag, fill); };
  using Bytes = std::vector<std::uint8_t>;

  if (f.acked_through) put(1, [&](Bytes& b) { quic_varint_write(b, *f.acked_through); });
  if (f.nak) put(2, [&](Bytes& b) { quic_varint_write(b, f.nak->block), quic_varint_write(b, f.nak->shard_mask); });
  if (f.loss_report) {
    const auto& r = *f.loss_report;
    put(3, [&](Bytes& b) { b.insert(b.end(), {r.loss, r.jitter, r.delay_trend, r.loss_kind}); });
  }
  if (f.send_time) {
    put(4, [&](Bytes& b) { quic_varint_write(b, f.send_time->micros), quic_varint_write(b, f.send_time->spare); });
  }
  if (f.sender_state) {
    const auto& s = *f.sender_state;
    put(5, [&](Bytes& b) {
      b.push_back(s.blocks_in_flight);
      b.insert(b.end(), s.rest.begin(), s.rest.end());
    });
  }
  if (f.path) {
    const auto& p = *f.path;
    put(6, [&](Bytes& b) {
      b.insert(b.end(), {p.ttl, p.ecn, p.hops});
      // Both counts are written even when 0, since the reader tells them apart by order alone.
      quic_varint_write(b, p.ce_marked);
      quic_varint_write(b, p.ecn_marked);
    });
  }
  if (f.link) put(7, [&](Bytes& b) { b.insert(b.end(), {f.link->kind, f.link->quality}); });
  if (f.frame_counts) {
    put(8, [&](Bytes& b) {
      quic_varint_write(b, f.frame_counts->sent);
      quic_varint_write(b, f.frame_counts->decoded);
    });
  }
  if (f.mtu) put(9, [&](Bytes& b) { quic_varint_write(b, *f.mtu); });
  // One field per probe, in the vector's order, which decoding restores by appending.
  for (const auto& p : f.train_probes) {
    put(10, [&](Bytes& b) {
      b.insert(b.end(), {p.train, p.index});
      quic_varint_write(b, p.send_micros);
    });
  }
  for (const auto& p : f.hop_probes) put(11, [&](Bytes& b) { b.insert(b.end(), {p.hop_limit, p.series}); });
  if (f.capacity) {
    put(12, [&](Bytes& b) {
      quic_varint_write(b, f.capacity->available_kbps);
      quic_varint_write(b, f.capacity->path_kbps);
    });
  }
  if (f.forecast_kbps) put(13, [&](Bytes& b) { quic_varint_write(b, *f.forecast_kbps); });
  if (f.periodicity) {
    const auto& p = *f.periodicity;
    put(14, [&](Bytes& b) {
      quic_varint_write(b, p.period_tenths);
      quic_varint_write(b, p.next_spike_tenths);
      b.push_back(p.strength);
    });
  }
  // Challenge values need to stay below 2^62: the varint caps larger ones, and they would not read
  // back equal.
  auto challenge = [&](std::uint8_t tag, const Challenge& c) {
    put(tag, [&](Bytes& b) { quic_varint_write(b, c.stream_id), quic_varint_write(b, c.value); });
  };
  if (f.challenge) challenge(15, *f.challenge);
  if (f.challenge_answer) challenge(16, *f.challenge_answer);
  if (f.stream_id) put(17, [&](Bytes& b) { quic_varint_write(b, *f.stream_id); });
  if (f.rebuilt_through) put(20, [&](Bytes& b) { quic_varint_write(b, *f.rebuilt_through); });
  if (f.held_from) put(21, [&](Bytes& b) { quic_varint_write(b, *f.held_from); });
  if (f.sliding_session) {
    put(22, [&](Bytes& b) {
      // store_le writes through a pointer, so the eight bytes must exist first. A varint would cap
      // ids of 2^62 and above.
      b.resize(8);
      store_le(b.data(), *f.sliding_session);
    });
  }
  if (f.handed_from_held) put(23, [&](Bytes& b) { quic_varint_write(b, *f.handed_from_held); });
  if (f.start) put(24, [&](Bytes& b) { quic_varint_write(b, *f.start); });
  if (f.reader) {
    put(25, [&](Bytes& b) {
      b.resize(8);
      store_le(b.data(), *f.reader);
    });
  }
  // An empty value still makes a field of two bytes: the tag and a length of 0.
  if (f.last_word) put(26, [](Bytes&) {});
}

std::optional<ControlFrame> control_frame_decode(std::span<const std::uint8_t> d) {
  if (d.empty() || d[0] != kControlFrameType) return std::nullopt;
  return control_fields_decode(d, 1);
}

ControlFrame control_fields_decode(std::span<const std::uint8_t> d, std::size_t offset) {
  ControlFrame frame;
  // A field needs at least a tag and a length byte, so a lone last byte is ignored.
  while (offset + 1 < d.size()) {
    const std::uint8_t tag = d[offset];
    std::size_t at = offset + 1;
    const auto length = quic_varint_read(d, at);
    if (!length) break;
    // Declared lengths reach 2^62: compare with what remains, never add.
    if (*length > d.size() - at) break;
    read_field(frame, tag, d.subspan(at, static_cast<std::size_t>(*length)));
    // Moves on by the declared length, not by what read_field used, which is how unknown tags and
    // leftover bytes are passed over.
    offset = at + static_cast<std::size_t>(*length);
    if (offset >= d.size()) break;
  }
  return frame;
}

void control_frame_pad_probe(std::vector<std::uint8_t>& frame) {
  // Tag and a two-byte length (the pad is 64..1,396 bytes) take three bytes.
  constexpr std::size_t kLongestPadded = kProbeFrameBytes - 3 - 64;
  // At 1,333 bytes the pad is 64, the smallest length that takes a two-byte varint. At 1,334 it
  // would be 63 with a one-byte length, leaving a stray byte after the field.
  if (frame.size() > kLongestPadded) return;
  // A 100-byte frame gets a pad of 1,297: 100 + 3 + 1,297 = 1,400.
  const std::size_t pad = kProbeFrameBytes - 3 - frame.size();
  frame.push_back(kControlPaddingTag);
  quic_varint_write(frame, pad);
  // The new zero bytes are the padding field's value, so its declared length ends exactly at the
  // frame's end.
  frame.resize(kProbeFrameBytes, 0);
}

}  // namespace quenlor
