// isPoll on arbitrary bytes, against a plain reading of the rule: the whole
// line parses as one JSON value, that value is an object, and its "type"
// member (the last one, when repeated) is the string "poll".

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "protocol/detect_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const bool got = vesk::DetectProtocol::isPoll(line);

  bool want = false;
  // No JSON text holds a raw NUL, and the parser would take one for the end.
  if (line.find('\0') == std::string_view::npos) {
    const nlohmann::json j = nlohmann::json::parse(line.begin(), line.end(), nullptr,
                                                   /*allow_exceptions=*/false);
    if (j.is_object()) {
      const auto type = j.find("type");
      want = type != j.end() && type->is_string() && type->get_ref<const std::string&>() == "poll";
    }
  }
  vesk::fuzz::check(
      got == want,
      got ? "isPoll accepted a line that is no poll request" : "isPoll refused a poll request",
      line);
  return 0;
}
