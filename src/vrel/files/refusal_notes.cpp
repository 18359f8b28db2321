#include "vrel/files/refusal_notes.hpp"

#include <utility>

namespace quenlor {

namespace {
thread_local RefusalNotes* t_innermost = nullptr;
}  // namespace

RefusalNotes::RefusalNotes() noexcept : outer_(std::exchange(t_innermost, this)) {}

RefusalNotes::~RefusalNotes() { t_innermost = outer_; }

void note_refusal(std::string_view file, FunctionRef<std::string()> words) noexcept {
  RefusalNotes* guard = t_innermost;
  if (guard == nullptr) return;
  try {
    guard->file_ = file;
    guard->text_ = words();
  } catch (...) {
    guard->text_.clear();  // out of memory: the failure goes without its words
  }
}

void note_failed_file(std::string_view file) noexcept {
  RefusalNotes* guard = t_innermost;
  if (guard == nullptr) return;
  guard->text_.clear();
  try {
    guard->file_ = file;
  } catch (...) {
    guard->file_.clear();  // out of memory: the failure goes without the file's name
  }
}

void forget_refusal() noexcept {
  if (RefusalNotes* guard = t_innermost) {
    guard->file_.clear();
    guard->text_.clear();
    guard->sizes_.reset();
  }
}

void note_size_refusal(FunctionRef<SizeRefusal()> refusal) noexcept {
  RefusalNotes* guard = t_innermost;
  if (guard == nullptr) return;
  try {
    guard->sizes_ = refusal();
  } catch (...) {
    guard->sizes_.reset();  // out of memory: the failure goes without its words
  }
}

}  // namespace quenlor
