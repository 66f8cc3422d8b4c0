// appendString and clip on arbitrary bytes. The encoded text is printable
// ASCII, as long as the escaping rules say, and reads back as the input
// (with U+FFFD for bytes that are not UTF-8); clip keeps whole grapheme
// clusters, at most 256 of them, and leaves shorter names alone. A snapshot
// entry built from the same bytes reads back the same way.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "model/text.h"
#include "protocol/detect_protocol.h"

namespace {

using nlohmann::json;
using vesk::fuzz::check;
namespace text = vesk::text;
namespace DetectProtocol = vesk::DetectProtocol;

void checkEncoding(std::string_view input, const std::string& decoded) {
  std::string out = "x";  // appends: what was there stays
  DetectProtocol::appendString(out, input);
  check(out[0] == 'x', "appendString changed what the output held", out);
  const std::string_view literal = std::string_view(out).substr(1);
  check(vesk::fuzz::isPrintableAscii(literal), "encoded text is not printable ASCII", literal);
  check(literal.size() == vesk::fuzz::escapedSize(decoded), "encoded text has the wrong length",
        literal);
  const json j = json::parse(literal.begin(), literal.end(), nullptr, false);
  check(j.is_string(), "encoded text is not one JSON string", literal);
  check(j.get_ref<const std::string&>() == decoded, "encoded text does not read back", literal);
}

void checkClip(std::string_view input, const std::string& decoded) {
  const std::string clipped = DetectProtocol::clip(input);
  const std::string_view kept = input.substr(0, clipped.size());
  check(clipped.size() <= input.size() && kept == clipped, "clip is not a prefix of the name");
  const size_t total = text::graphemeCount(input);
  const size_t count = text::graphemeCount(clipped);
  check(count == std::min<size_t>(total, DetectProtocol::kNameClip),
        "clip kept the wrong number of characters");
  if (total <= DetectProtocol::kNameClip)
    check(clipped.size() == input.size(), "clip cut a short name");
  // The cut falls between two characters: what was left out counts the rest.
  check(count + text::graphemeCount(input.substr(clipped.size())) == total,
        "clip cut a character in two");
  const std::string decodedClip = text::decodeLossy(clipped);
  check(decoded.compare(0, decodedClip.size(), decodedClip) == 0,
        "the clipped name does not read as the start of the name");
  check(DetectProtocol::clip(clipped) == clipped, "clip of a clipped name changed it");
}

void checkEntry(std::string_view input, const std::string& decoded) {
  const std::vector<vesk::MicProcess> mic = {{7, std::string(input), std::string(input)}};
  const std::string line = DetectProtocol::snapshotLine(mic, std::nullopt);
  check(vesk::fuzz::isPrintableAscii(line), "snapshot line is not printable ASCII", line);
  check(line.size() <= DetectProtocol::kLineBudget, "snapshot line over budget");
  const json j = json::parse(line, nullptr, false);
  check(j.is_object() && j.contains("mic") && j["mic"].is_array(), "snapshot line is no object",
        line);
  const json& entries = j["mic"];
  const std::string decodedClip = text::decodeLossy(DetectProtocol::clip(input));
  if (entries.empty()) {
    // Only an entry too large for the line may be left out.
    // {"pid":7,"bundleId":...,"name":...}
    const size_t entry =
        8 + 12 + vesk::fuzz::escapedSize(decoded) + 8 + vesk::fuzz::escapedSize(decodedClip) + 1;
    check(std::string_view(R"({"type":"snapshot","mic":[)").size() + entry + 2 >
              DetectProtocol::kLineBudget,
          "an entry that fits was left out", line);
    return;
  }
  check(entries.size() == 1 && entries[0].is_object(), "snapshot has other entries", line);
  const json& e = entries[0];
  check(e.value("pid", -1) == 7, "pid does not read back", line);
  check(e.contains("bundleId") && e["bundleId"].is_string() &&
            e["bundleId"].get_ref<const std::string&>() == decoded,
        "bundle id does not read back", line);
  check(e.contains("name") && e["name"].is_string() &&
            e["name"].get_ref<const std::string&>() == decodedClip,
        "name does not read back clipped", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string decoded = text::decodeLossy(input);
  check(text::isValidUtf8(decoded), "decodeLossy gave invalid UTF-8");
  if (text::isValidUtf8(input)) check(decoded == input, "decodeLossy changed valid text");
  checkEncoding(input, decoded);
  checkClip(input, decoded);
  checkEntry(input, decoded);
  return 0;
}
