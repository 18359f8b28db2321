/*
 * Stores calibration records as small text files and reads them back. A record is a header naming
 * the format version, the host, the class and the record, followed by body lines that are split
 * into words for the caller to parse. Reading rebuilds the header for the current host and refuses
 * a text whose header differs. Writing goes through a private temporary file renamed over the
 * final name, so a reader finds either the old record or the new one.
 */
#include "vrel/waits/wait_calibration_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "vrel/base/text_words.hpp"
#include "vrel/base/utf8.hpp"
#include "vrel/files/owned_removal.hpp"

namespace quenlor {

namespace {

// Calibration files hold a few hundred bytes; anything far larger is not one.
constexpr std::size_t kLargestCacheFile = 64 * 1024;

// Keeps the temporary names of concurrent writes in one process apart. Only uniqueness matters, so
// the increment can be relaxed.
std::atomic<std::uint64_t> g_write_counter{0};

std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> words;
  for (std::string_view word : split_words(line)) words.emplace_back(word);
  return words;
}

// The views point into `text`, which has to outlive them. A final newline adds no empty line:
// "a\nb\n" gives two lines, as does "a\nb".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Used for both writing and checking, so a change to a line here makes the files already stored
// unreadable; that is what the version number announces.
std::string header_of(const CalibrationHost& host, std::string_view class_name, std::string_view record_name) {
  std::string out = "quenlor-wait " + std::to_string(kCalibrationFormatVersion) + "\n";
  out += "cpu " + host.cpu + "\n";
  out += "processors " + std::to_string(host.processors) + "\n";
  out += "hypervisor " + host.hypervisor + "\n";
  out += "class " + std::string(class_name) + "\n";
  out += "record " + std::string(record_name) + "\n";
  return out;
}

std::expected<void, IoFailure> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // A write may take only part of the text: if 100 of 300 bytes go out, the next turn starts at
    // the remaining 200.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoFailure::last_os_error());
    }
    // Treated as a failure because retrying a write that makes no progress could loop forever.
    if (n == 0) return std::unexpected(IoFailure::fixed(IoErrorKind::WriteZero, "failed to write whole buffer"));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // "/a" and "/a/" both give "/a/name"; an empty directory gives the bare name, relative to the
  // working directory.
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string calibration_cpu_text(std::string_view vendor, std::uint32_t family, std::uint32_t model,
                                 std::uint32_t stepping) {
  // The "-" keeps the vendor's place filled, as in "- 6 85 4".
  return std::string(vendor.empty() ? "-" : vendor) + " " + std::to_string(family) + " " + std::to_string(model) +
         " " + std::to_string(stepping);
}

std::string format_calibration_record(const CalibrationHost& host, std::string_view class_name,
                                      std::string_view record_name, const std::vector<std::string>& body) {
  std::string out = header_of(host, class_name, record_name);
  for (const std::string& line : body) {
    out += line;
    out += '\n';
  }
  return out;
}

std::expected<RecordLines, std::string> read_calibration_record(std::string_view text, const CalibrationHost& host,
                                                                std::string_view class_name,
                                                                std::string_view record_name) {
  // Kept in a named string because `expected` holds views into it.
  std::string expected_header = header_of(host, class_name, record_name);
  std::vector<std::string_view> expected = lines_of(expected_header);
  std::vector<std::string_view> lines = lines_of(text);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i >= lines.size()) return std::unexpected("the record ends inside its header");
    // The match is exact: a record made with 8 processors is refused on a host that now has 16.
    if (lines[i] != expected[i]) {
      return std::unexpected("the header reads " + debug_quote(lines[i]) + " where this host expects " +
                             debug_quote(expected[i]));
    }
  }
  RecordLines body;
  for (std::size_t i = expected.size(); i < lines.size(); ++i) body.push_back(words_of(lines[i]));
  return body;
}

std::expected<std::string, IoFailure> read_cache_file(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(IoFailure::last_os_error());
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close(), which may overwrite errno.
      IoFailure failure = IoFailure::last_os_error();
      ::close(fd);
      return std::unexpected(failure);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so at most one buffer beyond the limit is held in memory; a file
    // of exactly 64 KiB still passes.
    if (text.size() > kLargestCacheFile) {
      ::close(fd);
      return std::unexpected(IoFailure::fixed(IoErrorKind::FileTooLarge, "the file is too large for a record"));
    }
  }
  ::close(fd);
  // Records are UTF-8 text; anything else is not one, and its bytes must not
  // reach the notes that quote it.
  if (!utf8_valid(text)) {
    return std::unexpected(IoFailure::fixed(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return text;
}

// O_CREAT with O_EXCL means a returned descriptor belongs to a file this call created, open to its
// owner alone. The caller has to close it.
std::expected<int, IoFailure> create_private_file(const std::string& path, int access_mode) {
  const int flags = access_mode | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, 0600);
  // A leftover of ours (an earlier process with this pid), a file or a link (removed,
  // never followed), goes; another user's stays.
  if (fd < 0 && errno == EEXIST && (remove_if_ours(path) || remove_if_ours(path, S_IFLNK))) {
    // One retry only: if the name is taken again in between, the call fails.
    fd = ::open(path.c_str(), flags, 0600);
  }
  if (fd < 0) return std::unexpected(IoFailure::last_os_error());
  return fd;
}

std::expected<void, std::string> write_cache_file_atomically(const std::optional<std::string>& dir,
                                                            std::string_view name, std::string_view text) {
  if (!dir) return std::unexpected("there is no cache directory");
  std::string final_path = join_path(*dir, name);
  // The temporary file sits beside the final one because rename() cannot cross file systems.
  // Process 1234's first write of "x" uses "x.1234.0.tmp".
  std::string temp_path = final_path + "." + std::to_string(getpid()) + "." +
                          std::to_string(g_write_counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp";

  std::string failure;
  auto fd = create_private_file(temp_path, O_WRONLY);
  if (!fd) {
    failure = "writing " + temp_path + ": " + fd.error().text();
  } else {
    auto written = write_all(*fd, text);
    // Closed whether or not the write succeeded; its result counts as well, since close() can
    // report a delayed write error.
    int close_rc = ::close(*fd);
    if (!written) {
      failure = "writing " + temp_path + ": " + written.error().text();
    } else if (close_rc != 0) {
      failure = "writing " + temp_path + ": " + IoFailure::last_os_error().text();
    } else if (std::rename(temp_path.c_str(), final_path.c_str()) == 0) {
      return {};
    } else {
      failure = "renaming " + temp_path + " to " + final_path + ": " + IoFailure::last_os_error().text();
    }
  }
  // Reached only on failure. NotFound is expected when the file was never created; any other error
  // is added to the message, as the file may remain.
  if (auto removed = remove_if_ours(temp_path); !removed && removed.error().kind() != IoErrorKind::NotFound) {
    failure += "; " + temp_path + " was left: " + removed.error().text();
  }
  return std::unexpected(failure);
}

}  // namespace quenlor
