// banner_place: the record of where the interface keeps the session banner,
// stored in the state folder (namespace kivo_assist::uiview, whose views
// place the banner by it).
//
// Thread rules: plain values.
#pragma once

#include <string>
#include <tuple>

#include "base/codec.hpp"

namespace kivo_assist::uiview {

// "banner.json": where the user last dragged the session banner; x and y in
// 0..1 of the room the banner can move in. Non-finite values are written as
// null, so such a file reads back as no saved place.
struct BannerPlace {
  std::string screen;
  double x = 0;
  double y = 0;
  static constexpr auto fields() {
    return std::tuple{codec::field("screen", &BannerPlace::screen), codec::field("x", &BannerPlace::x),
                      codec::field("y", &BannerPlace::y)};
  }
  bool operator==(const BannerPlace&) const = default;
};

}  // namespace kivo_assist::uiview
