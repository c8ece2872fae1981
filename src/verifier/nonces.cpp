/*
 * Keeps three containers: a queue of own-ring issue times for the rolling budget, a map of live
 * nonces with their issue time and pool, and a map of spent nonces with their last burning time.
 * Issuing writes to the live map, burning moves a nonce from live to spent and sweeps old spent
 * entries, and lookups only read.
 */
#include "verifier/nonces.hpp"

namespace kivo_assist::nonces {

namespace {

// Saturating, so a time later than now counts as age 0 instead of wrapping to a huge age.
std::uint64_t age(std::uint64_t then, std::uint64_t now) { return now > then ? now - then : 0; }

void put_live(std::map<std::string, LiveEntry, std::less<>>& live, std::string_view nonce, LiveEntry entry) {
  auto it = live.find(nonce);
  if (it == live.end()) {
    live.emplace(std::string(nonce), entry);
  } else {
    it->second = entry;
  }
}

}  // namespace

bool NonceBook::issue(std::string_view nonce, std::uint64_t now) {
  while (!issued_.empty() && age(issued_.front(), now) >= budget_window_ms) issued_.pop_front();
  if (issued_.size() >= ring_budget) return false;
  issued_.push_back(now);
  put_live(live_, nonce, LiveEntry{now, Pool::Ring});
  return true;
}

void NonceBook::issue_attended(std::string_view nonce, std::uint64_t now) {
  put_live(live_, nonce, LiveEntry{now, Pool::Attended});
}

bool NonceBook::is_fresh(std::string_view nonce, std::uint64_t now) const {
  auto it = live_.find(nonce);
  // Inclusive: a nonce exactly 60,000 ms old is still fresh, one at 60,001 ms is not.
  return it != live_.end() && age(it->second.issued_at, now) <= fresh_ms;
}

bool NonceBook::is_spent(std::string_view nonce) const { return spent_.find(nonce) != spent_.end(); }

std::optional<LiveEntry> NonceBook::live_entry(std::string_view nonce) const {
  auto it = live_.find(nonce);
  if (it == live_.end()) return std::nullopt;
  return it->second;
}

void NonceBook::burn(std::string_view nonce, std::uint64_t now) {
  if (auto it = live_.find(nonce); it != live_.end()) live_.erase(it);
  if (auto it = spent_.find(nonce); it != spent_.end()) {
    it->second = now;
  } else {
    spent_.emplace(std::string(nonce), now);
  }
  std::erase_if(spent_, [now](const auto& entry) { return age(entry.second, now) >= spent_kept_ms; });
}

}  // namespace kivo_assist::nonces
