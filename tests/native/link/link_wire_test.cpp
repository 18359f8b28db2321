// The link's wire formats: control frames, the sliding code's datagrams, and
// the small datagrams of the demux reader and the code switch.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "link/link_fuzz.hpp"
#include "vrel/link/control_frame.hpp"
#include "vrel/link/dgram.hpp"
#include "vrel/link/rlc_fec.hpp"
#include "vrel/link/sens_unified.hpp"

using namespace quenlor;
using Bytes = std::vector<std::uint8_t>;

// Each row pairs a value with its exact encoding, on both sides of every length step. The top two
// bits of the first byte give the length, 1, 2, 4 or 8 bytes: 63 still fits the six bits left in
// one byte, while 64 needs 0x40 0x40. Values from 2^62 up have no encoding of their own and are
// written as the ceiling, 2^62 - 1, which is eight bytes of 0xFF.
TEST(QuicVarint, ShortestFormsAndTheCeiling) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {63, {0x3F}},
      {64, {0x40, 0x40}},
      {16383, {0x7F, 0xFF}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {(1u << 30) - 1, {0xBF, 0xFF, 0xFF, 0xFF}},
      {1u << 30, {0xC0, 0, 0, 0, 0x40, 0, 0, 0}},
      {std::uint64_t{1} << 62, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {~std::uint64_t{0}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    Bytes out;
    quic_varint_write(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    std::size_t at = 0;
    // The last two rows do not come back as written: both read as the ceiling. The cursor must
    // also stop just behind the varint, since a field that follows is read from there.
    EXPECT_EQ(quic_varint_read(out, at), std::min(c.value, kVarintMax));
    EXPECT_EQ(at, out.size());
  }
  std::size_t at = 0;
  EXPECT_EQ(quic_varint_read(Bytes{0x80, 0x01}, at), std::nullopt);  // runs past the end
}

// An input is the type byte 4, then fields of tag, length and value. Damage inside a field costs
// that field and not the frame, so each row must still decode. Its check then tells which fields
// survived.
TEST(ControlFrame, DecodesTheDocumentedCases) {
  struct Case {
    const char* what;
    Bytes bytes;
    void (*check)(const ControlFrame&);
  };
  // Two rows worked out: 0x80 0x01 0x11 0x70 is a four-byte varint of 70000, of which the 16-bit
  // mtu keeps 4464. In the path row the closing 0x40 announces a two-byte varint with its second
  // byte gone, so that count reads as 0, as does the one after it.
  const Case cases[] = {
      {"type byte alone", {4}, [](const ControlFrame& f) { EXPECT_EQ(f, ControlFrame{}); }},
      {"one-byte varint", {4, 1, 1, 5}, [](const ControlFrame& f) { EXPECT_EQ(f.acked_through, 5u); }},
      {"two-byte varint", {4, 1, 2, 0x40, 0x05}, [](const ControlFrame& f) { EXPECT_EQ(f.acked_through, 5u); }},
      {"u16 keeps the low bits", {4, 9, 4, 0x80, 0x01, 0x11, 0x70},
       [](const ControlFrame& f) { EXPECT_EQ(f.mtu, 70000 % 65536); }},
      {"loss report of 3 bytes", {4, 3, 3, 10, 20, 2},
       [](const ControlFrame& f) { EXPECT_EQ(f.loss_report, (LossReport{10, 20, 2, 0})); }},
      {"sender state of 5 bytes is ignored", {4, 5, 5, 1, 0, 1, 1, 1},
       [](const ControlFrame& f) { EXPECT_FALSE(f.sender_state); }},
      {"the later tag 1 wins, both tag 10s count", {4, 1, 1, 5, 10, 3, 1, 2, 9, 1, 1, 6, 10, 3, 1, 3, 8},
       [](const ControlFrame& f) {
         // A repeated single-valued tag overwrites, so 5 gives way to 6, while a repeated list tag
         // appends in the order of arrival.
         EXPECT_EQ(f.acked_through, 6u);
         EXPECT_EQ(f.train_probes, (std::vector<TrainProbe>{{1, 2, 9}, {1, 3, 8}}));
       }},
      {"tags 0 and 127 are skipped", {4, 0, 2, 9, 9, 127, 1, 0, 13, 1, 7},
       [](const ControlFrame& f) { EXPECT_EQ(f.forecast_kbps, 7u); }},
      {"tags 20 to 26 are ours; 18, 19 and 27 are skipped",
       {4,  18, 1, 5, 19, 1, 6, 20, 1, 8, 21, 1, 9,  22, 8, 1, 2, 3, 4, 5, 6, 7, 0xF8, 23, 2, 0x40, 0x46,
        24, 1,  4, 25, 8, 9, 8,  7, 6, 5, 4, 3, 0x80, 26, 0, 27, 1, 7},
       [](const ControlFrame& f) {
         EXPECT_EQ(f.rebuilt_through, 8u);
         EXPECT_EQ(f.held_from, 9u);
         EXPECT_EQ(f.sliding_session, 0xF807060504030201u);  // all 64 bits, little-endian
         EXPECT_EQ(f.handed_from_held, 70u);
         EXPECT_EQ(f.start, 4u);
         EXPECT_EQ(f.reader, 0x8003040506070809u);
         EXPECT_TRUE(f.last_word);  // present, whatever its value
         // Comparing whole frames also shows that the skipped tags 18, 19 and 27 left nothing
         // behind in some other field.
         EXPECT_EQ(f, (ControlFrame{.rebuilt_through = 8,
                                    .held_from = 9,
                                    .sliding_session = 0xF807060504030201u,
                                    .handed_from_held = 70,
                                    .start = 4,
                                    .reader = 0x8003040506070809u,
                                    .last_word = true}));
       }},
      {"a session or a mark of fewer than 8 bytes is absent", {4, 22, 7, 1, 2, 3, 4, 5, 6, 7, 25, 1, 9},
       [](const ControlFrame& f) { EXPECT_EQ(f, ControlFrame{}); }},
      {"a truncated last field keeps the earlier ones", {4, 1, 1, 5, 13, 4, 1},
       [](const ControlFrame& f) {
         // Tag 13 claims four bytes and only one is left, so the forecast stays absent, yet the
         // frame is still accepted with what came before.
         EXPECT_EQ(f.acked_through, 5u);
         EXPECT_FALSE(f.forecast_kbps);
       }},
      {"a length of 2^62 - 1 stops the reading", {4, 17, 1, 3, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1},
       [](const ControlFrame& f) {
         // Only one byte follows the huge length. The length has to be held against the bytes that
         // remain before the position moves by it.
         EXPECT_EQ(f.stream_id, 3u);
         EXPECT_FALSE(f.nak);
       }},
      {"a path with missing counts reads them as 0", {4, 6, 4, 60, 1, 4, 0x40},
       [](const ControlFrame& f) { EXPECT_EQ(f.path, (PathField{60, 1, 4, 0, 0})); }},
      {"a value too short leaves the field absent", {4, 2, 1, 7, 14, 2, 1, 2},
       [](const ControlFrame& f) {
         EXPECT_FALSE(f.nak);
         EXPECT_FALSE(f.periodicity);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto frame = control_frame_decode(c.bytes);
    // The check dereferences the frame, so a refused one must end the test here.
    ASSERT_TRUE(frame.has_value());
    c.check(*frame);
  }
  // These are the two refusals: no type byte at all, and a type other than 4.
  EXPECT_FALSE(control_frame_decode(Bytes{}));
  EXPECT_FALSE(control_frame_decode(Bytes{5, 1, 1, 5}));
}

// Sets the fields to distinct values, so that two fields swapped in the encoder or decoder would
// not cancel out. A new field needs a value here and its tag in the expected list below.
TEST(ControlFrame, EveryFieldRoundTripsInTagOrder) {
  ControlFrame f;
  f.acked_through = 70000;
  f.nak = NakField{12, 0b1011};
  f.loss_report = LossReport{1, 2, 1, 3};
  f.send_time = SendTime{123456789, 0};
  f.sender_state = SenderState{9};
  f.path = PathField{57, 3, 7, 1, 1u << 31};
  f.link = LinkField{3, 200};
  f.frame_counts = FrameCounts{10, 9};
  f.mtu = 1500;
  f.train_probes = {{1, 0, 5}, {1, 1, 6}};
  f.hop_probes = {{1, 4}, {2, 4}};
  f.capacity = CapacityField{1000, 2000};
  f.forecast_kbps = 800;
  f.periodicity = PeriodicityField{50, 3, 128};
  f.challenge = Challenge{7, 1ull << 40};
  f.challenge_answer = Challenge{7, 99};
  f.stream_id = 7;
  f.rebuilt_through = 70001;
  f.held_from = 69999;
  // This lies above the varint ceiling of 2^62 - 1 and would be clamped if written as a varint. It
  // survives because the session travels as eight fixed bytes.
  f.sliding_session = ~std::uint64_t{0} - 5;
  f.handed_from_held = 1u << 20;
  f.start = 0xFFFF'FFF0u;
  f.reader = 0x0102'0304'0506'0708u;
  f.last_word = true;
  const Bytes bytes = control_frame_encode(f);
  EXPECT_EQ(control_frame_decode(bytes), f);
  // Tags appear in ascending order, each list entry as a field of its own.
  std::vector<int> tags;
  // Walks the encoded bytes without the decoder, starting behind the type byte. Each turn notes
  // the one-byte tag, reads the length varint and jumps over the value, so a wrong length throws
  // off the tags after it.
  for (std::size_t at = 1; at < bytes.size();) {
    tags.push_back(bytes[at]);
    std::size_t len_at = at + 1;
    const auto len = quic_varint_read(bytes, len_at);
    at = len_at + static_cast<std::size_t>(*len);
  }
  // Tags 10 and 11 stand twice because two probes of each kind were set. 18 and 19 are missing
  // because no field uses them.
  const std::vector<int> in_order{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 11, 11, 12, 13, 14, 15, 16, 17, 20, 21, 22, 23, 24, 25, 26};
  EXPECT_EQ(tags, in_order);
}

TEST(ControlFrame, ProbePaddingMakesExactly1400Bytes) {
  ControlFrame f;
  f.send_time = SendTime{1, 0};
  f.train_probes = {{4, 5, 6}};
  Bytes bytes = control_frame_encode(f);
  // Each turn adds tag 0 with length 0, two bytes. A frame of odd size would step from 19 to 21,
  // which the assertion after the loop catches.
  while (bytes.size() < 20) {  // grow the frame to 20 bytes with a skipped tag
    bytes.insert(bytes.end(), {0, 0});
  }
  ASSERT_EQ(bytes.size(), 20u);
  const auto before = control_frame_decode(bytes);
  control_frame_pad_probe(bytes);
  EXPECT_EQ(bytes.size(), kProbeFrameBytes);
  // The padding must itself be something the decoder skips, so the frame means the same before and
  // after.
  EXPECT_EQ(control_frame_decode(bytes), before);

  // The limit on either side: with 1400 bytes as the goal, 1333 leaves 67, exactly one tag byte,
  // the two-byte length that 64 needs, and 64 bytes of value. At 1334 the frame is left as it was.
  Bytes longest(1333, 0), too_long(1334, 0);
  longest[0] = too_long[0] = 4;
  control_frame_pad_probe(longest);
  control_frame_pad_probe(too_long);
  EXPECT_EQ(longest.size(), kProbeFrameBytes);
  EXPECT_EQ(too_long.size(), 1334u);
}

// A symbol is the item's length in two little-endian bytes, the item, then zeros up to the symbol
// size. The length lets the receiver drop the zeros again. A source datagram puts 17 bytes before
// it, a repair 20.
TEST(RlcDatagrams, SourceAndRepairLayouts) {
  const Bytes item{1, 2, 3};
  const Bytes symbol = rlc_source_symbol(item, 8);
  EXPECT_EQ(symbol, (Bytes{3, 0, 1, 2, 3, 0, 0, 0}));
  EXPECT_EQ(Bytes(rlc_symbol_item(symbol).begin(), rlc_symbol_item(symbol).end()), item);

  const Bytes source = rlc_source_datagram({0x1122334455667788, 7, 9, symbol});
  ASSERT_EQ(source.size(), 17u + 8);
  EXPECT_EQ(source[0], 10);
  // The session's lowest byte comes first, so the order on the wire is little-endian.
  EXPECT_EQ(source[1], 0x88);
  auto parsed = rlc_parse_source(source, 8);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->session_id, 0x1122334455667788u);
  EXPECT_EQ(parsed->seq, 7u);
  EXPECT_EQ(parsed->send_time_us, 9u);
  EXPECT_FALSE(rlc_parse_source(std::span(source).first(24), 8));  // symbol cut short

  const Bytes repair = rlc_repair_datagram({5, 3, 100, 16, 0x3F, symbol});
  ASSERT_EQ(repair.size(), 20u + 8);
  EXPECT_EQ(repair[19], 0x1F);  // bit 4 always set, the level in the low four bits
  auto rep = rlc_parse_repair(repair, 4);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->first_seq, 100u);
  EXPECT_EQ(rep->count, 16u);
  // The level 0x3F went in, and only its low four bits come back: 15.
  EXPECT_EQ(rep->level, 15u);
  EXPECT_EQ(rep->symbol.size(), 4u);  // cut to the symbol size
  EXPECT_FALSE(rlc_parse_repair(std::span(repair).first(19), 8));
}

TEST(RlcDatagrams, SymbolItemsFromDamagedSymbols) {
  // One byte cannot hold the two-byte length, so the item is empty.
  EXPECT_TRUE(rlc_symbol_item(Bytes{9}).empty());
  const Bytes overlong{200, 0, 7, 8};  // the length field claims more than the symbol holds
  // The claimed 200 is cut to the two bytes present, which keeps the returned view inside the
  // symbol.
  EXPECT_EQ(rlc_symbol_item(overlong).size(), 2u);
}

TEST(RlcDatagrams, ReportsAndChecks) {
  const std::uint32_t missing[] = {4, 9, 12};
  const Bytes list = rlc_request_list(missing);
  // One type byte and four bytes for each of the three numbers.
  EXPECT_EQ(list.size(), 13u);
  EXPECT_EQ(rlc_parse_requests(list), (std::vector<std::uint32_t>{4, 9, 12}));
  const Bytes head = rlc_head_request(missing);
  EXPECT_EQ(head.size(), 17u);
  // A head request parses as an ordinary list whose first entry is 0, which accounts for its four
  // extra bytes.
  EXPECT_EQ(rlc_parse_requests(head), (std::vector<std::uint32_t>{0, 4, 9, 12}));
  std::vector<std::uint32_t> many(100, 1);
  // Both builders cut a long list without complaint: a head request carries at most 56 numbers, a
  // plain one 16. The rest of the hundred are dropped.
  EXPECT_EQ(rlc_head_request(many).size(), 5u + 4 * 56);
  EXPECT_EQ(rlc_request_list(many).size(), 1u + 4 * 16);
  Bytes huge(1000, 0);
  huge[0] = 12;
  // 256 bytes less the type byte leave 255, which hold 63 whole numbers and three spare bytes.
  EXPECT_EQ(rlc_parse_requests(huge)->size(), 63u);  // only the first 256 bytes are read
  EXPECT_FALSE(rlc_parse_requests(Bytes{12, 1, 2, 3}));

  const Bytes ack = rlc_ack_datagram(77, 0b101);
  EXPECT_EQ(ack.size(), 13u);
  EXPECT_EQ(rlc_parse_ack(ack)->held, 0b101u);
  EXPECT_FALSE(rlc_parse_ack(ack)->reader);
  // Marked by its reader and named for its session, after the 13 bytes a
  // sender built to the bare protocol reads.
  const Bytes marked = rlc_ack_datagram(77, 0b101, 0x55, 0x66);
  EXPECT_EQ(Bytes(marked.begin(), marked.begin() + 13), ack);
  const auto read = rlc_parse_ack(marked);
  EXPECT_EQ(read->reader, 0x55u);
  EXPECT_EQ(read->session, 0x66u);
  EXPECT_FALSE(read->last_word);
  // A going reader's last acknowledgement says so, in an empty field.
  const Bytes last = rlc_ack_datagram(77, 0b101, 0x55, 0x66, true);
  EXPECT_EQ(Bytes(last.begin(), last.begin() + 13), ack);
  EXPECT_TRUE(rlc_parse_ack(last)->last_word);
  EXPECT_EQ(rlc_parse_ack(last)->reader, 0x55u);
  // The first five bytes, type and next_seq, are enough for an acknowledgement. Without the eight
  // bytes behind them held is absent, not zero.
  auto bare = rlc_parse_ack(std::span(ack).first(5));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->next_seq, 77u);
  EXPECT_FALSE(bare->held);
  EXPECT_FALSE(rlc_parse_ack(std::span(ack).first(4)));

  const Bytes report = rlc_path_report_datagram({scale_share(0.5), scale_share(2.0), scale_share(-1), 65535, 300});
  // Shares are clamped to 0..1 and scaled to a byte, with 0.5 giving 127.5 and so 128. The 16-bit
  // values are little-endian: 300 is 44 + 1 * 256.
  EXPECT_EQ(report, (Bytes{14, 128, 255, 0, 0xFF, 0xFF, 44, 1}));
  // A report cut after its three shares is still accepted, and the missing value reads as 0.
  EXPECT_EQ(rlc_parse_path_report(std::span(report).first(4))->delivered_mbps, 0u);
  EXPECT_EQ(scale_u16(1e9), 65535);
  EXPECT_EQ(scale_u16(2.5), 3);

  // A check, bare and marked by its reader: the demux reader's answer echoes
  // the 16 bytes after the type whatever follows them.
  for (const std::optional<std::uint64_t> reader : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(9)}) {
    const auto check = path_check_datagram({0xAA, 0xBB, reader});
    EXPECT_EQ(check[0], 18);
    EXPECT_EQ(check.size(), reader ? kPathCheckBytes + 10 : kPathCheckBytes);  // tag, length, 8 bytes
    EXPECT_EQ(parse_path_check(check)->reader, reader);
    EXPECT_FALSE(path_check_answer(std::span(check).first(16)));  // a short check is queued, not answered
    const auto answer = path_check_answer(check);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)[0], 19);
    // The answer's end bounds the comparison, because a check marked by its reader is ten bytes
    // longer than what is echoed.
    EXPECT_TRUE(std::equal(answer->begin() + 1, answer->end(), check.begin() + 1));
    auto echoed = parse_path_check_answer(*answer);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->session_id, 0xAAu);
    EXPECT_EQ(echoed->nonce, 0xBBu);
    EXPECT_FALSE(echoed->start);
  }
  // A sender's own answer says where the stream stands, after the 17 bytes a
  // reader built to the bare protocol reads.
  const auto said = path_check_answer_datagram({0xAA, 0xBB, 70000});
  // Behind the session and the nonce, eight little-endian bytes each, comes a field in the control
  // frame's form: tag 24, length 4, and 70000 as a varint.
  EXPECT_EQ(said, (Bytes{19, 0xAA, 0, 0, 0, 0, 0, 0, 0, 0xBB, 0, 0, 0, 0, 0, 0, 0, 24, 4, 0x80, 0x01, 0x11, 0x70}));
  EXPECT_EQ(parse_path_check_answer(said)->start, 70000u);
  EXPECT_EQ(parse_path_check_answer(std::span(said).first(19))->start, std::nullopt);  // cut: unsaid
}

TEST(LinkDatagrams, ReceivedCountAndCodeSwitch) {
  const auto count = received_count_datagram(123456);
  EXPECT_EQ(parse_received_count(count), 123456u);
  EXPECT_FALSE(parse_received_count(std::span(count).first(8)));  // 8 bytes: unroutable

  const auto sw = code_switch_datagram({42, LinkCode::Block});
  EXPECT_EQ(sw.size(), 10u);
  EXPECT_EQ(sw[9], 1);
  auto parsed = parse_code_switch(sw);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->switch_seq, 42u);
  EXPECT_EQ(parsed->code, LinkCode::Block);
  auto odd = sw;
  odd[9] = 7;  // any nonzero code byte names the block code
  EXPECT_EQ(parse_code_switch(odd)->code, LinkCode::Block);
}

// One receiver takes all the inputs in turn, so state left by earlier datagrams meets the later
// ones. The seeds are fixed, so a failing index comes up again on the next run, but only if the
// inputs before it are fed too.
TEST(LinkDatagrams, HostileDatagramsBreakNoReceiver) {
  quenlor::testing::LinkInputs inputs(2025);
  quenlor::testing::ReceiverUnderFire receiver;
  std::mt19937_64 draws(2025);
  for (int i = 0; i < 50000; ++i) {
    const auto input = inputs.next();
    ASSERT_TRUE(receiver.feed(input, draws())) << "input " << i;
  }
}

// Here each input is checked by itself, with no receiver carried along, so a failure depends on
// that one input alone.
TEST(LinkDatagrams, HostileInputsBreakNoParser) {
  quenlor::testing::LinkInputs inputs(2024);
  for (int i = 0; i < 200000; ++i) {
    const auto input = inputs.next();
    ASSERT_TRUE(quenlor::testing::check_link_parsers(input)) << "input " << i;
  }
}
