// Shared<T>: a reference-counted value whose count sits immediately before
// the value itself, so that code holding only the value's address (a SwapCell
// word, a debt slot) can add or drop a reference without knowing the type.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace quenlor {

namespace shared_detail {

// Lies directly before every shared value. `destroy` runs the value's
// destructor and frees the block, so a reference can be dropped by address.
struct Header {
  std::atomic<std::int64_t> strong;
  void (*destroy)(Header*);
};

inline Header* header_of(const void* value) {
  return reinterpret_cast<Header*>(const_cast<char*>(static_cast<const char*>(value)) - sizeof(Header));
}
inline void retain(const void* value) { header_of(value)->strong.fetch_add(1, std::memory_order_relaxed); }
inline void release(const void* value) {
  Header* h = header_of(value);
  if (h->strong.fetch_sub(1, std::memory_order_acq_rel) == 1) h->destroy(h);
}

}  // namespace shared_detail

template <class T>
class Shared {
 public:
  Shared() noexcept = default;
  Shared(const Shared& other) noexcept : value_(other.value_) {
    if (value_) shared_detail::retain(value_);
  }
  Shared(Shared&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  Shared& operator=(Shared other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }
  ~Shared() {
    if (value_) shared_detail::release(value_);
  }

  template <class... A>
  static Shared make(A&&... args) {
    void* block = ::operator new(kOffset + sizeof(T), std::align_val_t(kAlign));
    char* at = static_cast<char*>(block) + kOffset;
    new (at - sizeof(shared_detail::Header)) shared_detail::Header{{1}, &destroy};
    try {
      return adopt(new (at) T(std::forward<A>(args)...));
    } catch (...) {
      ::operator delete(block, std::align_val_t(kAlign));
      throw;
    }
  }

  // Take over one reference the caller owns (the inverse of release()).
  static Shared adopt(T* value) noexcept {
    Shared s;
    s.value_ = value;
    return s;
  }
  // Give up this handle's reference and answer the address it held.
  T* release() noexcept { return std::exchange(value_, nullptr); }

  T* get() const noexcept { return value_; }
  T& operator*() const noexcept { return *value_; }
  T* operator->() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != nullptr; }
  std::int64_t use_count() const noexcept {
    return value_ ? shared_detail::header_of(value_)->strong.load(std::memory_order_relaxed) : 0;
  }

 private:
  static constexpr std::size_t kAlign = std::max(alignof(T), alignof(shared_detail::Header));
  // The value's offset in its block: past the header, at the value's alignment.
  static constexpr std::size_t kOffset =
      (sizeof(shared_detail::Header) + alignof(T) - 1) / alignof(T) * alignof(T);

  static void destroy(shared_detail::Header* h) {
    char* at = reinterpret_cast<char*>(h) + sizeof(shared_detail::Header);
    reinterpret_cast<T*>(at)->~T();
    ::operator delete(at - kOffset, std::align_val_t(kAlign));
  }

  T* value_ = nullptr;
};

template <class T, class... A>
Shared<T> make_shared_value(A&&... args) {
  return Shared<T>::make(std::forward<A>(args)...);
}

}  // namespace quenlor
