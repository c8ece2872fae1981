// Fuzz target: any payload through the controller's input grammar. The
// one-pass reader must agree with the house's JSON tree, every intent must
// stay within its ranges, and planning it must not fail.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "crew/intents.hpp"
#include "crew/mouse.hpp"

using namespace kivo_assist;

namespace {
bool in_unit(double v) { return std::isfinite(v) && v >= 0 && v <= 1 && !std::signbit(v); }

template <class P>
void check_pointer(const P& p) {
  if (!in_unit(p.x) || !in_unit(p.y)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto list = intents::parse_intents(text);
  if (list != intents::testing::parse_intents_via_tree(text)) std::abort();
  mouse::MousePlan plan(1440, 900);
  std::uint64_t now = 0;
  for (const auto& intent : list) {
    if (const auto* m = std::get_if<intents::Move>(&intent)) check_pointer(*m);
    if (const auto* p = std::get_if<intents::Press>(&intent)) check_pointer(*p);
    if (const auto* r = std::get_if<intents::Release>(&intent)) check_pointer(*r);
    if (const auto* c = std::get_if<intents::Click>(&intent)) check_pointer(*c);
    if (const auto* w = std::get_if<intents::Wheel>(&intent))
      if (std::abs(w->dx) > 10'000 || std::abs(w->dy) > 10'000) std::abort();
    for (const auto& e : plan.plan(intent, now += 100))
      if (e.x < 0 || e.x > 1440 || e.y < 0 || e.y > 900) std::abort();
  }
  if (plan.release_all().size() > 3) std::abort();
  return 0;
}
