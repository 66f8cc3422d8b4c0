// How test failure messages show a window record: "{pid 7, 800x600}", with
// "size unknown", "off the app layer" and "hidden" where they apply.
// GoogleTest finds PrintTo beside the record; PrintToString gives the text.
#pragma once

#include <ostream>

#include "model/records.h"

namespace vesk {

inline void PrintTo(const WindowRecord& w, std::ostream* os) {
  *os << "{pid " << w.pid << ", ";
  if (w.size)
    *os << w.size->width << "x" << w.size->height;
  else
    *os << "size unknown";
  if (!w.appLayer) *os << ", off the app layer";
  if (!w.visible) *os << ", hidden";
  *os << "}";
}

}  // namespace vesk
