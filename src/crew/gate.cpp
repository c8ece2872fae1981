#include "crew/gate.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace kivo_assist::session {

namespace {

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

// A pointer fraction clamped to [0, 1], rounded to four decimals (halves
// away from zero), in shortest round-trip form with a fraction: 0.0, 1.0,
// 0.1235, 0.0001.
void append_fraction(std::string& out, double v) {
  if (!(v > 0)) v = 0;
  if (v > 1) v = 1;
  v = std::round(v * 10'000) / 10'000;
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  (void)ec;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  if (text.find('.') == std::string_view::npos) out += ".0";
}

bool is_input(const intents::Intent& intent) {
  return std::holds_alternative<intents::Move>(intent) || std::holds_alternative<intents::Press>(intent) ||
         std::holds_alternative<intents::Release>(intent) || std::holds_alternative<intents::Click>(intent) ||
         std::holds_alternative<intents::Wheel>(intent) || std::holds_alternative<intents::Key>(intent) ||
         std::holds_alternative<intents::Text>(intent) || std::holds_alternative<intents::Lock>(intent);
}

}  // namespace

namespace {
Session with_limits(std::uint64_t now, std::uint64_t hard_at, const Limits& limits, bool view_only, bool renewable,
                    bool idle_check) {
  Session s;
  s.hard_at = hard_at;
  s.last_input = now;
  s.expires_at = std::min(hard_at, now + limits.length_ms);
  s.length_ms = limits.length_ms;
  s.idle_ms = limits.idle_ms;
  s.view_only = view_only;
  s.renewable = renewable;
  s.idle_check = idle_check;
  return s;
}
}  // namespace

Session Session::unattended(std::uint64_t now, std::uint64_t since_issue_ms, bool view_only) {
  return with_limits(now, saturating_sub(now, since_issue_ms) + kUnattended.hard_ms, kUnattended, view_only,
                     /*renewable=*/true, /*idle_check=*/true);
}

Session Session::attended(std::uint64_t now, bool view_only) {
  return with_limits(now, now + kAttended.hard_ms, kAttended, view_only, /*renewable=*/false,
                     /*idle_check=*/!view_only);
}

LocalHand LocalHand::make() { return LocalHand(std::make_shared<std::atomic<std::uint64_t>>(0)); }

void LocalHand::touched(std::uint64_t now) const {
  const std::uint64_t stamp = std::max<std::uint64_t>(now, 1);
  std::uint64_t seen = stamp_->load(std::memory_order_acquire);
  while (seen < stamp && !stamp_->compare_exchange_weak(seen, stamp, std::memory_order_acq_rel,
                                                         std::memory_order_acquire)) {
  }
}

Gate::Gate(std::span<const std::uint8_t, 32> input_key, std::span<const std::uint8_t, 32> state_key,
           Session session, std::shared_ptr<const std::atomic<bool>> stop)
    : session_(session), stop_(std::move(stop)), opener_(input_key), sealer_(state_key) {}

Gate& Gate::with_local_hand(LocalHand hand) {
  local_hand_ = std::move(hand);
  return *this;
}

std::uint64_t Gate::until_state(std::uint64_t now) const {
  if (!next_state_) return 0;
  return saturating_sub(*next_state_, now);
}

void Gate::end(EndReason reason) {
  if (!session_.ended) session_.ended = reason;
}

std::optional<EndReason> Gate::latch(EndReason reason) {
  end(reason);
  return session_.ended;
}

std::optional<EndReason> Gate::limit_reached(std::uint64_t now) {
  if (now >= session_.hard_at) return latch(EndReason::HardStop);
  if (now >= session_.expires_at) return latch(EndReason::Expired);
  if (session_.idle_check && saturating_sub(now, session_.last_input) >= session_.idle_ms)
    return latch(EndReason::Idle);
  return std::nullopt;
}

std::optional<EndReason> Gate::tick(std::uint64_t now) {
  if (session_.ended) return session_.ended;
  // Stopping: the reason comes with the "end" the flag announces.
  if (stopping()) return std::nullopt;
  return limit_reached(now);
}

bool Gate::held_back_by_local_hand(std::uint64_t now) const {
  if (!local_hand_) return false;
  const std::uint64_t stamp = local_hand_->stamp();
  return stamp != 0 && saturating_sub(now, stamp) < kLocalHandMs;
}

std::optional<EndReason> Gate::on_wire(std::span<const std::uint8_t> wire, std::uint64_t now, Inject& injector) {
  if (session_.ended) return session_.ended;
  // Stopping: nothing more is opened, and the reason comes with the "end"
  // the flag announces, whatever limit has passed meanwhile.
  if (stopping()) return std::nullopt;
  if (auto reason = limit_reached(now)) return reason;

  auto opened = opener_.open(wire);
  if (!opened.ok()) return std::nullopt;
  ++opened_;
  auto payload = envelope::unpad(opened->block);
  if (!payload) return std::nullopt;
  intents::parse_intents_into(*payload, intents_);

  for (const auto& intent : intents_) {
    if (stopping() || session_.ended) return session_.ended;
    if (auto reason = limit_reached(now)) return reason;

    if (std::holds_alternative<intents::Renew>(intent)) {
      if (session_.renewable) session_.expires_at = std::min(session_.hard_at, now + session_.length_ms);
      continue;
    }
    if (std::holds_alternative<intents::End>(intent)) return latch(EndReason::ControllerEnd);
    if (!is_input(intent)) continue;  // noop, unparsable

    if (session_.view_only) continue;
    session_.last_input = now;
    // The person at the Mac has the mouse; a release still goes through so
    // that nothing the supporter holds stays down.
    if (!std::holds_alternative<intents::Release>(intent) && held_back_by_local_hand(now)) continue;
    (void)injector.inject(intent);
  }
  return std::nullopt;
}

std::string Gate::state_text(std::uint64_t now, std::optional<Permissions> permissions,
                             std::optional<std::pair<double, double>> pointer,
                             std::optional<bool> secure_input) const {
  std::string out;
  out.reserve(200);
  out += "[{\"hard_left_ms\":";
  append_u64(out, saturating_sub(session_.hard_at, now));
  out += ",\"left_ms\":";
  append_u64(out, saturating_sub(session_.expires_at, now));
  if (permissions) {
    out += ",\"permissions\":{\"input\":";
    append_bool(out, permissions->input);
    out += ",\"screen\":";
    append_bool(out, permissions->screen);
    out += '}';
  }
  if (pointer && std::isfinite(pointer->first) && std::isfinite(pointer->second)) {
    out += ",\"pointer\":{\"x\":";
    append_fraction(out, pointer->first);
    out += ",\"y\":";
    append_fraction(out, pointer->second);
    out += '}';
  }
  if (secure_input) {
    out += ",\"secure_input\":";
    append_bool(out, *secure_input);
  }
  out += ",\"seen\":";
  append_u64(out, opener_.last_counter());
  out += ",\"t\":\"state\",\"view_only\":";
  append_bool(out, session_.view_only);
  out += "}]";
  return out;
}

std::string Gate::ended_text(EndReason reason) {
  std::string out = "[{\"reason\":\"";
  out += word(reason);
  out += "\",\"t\":\"ended\"}]";
  return out;
}

namespace {
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace

Result<envelope::Wire> Gate::seal_state(std::uint64_t now, std::optional<Permissions> permissions,
                                        std::optional<std::pair<double, double>> pointer,
                                        std::optional<bool> secure_input) {
  const std::string text = state_text(now, permissions, pointer, secure_input);
  return sealer_.seal(bytes_of(text));
}

Result<envelope::Wire> Gate::seal_ended(EndReason reason) { return sealer_.seal(bytes_of(ended_text(reason))); }

}  // namespace kivo_assist::session
