// verifier_core_detail: small helpers shared by the files of the decision
// core; not for other modules.
//
// Thread rules: pure functions, but print_failure writes standard error.
#pragma once

#include <cstdint>
#include <string_view>

namespace kivo_assist::verifier_core::core_util {

// a + b, or the largest value when that would overflow.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b);
// now - since, or 0 when `since` lies in the future.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t since);
// "[assist] {text}" and a newline on standard error.
void print_failure(std::string_view text);
// Adds one unless the counter is at its largest value.
void count_up(std::uint32_t& counter);

}  // namespace kivo_assist::verifier_core::core_util
