// What a call found where it refused a file, in words. A structure's error says only
// LayoutMismatch (the fold keeps no text), so the file layer tells here what stood at
// the path: a FIFO or a socket, other content, a file of the kind made with another
// geometry, a truncated one. It tells the calling thread's innermost guard, as
// created_files.hpp hears of the files a call made:
//
//   RefusalNotes found;                  // this thread's attaches now report here
//   auto made = SharedHyperLogLog::open(path, 14);
//   if (!made) show(found.text());       // "/d/h holds a file of this kind made with
//                                        //  precision 10 ...; this call asks for 14 ..."
//
// Every attach or create that begins forgets what an earlier one told, so the words
// are those of the call's last attach, and only when that attach was refused. Without
// a guard nothing is kept and no words are made.
//
// An attach that fails with an operating-system error (a directory where the file
// goes) tells only the file it was about: its kind says the rest, and the caller
// names the file when it is not the one at the path it was given (a file kept
// beside it, a second path).
//
// A geometry no file can hold is refused before any file is touched, by the very
// error a file of another geometry gets (LayoutMismatch and the like); so the check
// that refuses it tells the guard which of the call's own arguments broke which rule
// (size_range.hpp), and the failure is not taken for the file's fault.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vrel/base/function_ref.hpp"

namespace quenlor {

// Arguments a call refused by their values alone: the rule they break, in words
// ("capacity must be 1 to 4294967294 slots"), and the values given, as the
// constructor names them ("capacity=0").
struct SizeRefusal {
  std::string rule;
  std::string given;
};

class RefusalNotes {
 public:
  RefusalNotes() noexcept;
  RefusalNotes(const RefusalNotes&) = delete;
  RefusalNotes& operator=(const RefusalNotes&) = delete;
  ~RefusalNotes();

  // Empty when the last attach was not refused.
  const std::string& text() const noexcept { return text_; }
  // The file the words, or the operating-system failure, are about (the path, or a
  // file beside it); empty when the last attach told nothing.
  const std::string& file() const noexcept { return file_; }
  // The arguments the call refused before any attach, if it refused some.
  const std::optional<SizeRefusal>& sizes() const noexcept { return sizes_; }

 private:
  friend void note_refusal(std::string_view file, FunctionRef<std::string()> words) noexcept;
  friend void forget_refusal() noexcept;
  friend void note_failed_file(std::string_view file) noexcept;
  friend void note_size_refusal(FunctionRef<SizeRefusal()> refusal) noexcept;
  RefusalNotes* outer_;
  std::string file_;
  std::string text_;
  std::optional<SizeRefusal> sizes_;
};

// Tells the innermost guard, if there is one, why the file `file` was refused;
// `words` runs only then.
void note_refusal(std::string_view file, FunctionRef<std::string()> words) noexcept;
// An operating-system failure of the attach under way was about the file `file`.
void note_failed_file(std::string_view file) noexcept;
// An attach begins: what an earlier one told no longer applies.
void forget_refusal() noexcept;
// Tells the innermost guard, if there is one, which arguments the call refused;
// `refusal` runs only then. Made through size_range.hpp.
void note_size_refusal(FunctionRef<SizeRefusal()> refusal) noexcept;

}  // namespace quenlor
