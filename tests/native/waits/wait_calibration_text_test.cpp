// The number forms, windows and cache-file frame of the wait calibration.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>

#include "vrel/base/text_words.hpp"
#include "vrel/waits/wait_calibration_files.hpp"
#include "vrel/waits/wait_calibration_numbers.hpp"
#include "vrel/waits/wait_calibration_window.hpp"
#include "test_support.hpp"

using namespace quenlor;
namespace fs = std::filesystem;
using quenlor::testing::ScratchDir;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
// NaN never compares equal, even to itself, so the tests check it through its text or std::isnan
// and not through EXPECT_EQ on the value.
const double kNaN = std::numeric_limits<double>::quiet_NaN();


// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an error of its own.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The two forms part ways on whole numbers and at the extremes. number_text writes plain digits,
// however long, while number_debug adds ".0" to whole numbers and turns to an exponent from 1e16
// up and below 0.0001: 9999999999999998 gives "9999999999999998.0" but 1e16 gives "1e16", and
// 0.0001 stays as it is while 0.00001 gives "1e-5".
TEST(CalibrationNumbers, Renderings) {
  struct Case { double value; const char* text; const char* debug; };
  const Case cases[] = {
      {150, "150", "150.0"},
      {1.0, "1", "1.0"},
      {0.5, "0.5", "0.5"},
      {0.1, "0.1", "0.1"},
      {-2.25, "-2.25", "-2.25"},
      {0, "0", "0.0"},
      {0.015625, "0.015625", "0.015625"},
      {1e16, "10000000000000000", "1e16"},
      {1.5e16, "15000000000000000", "1.5e16"},
      {9999999999999998, "9999999999999998", "9999999999999998.0"},
      {1e20, "100000000000000000000", "1e20"},
      {1e23, "100000000000000000000000", "1e23"},
      {-0.0, "-0", "-0.0"},
      {123456.789, "123456.789", "123456.789"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-5"},
      {1.5e-7, "0.00000015", "1.5e-7"},
      {kInf, "inf", "inf"},
      {-kInf, "-inf", "-inf"},
      {kNaN, "NaN", "NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(number_text(c.value), c.text) << c.text;
    EXPECT_EQ(number_debug(c.value), c.debug) << c.text;
  }
  // Shortest round trip: the text reads back as the same double.
  for (double v : {0.1 + 0.2, 1.0 / 3, 2718.281828459045, 5e-324, 1.7976931348623157e308}) {
    // The values reach both ends of the range: 5e-324 is the smallest positive double and
    // 1.7976931348623157e308 the largest finite one. The sum 0.1 + 0.2 needs 17 digits,
    // 0.30000000000000004, so a form that rounds to fewer would read back as another double.
    EXPECT_EQ(*parse_float_word(number_text(v)), v);
  }
}

// The whole word must be a number, so trailing letters, a leading blank and hexadecimal are
// refused. A value too large or too small for a double is no error: "1e400" becomes infinity and
// "1e-400" becomes zero.
TEST(CalibrationNumbers, ParsingWords) {
  // An empty value marks a word that must be refused with exactly this error; for the other words
  // the error text is not looked at.
  struct Case { const char* word; std::optional<double> value; const char* error; };
  const Case cases[] = {
      {"1.5", 1.5, ""},        {"+7", 7, ""},          {"-0.25", -0.25, ""},
      {"1e3", 1000, ""},       {"2.5E-1", 0.25, ""},   {".5", 0.5, ""},
      {"5.", 5, ""},           {"inf", kInf, ""},      {"-Infinity", -kInf, ""},
      {"1e400", kInf, ""},     {"1e-400", 0, ""},      {"-1e400", -kInf, ""},
      {"", {}, "cannot parse float from empty string"},
      {"x", {}, "invalid float literal"},
      {"1.5x", {}, "invalid float literal"},
      {"+", {}, "invalid float literal"},
      {"+-1", {}, "invalid float literal"},
      {"1e", {}, "invalid float literal"},
      {"0x10", {}, "invalid float literal"},
      {"nan(1)", {}, "invalid float literal"},
      {" 1", {}, "invalid float literal"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_float_word(c.word);
    if (c.value) {
      ASSERT_TRUE(parsed) << c.word << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.value) << c.word;
    } else {
      ASSERT_FALSE(parsed) << c.word;
      EXPECT_EQ(parsed.error(), c.error) << c.word;
    }
  }
  // This stands outside the table because the table's EXPECT_EQ would fail on NaN even when the
  // parse is right.
  EXPECT_TRUE(std::isnan(*parse_float_word("NaN")));

  // The unsigned words of /proc/stat and sysfs.
  EXPECT_EQ(*parse_unsigned<std::uint32_t>("+42"), 42u);
  // 4294967295 is the largest 32-bit value. One more must be refused, not wrapped round to 0.
  EXPECT_EQ(*parse_unsigned<std::uint32_t>("4294967295"), 4294967295u);
  EXPECT_STREQ(parse_unsigned<std::uint32_t>("4294967296").error(), "number too large to fit in target type");
  EXPECT_STREQ(parse_unsigned<std::uint64_t>("").error(), "cannot parse integer from empty string");
  // A minus sign counts as a bad digit, so a negative word cannot turn into a huge unsigned
  // number.
  EXPECT_STREQ(parse_unsigned<std::uint64_t>("-1").error(), "invalid digit found in string");
  EXPECT_STREQ(parse_unsigned<std::uint64_t>("+").error(), "invalid digit found in string");
  // A run of blanks, tabs or newlines separates words once, and blanks at either end give no empty
  // words.
  EXPECT_EQ(split_words("  cpu  1\t2\n"), (std::vector<std::string_view>{"cpu", "1", "2"}));
  EXPECT_TRUE(split_words(" \t ").empty());

}

TEST(CalibrationNumbers, RangesAndSaturation) {
  // Both limits belong to the range, so 1 and 100000 themselves pass.
  EXPECT_TRUE(check_range("a spin hint", 1, 1, 100000));
  EXPECT_TRUE(check_range("a spin hint", 100000, 1, 100000));
  EXPECT_EQ(check_range("the spin wake", 0.5, 1, 3000000).error(), "the spin wake 0.5 lies outside 1 to 3000000");
  EXPECT_EQ(check_range("a busy reading", 9, 0, 8).error(), "a busy reading 9 lies outside 0 to 8");
  // NaN is refused even between infinite limits. Each comparison with it is false, so a check that
  // only looked for values below or above the limits would let it through.
  EXPECT_FALSE(check_range("x", kNaN, -kInf, kInf));

  // Converting a double that does not fit the integer type is undefined in C++, so these values
  // have to be caught before the cast: negatives and NaN give 0, and fractions are cut off, not
  // rounded.
  EXPECT_EQ(saturating_u64(-3), 0u);
  EXPECT_EQ(saturating_u64(kNaN), 0u);
  EXPECT_EQ(saturating_u64(4700.9), 4700u);
  // This is 2 to the 64th, one more than UINT64_MAX and the first double that no longer fits.
  EXPECT_EQ(saturating_u64(18446744073709551616.0), UINT64_MAX);
  EXPECT_EQ(saturating_u64(kInf), UINT64_MAX);
}

TEST(CalibrationWindow, TextDebugAndParse) {
  EXPECT_EQ((Window{150, 1.5}).text(), "150 1.5");
  EXPECT_EQ((Window{0.25, std::nullopt}).text(), "0.25 -");
  EXPECT_EQ((Window{150, 1.5}).debug(), "Window { statistic: 150.0, busy: Some(1.5) }");
  EXPECT_EQ((Window{2, std::nullopt}).debug(), "Window { statistic: 2.0, busy: None }");

  auto w = parse_window("150", "-");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->statistic, 150);
  EXPECT_FALSE(w->busy);
  w = parse_window("1e2", "2.5");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->statistic, 100);
  EXPECT_EQ(w->busy, 2.5);
  // The busy word is read first.
  EXPECT_EQ(parse_window("oops", "busy").error(), "\"busy\" is not a number: invalid float literal");
  // With "-" accepted as "no busy reading", the error now comes from the statistic.
  EXPECT_EQ(parse_window("oops", "-").error(), "\"oops\" is not a number: invalid float literal");
}

// The smallest statistic is kept, unless the largest lies further above it than the median. For
// 10, 12, 30 the spread is 20, more than 12, so the set is refused; for 10, 12, 21 it is 11, so 10
// is kept. A single 0 passes because a spread equal to the median is still allowed.
TEST(CalibrationWindow, Statistics) {
  struct Case { std::vector<double> stats; std::optional<double> kept; const char* error; };
  const Case cases[] = {
      {{10, 12, 30}, {}, "the windows spread 20 past their median 12: [10.0, 12.0, 30.0]"},
      {{10, 12, 21}, 10, ""},
      {{21, 12, 10}, 10, ""},
      {{7}, 7, ""},
      {{0}, 0, ""},
      // Even count: the lower of the two middle ones is the median.
      {{9, 1, 2.5, 3}, {}, "the windows spread 8 past their median 2.5: [1.0, 2.5, 3.0, 9.0]"},
  };
  for (const Case& c : cases) {
    std::vector<Window> windows;
    for (double s : c.stats) windows.push_back(Window{s, std::nullopt});
    auto kept = window_statistics(windows);
    if (c.kept) {
      ASSERT_TRUE(kept) << kept.error();
      EXPECT_EQ(kept->statistic, *c.kept);
    } else {
      ASSERT_FALSE(kept);
      EXPECT_EQ(kept.error(), c.error);
    }
  }
  // The kept window keeps its own busy reading; ties keep the first.
  auto kept = window_statistics(std::vector<Window>{{5, 1.0}, {4, 2.0}, {4, 3.0}});
  ASSERT_TRUE(kept);
  // Sorted, the statistics are 4, 4, 5: the spread 1 is within the median 4. The reading 2.0
  // belongs to the first 4, not to the first window given.
  EXPECT_EQ(kept->busy, 2.0);
  // A NaN fails before any sorting, listing every window as given.
  auto nan = window_statistics(std::vector<Window>{{3, 1.0}, {kNaN, std::nullopt}});
  // Sorting needs a consistent order, which NaN breaks, so it has to be found beforehand.
  EXPECT_EQ(nan.error(),
            "a window's statistic is not finite: [Window { statistic: 3.0, busy: Some(1.0) }, "
            "Window { statistic: NaN, busy: None }]");
}

// Six header lines (version, cpu, processors, hypervisor, class, record) must match what the
// reading host would write. Only the lines after them are returned, split into words.
TEST(CalibrationFiles, HeaderRoundTrip) {
  CalibrationHost host{calibration_cpu_text("GenuineIntel", 6, 143, 8), 8, "KVMKVMKVM"};
  std::string text = format_calibration_record(host, "all", "band under-25", {"spin 150 0.5", "park local 9000 -"});
  EXPECT_EQ(text,
            "quenlor-wait 3\ncpu GenuineIntel 6 143 8\nprocessors 8\nhypervisor KVMKVMKVM\nclass all\n"
            "record band under-25\nspin 150 0.5\npark local 9000 -\n");
  auto lines = read_calibration_record(text, host, "all", "band under-25");
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_EQ(*lines, (RecordLines{{"spin", "150", "0.5"}, {"park", "local", "9000", "-"}}));
  // An empty vendor is written as "-", so the line keeps its word count.
  EXPECT_EQ(calibration_cpu_text("", 0, 0, 0), "- 0 0 0");

  // Lines ending in "\r\n" read like "\n"; a last line without "\n" is kept.
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(read_calibration_record(crlf, host, "all", "band under-25"), lines);
  // The text already ends in a newline, so the addition is a line of its own, and its two blanks
  // separate just once.
  EXPECT_EQ(read_calibration_record(text + "extra  words", host, "all", "band under-25")->back(),
            (std::vector<std::string>{"extra", "words"}));

  CalibrationHost other = host;
  other.processors = 16;
  EXPECT_EQ(read_calibration_record(text, other, "all", "band under-25").error(),
            "the header reads \"processors 8\" where this host expects \"processors 16\"");
  EXPECT_EQ(read_calibration_record(text, host, "all", "intrinsic").error(),
            "the header reads \"record band under-25\" where this host expects \"record intrinsic\"");
  std::string five = "quenlor-wait 3\ncpu GenuineIntel 6 143 8\nprocessors 8\nhypervisor KVMKVMKVM\nclass all\n";
  // Five good lines without the record line are reported as a short file, not as a mismatch.
  EXPECT_EQ(read_calibration_record(five, host, "all", "intrinsic").error(), "the record ends inside its header");
}

TEST(CalibrationFiles, AtomicWrite) {
  ScratchDir dir;
  EXPECT_EQ(write_cache_file_atomically(std::nullopt, "wait-all-intrinsic.txt", "x").error(),
            "there is no cache directory");

  ASSERT_TRUE(write_cache_file_atomically(fs::path(dir.path()).string(), "wait-all-intrinsic.txt", "first\n"));
  ASSERT_TRUE(write_cache_file_atomically(fs::path(dir.path()).string(), "wait-all-intrinsic.txt", "second\n"));
  fs::path written = fs::path(dir.path()) / "wait-all-intrinsic.txt";
  EXPECT_EQ(slurp(written), "second\n");
  EXPECT_EQ(fs::status(written).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The one entry is the written file; a second would be a temporary that was never renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(dir.path())), fs::directory_iterator()), 1) << "a temporary was left";
  EXPECT_EQ(*read_cache_file(written.string()), "second\n");

  // A rename onto a directory fails; the temporary is removed.
  fs::create_directory(fs::path(dir.path()) / "wait-all-band-under-25.txt");
  auto failed = write_cache_file_atomically(fs::path(dir.path()).string(), "wait-all-band-under-25.txt", "x");
  ASSERT_FALSE(failed);
  // The temporary is named after its target plus a dot and a suffix; only the fixed part is
  // compared.
  EXPECT_TRUE(failed.error().starts_with("renaming " + (fs::path(dir.path()) / "wait-all-band-under-25.txt.").string()))
      << failed.error();
  EXPECT_TRUE(failed.error().ends_with("Is a directory (os error 21)")) << failed.error();
  // The two entries are the file written earlier and the directory that blocked the rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(dir.path())), fs::directory_iterator()), 2);

  EXPECT_EQ(read_cache_file((fs::path(dir.path()) / "missing").string()).error().kind(), IoErrorKind::NotFound);
  // A link in the cache directory is not followed.
  fs::create_symlink(written, fs::path(dir.path()) / "link.txt");
  // The link's target was read without trouble above, so the refusal is due to the link itself.
  EXPECT_FALSE(read_cache_file((fs::path(dir.path()) / "link.txt").string()));
  // A record is UTF-8 text: other bytes are a read failure, not words to quote.
  std::ofstream(fs::path(dir.path()) / "latin1.txt") << "quenlor-wait 3\ncpu Gen\xfcine 6 143 8\n";
  // The byte 0xfc never occurs in valid UTF-8, so one such letter is enough to make the whole read
  // fail.
  auto latin1 = read_cache_file((fs::path(dir.path()) / "latin1.txt").string());
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(latin1.error().text(), "stream did not contain valid UTF-8");
}

TEST(CalibrationFiles, PrivateFileReplacesLeftoverWithoutFollowingLinks) {
  ScratchDir dir;
  fs::path target = fs::path(dir.path()) / "target";
  std::ofstream(target) << "keep";
  fs::path planted = fs::path(dir.path()) / "wait-calibration-1.waker";
  fs::create_symlink(target, planted);
  auto fd = create_private_file(planted.string(), O_RDWR);
  ASSERT_TRUE(fd) << fd.error().text();
  // Writing shows where the descriptor leads: had the link been followed, these bytes would have
  // landed in the target and changed its "keep".
  ASSERT_EQ(::write(*fd, "new", 3), 3);
  ::close(*fd);
  // This has to hold for the permission check below to mean anything, because fs::status follows
  // links and would otherwise describe the target.
  EXPECT_FALSE(fs::is_symlink(planted));
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_EQ(fs::status(planted).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}
