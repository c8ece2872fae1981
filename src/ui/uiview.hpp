// uiview: the interface's view model (built with the interface); the banner
// place it saves in the state folder is declared in state/banner_place.hpp.
//
// Thread rules: plain values.
#pragma once

#include "state/banner_place.hpp"

namespace kivo_assist::uiview {

}  // namespace kivo_assist::uiview
