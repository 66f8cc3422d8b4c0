// The line builders, the snapshot budget and the poll recognizer.

#include "protocol/detect_protocol.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef VESK_HELPER_FLAVOUR
#error "VESK_HELPER_FLAVOUR must name the platform flavour"
#endif

namespace vesk::DetectProtocol {
namespace {

void appendInt(std::string& out, int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<size_t>(result.ptr - digits));
}

// Room for the line when its texts need no escapes, within the budget.
size_t expectedSize(const std::vector<MicProcess>& mic,
                    const std::optional<std::vector<AppWindowCount>>& appWindows) {
  size_t size = 64;
  for (const MicProcess& m : mic) size += 48 + m.bundleId.size() + (m.name ? m.name->size() : 0);
  if (appWindows)
    for (const AppWindowCount& w : *appWindows) size += 56 + w.bundleId.size();
  return std::min(size, kLineBudget);
}

void appendMicEntry(std::string& out, const MicProcess& m) {
  out.append(R"({"pid":)");
  appendInt(out, m.pid);
  out.append(R"(,"bundleId":)");
  appendString(out, m.bundleId);
  if (m.name) {
    out.append(R"(,"name":)");
    appendString(out, clipped(*m.name));
  }
  out.push_back('}');
}

void appendWindowEntry(std::string& out, const AppWindowCount& w) {
  out.append(R"({"pid":)");
  appendInt(out, w.pid);
  out.append(R"(,"bundleId":)");
  appendString(out, w.bundleId);
  out.append(R"(,"count":)");
  appendInt(out, w.count);
  out.push_back('}');
}

// Reads a JSON text for isPoll without building it: remembers only whether
// the top level is an object and what its last "type" member was. The parser
// keeps its nesting on the heap, so any depth is safe.
class PollReader {
 public:
  using json = nlohmann::json;

  bool poll() const { return topIsObject_ && typeIsPoll_; }

  bool null() { return value(false); }
  bool boolean(bool) { return value(false); }
  bool number_integer(json::number_integer_t) { return value(false); }
  bool number_unsigned(json::number_unsigned_t) { return value(false); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(false); }
  bool string(json::string_t& s) { return value(s == "poll"); }
  bool binary(json::binary_t&) { return value(false); }
  bool start_object(size_t) {
    if (depth_ == 0) topIsObject_ = true;
    value(false);
    ++depth_;
    return true;
  }
  bool key(json::string_t& k) {
    if (depth_ == 1) typeNext_ = k == "type";
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(size_t) {
    value(false);
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // A value begins at the current depth; a duplicate "type" overrides.
  bool value(bool isPollString) {
    if (depth_ == 1 && typeNext_) {
      typeIsPoll_ = isPollString;
      typeNext_ = false;
    }
    return true;
  }

  size_t depth_ = 0;
  bool topIsObject_ = false;
  bool typeNext_ = false;
  bool typeIsPoll_ = false;
};

}  // namespace

std::string_view helperFlavour() { return VESK_HELPER_FLAVOUR; }

std::string helloLine() { return helloLine(helperFlavour()); }

std::string helloLine(std::string_view helper) {
  std::string line(R"({"type":"hello","protocol":)");
  appendInt(line, kProtocol);
  line.append(R"(,"helper":)");
  appendString(line, helper);
  line.append(R"(,"helperVersion":)");
  appendString(line, kVersion);
  line.push_back('}');
  return line;
}

std::string snapshotLine(const std::vector<MicProcess>& mic,
                         const std::optional<std::vector<AppWindowCount>>& appWindows) {
  std::string line;
  line.reserve(expectedSize(mic, appWindows));
  line.append(R"({"type":"snapshot","mic":[)");
  // Each entry is appended in place and taken back when the line would then
  // not fit with its closing "]}".
  bool first = true;
  for (const MicProcess& m : mic) {
    const size_t mark = line.size();
    if (!first) line.push_back(',');
    appendMicEntry(line, m);
    if (line.size() + 2 > kLineBudget) {
      line.resize(mark);
      break;
    }
    first = false;
  }
  line.push_back(']');
  if (appWindows) {
    const size_t mark = line.size();
    line.append(R"(,"appWindows":[)");
    for (size_t i = 0; i < appWindows->size(); ++i) {
      if (i > 0) line.push_back(',');
      appendWindowEntry(line, (*appWindows)[i]);
    }
    line.push_back(']');
    if (line.size() + 1 > kLineBudget) line.resize(mark);
  }
  line.push_back('}');
  return line;
}

std::string errorLine(const std::optional<std::string>& code, std::string_view message) {
  std::string line(R"({"type":"error")");
  if (code) {
    line.append(R"(,"code":)");
    appendString(line, *code);
  }
  line.append(R"(,"message":)");
  appendString(line, message);
  line.push_back('}');
  return line;
}

bool isPoll(std::string_view line) {
  // The parser takes a NUL byte for the end of its input, so it would accept
  // an object followed by a NUL and anything at all. No JSON text holds a raw
  // NUL, inside strings or out.
  if (line.find('\0') != std::string_view::npos) return false;
  PollReader reader;
  const bool parsed = nlohmann::json::sax_parse(line.begin(), line.end(), &reader,
                                                nlohmann::json::input_format_t::json,
                                                /*strict=*/true, /*ignore_comments=*/false);
  return parsed && reader.poll();
}

bool isStateCode(std::string_view code) {
  return code == kMicUnknown || code == kMicWhole || code == kWindowsPartial ||
         code == kWindowsWhole;
}

std::string micUnknownMessage(int n) {
  return "mic cannot be read in full from this snapshot on (time " + std::to_string(n) + ")";
}

std::string micWholeMessage(int n) {
  return "mic is whole again from this snapshot on (time " + std::to_string(n) + ")";
}

std::string noBundleIdMessage(int32_t pid, const std::optional<std::string>& name) {
  std::string message("left out a mic process with no bundle id: pid ");
  appendInt(message, pid);
  if (name) {
    message.append(" (");
    message.append(*name);
    message.push_back(')');
  }
  return message;
}

}  // namespace vesk::DetectProtocol
