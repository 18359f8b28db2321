// UTF-8 checks for bytes that come from outside (environment values, CPUID text).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quenlor {

// Length of the valid sequence that starts at bytes[i], or 0 when none does.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) noexcept;

bool utf8_valid(std::string_view bytes) noexcept;

// The text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quenlor
