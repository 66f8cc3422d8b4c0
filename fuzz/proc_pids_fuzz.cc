// The pid parsers of /proc texts on any bytes: namespacePids (the NSpid line
// of /proc/PID/status) against its rule written out plainly, and statParent
// (/proc/PID/stat, whose command name a process sets to anything), and
// statStartTime from the same file. Every pid is within 1 to INT32_MAX (a
// parent may be 0), and no more pids come out than the text can hold.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "linux/identity/proc_identity.h"
#include "linux/wayland/process_table.h"

namespace {

using vesk::fuzz::check;

// The fields of the first line that starts "NSpid:", each all digits and
// a pid; empty otherwise.
std::vector<int32_t> model(std::string_view status) {
  size_t at = 0;
  for (;;) {
    if (status.substr(at).starts_with("NSpid:")) break;
    const size_t end = status.find('\n', at);
    if (end == std::string_view::npos) return {};
    at = end + 1;
  }
  std::string_view line = status.substr(at + 6);
  line = line.substr(0, line.find('\n'));
  std::vector<int32_t> pids;
  std::string field;
  for (size_t i = 0; i <= line.size(); ++i) {
    const bool sep = i == line.size() || line[i] == ' ' || line[i] == '\t';
    if (!sep) {
      field.push_back(line[i]);
      continue;
    }
    if (field.empty()) continue;
    if (field.size() > 10) return {};
    int64_t v = 0;
    for (char c : field) {
      if (c < '0' || c > '9') return {};
      v = v * 10 + (c - '0');
    }
    if (v < 1 || v > INT32_MAX) return {};
    pids.push_back(static_cast<int32_t>(v));
    field.clear();
  }
  return pids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::vector<int32_t> pids = vesk::linux_os::namespacePids(text);
  check(pids == model(text), "NSpid pids differ from the rule");
  check(pids.size() <= size / 2 + 1, "more pids than the text holds");
  for (int32_t pid : pids) check(pid >= 1, "a pid below 1");

  const std::optional<int32_t> parent = vesk::linux_os::statParent(text);
  if (parent) {
    check(*parent >= 0, "a negative parent");
    check(text.find(')') != std::string_view::npos, "a parent without a command name");
    // The field after the state, which follows the last ')'.
    std::string_view rest = text.substr(text.rfind(')') + 1);
    check(rest.size() >= 4, "a parent without a field", rest);
    const std::string_view field = rest.substr(3, rest.substr(3).find(' '));
    int64_t value = 0;
    for (char c : field) {
      check(c >= '0' && c <= '9' && value <= INT32_MAX, "a parent from a field of no number",
            field);
      value = value * 10 + (c - '0');
    }
    check(!field.empty() && value == *parent, "a parent that is not the field after the state",
          rest.substr(0, 40));
  }

  // The start time (field 22), by which a stalled .flatpak-info is
  // remembered: all digits after the last ')' and nineteen fields.
  if (const std::optional<uint64_t> start = vesk::linux_os::statStartTime(text)) {
    std::string_view rest = text.substr(text.rfind(')') + 1);
    for (int field = 3; field <= 22; ++field) {
      check(!rest.empty() && rest.front() == ' ', "a start time without its fields", rest);
      rest.remove_prefix(1);
      const std::string_view value =
          rest.substr(0, field == 22 ? rest.find_first_of(" \n") : rest.find(' '));
      if (field == 22) {
        uint64_t parsed = 0;
        for (char c : value) {
          check(c >= '0' && c <= '9', "a start time from a field of no number", value);
          parsed = parsed * 10 + static_cast<uint64_t>(c - '0');
        }
        check(!value.empty() && parsed == *start, "a start time that is not field 22", value);
      }
      rest.remove_prefix(value.size());
    }
  }
  return 0;
}
