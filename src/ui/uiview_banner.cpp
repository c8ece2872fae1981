// The session banner's view, the shortening of a long name so the pill
// fits the narrowest screen, and the pill's place arithmetic.
#include <algorithm>
#include <cmath>

#include "ui/uiview.hpp"
#include "ui/uiview_text.hpp"

namespace kivo_assist::uiview {
namespace {

constexpr double kTextPad = 42;  // grip, gaps and the pill's round ends
constexpr double kEndPad = 24;   // the end button's sides

// A measured width as the pill lays it out: below 0 (or not a number) 0,
// then whole points.
double whole(double width) { return width > 0 ? std::trunc(width) : 0; }

// A fraction of the free room: clamped to 0..1, 0.5 when not finite.
double fraction(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.5; }

// v limited to lo .. hi (lo wins when the range is empty).
double limit(double v, double lo, double hi) { return std::max(std::min(v, hi), lo); }

}  // namespace

std::optional<BannerView> banner_in(const ipc::Snapshot& s, bool hebrew) {
  if (!s.session) return std::nullopt;
  const ipc::SessionView& session = *s.session;
  BannerView b;
  b.name = session.account;
  b.hebrew = hebrew;
  if (session.kind == ipc::SessionKind::Attended) {
    const Words& t = words(hebrew);
    const std::string name = wrapped(session.account);
    const std::string who = fill(t[session.view_only ? w::CanSee : w::CanControl], {{"name", name}});
    const std::string extra =
        session.minutes_left
            ? positional(lit::kCommaExtra.in(hebrew), {minutes_left_words(*session.minutes_left, hebrew)})
            : std::string();
    b.text = (hebrew ? "\u200F" : "") + who + extra;
    b.end_label = std::string(t[w::EndSession]);
    b.fixed = true;
  } else {
    const std::string_view verb = (session.view_only ? lit::kViewing : lit::kControlling).in(hebrew);
    b.text = positional(lit::kOwnBanner.in(hebrew), {session.account, verb});
    b.end_label = std::string(lit::kEndSessionBanner.in(hebrew));
    b.fixed = false;
  }
  return b;
}

BannerView banner_fitting(const BannerView& banner, double available, const Measure& measure) {
  const double end_width = whole(measure(banner.end_label, true)) + kEndPad;
  const auto fits = [&](const std::string& text) {
    return end_width + whole(measure(text, false)) + kTextPad <= available;
  };
  if (fits(banner.text) || banner.name.empty()) return banner;
  // The name where it was inserted: isolated when it is, which a name that
  // also occurs in the words around it (a one-letter name) would otherwise
  // miss.
  std::size_t at = banner.text.find(wrapped(banner.name));
  at = at == std::string::npos ? banner.text.find(banner.name) : at + std::string_view("\u2068").size();
  if (at == std::string::npos) return banner;

  const std::vector<text::Char> chars = text::chars_of(banner.name);
  // The text with the name cut to its first ceil(k/2) and last floor(k/2)
  // characters around an ellipsis.
  const auto candidate = [&](std::size_t k) {
    const std::size_t head = (k + 1) / 2;
    const std::size_t tail = k / 2;
    std::string out(banner.text, 0, at);
    for (std::size_t i = 0; i < head; ++i) out += chars[i].bytes;
    out += "\u2026";
    for (std::size_t i = chars.size() - tail; i < chars.size(); ++i) out += chars[i].bytes;
    out.append(banner.text, at + banner.name.size());
    return out;
  };
  std::size_t lo = 0;
  std::size_t hi = chars.size();
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (fits(candidate(mid))) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  BannerView shortened = banner;
  shortened.text = candidate(lo);
  return shortened;
}

BannerPlace banner_place(std::string_view screen, Rect visible, Rect window) {
  BannerPlace place;
  place.screen = std::string(screen);
  const double free_w = visible.w - window.w;
  const double free_h = visible.h - window.h;
  if (free_w > 0) {
    const double fx = limit(window.x, visible.x, visible.x + visible.w - window.w);
    place.x = fraction((fx - visible.x) / free_w);
  } else {
    place.x = 0.5;
  }
  if (free_h > 0) {
    const double top = visible.y + visible.h - window.h;
    place.y = fraction((top - limit(window.y, visible.y, top)) / free_h);
  } else {
    place.y = 0;
  }
  return place;
}

Point banner_origin(const std::optional<BannerPlace>& place, Rect visible, double w, double h) {
  const double free_w = std::max(visible.w - w, 0.0);
  const double free_h = std::max(visible.h - h, 0.0);
  const double top = visible.y + visible.h - h;
  double fx = 0.5;
  double y = top - std::min(free_h, 10.0);
  if (place) {
    fx = fraction(place->x);
    y = top - free_h * fraction(place->y);
  }
  return {limit(visible.x + free_w * fx, visible.x, visible.x + visible.w - w), std::min(std::max(y, visible.y), top)};
}

}  // namespace kivo_assist::uiview
