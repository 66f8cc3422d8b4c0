// UTF-16 text from the platform's string objects to UTF-8. Stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesk::utf16 {

// `count` UTF-16 code units as UTF-8. A surrogate without its partner
// becomes U+FFFD; U+0000 is kept.
std::string toUtf8Lossy(const uint16_t* units, size_t count);

}  // namespace vesk::utf16
