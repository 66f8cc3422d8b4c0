// flatpakAppId on any bytes as a sandbox's /.flatpak-info: an id comes only
// from a well-formed key file with one [Application] group holding one
// "name", as a second reading written differently finds it, and it is
// valid UTF-8 with no NUL, no line break and no blank at either end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "linux/identity/proc_identity.h"
#include "model/text.h"

namespace {

using vesk::fuzz::check;

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view strip(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && blank(s[a])) ++a;
  while (b > a && (blank(s[b - 1]) || s[b - 1] == '\r')) --b;
  return s.substr(a, b - a);
}

// The lines, then each classified; none for a file that is not a key file.
std::optional<std::string> model(std::string_view file) {
  for (char c : file)
    if (c == '\0') return std::nullopt;
  if (!vesk::text::isValidUtf8(file)) return std::nullopt;
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i <= file.size(); ++i) {
    if (i == file.size() || file[i] == '\n') {
      lines.push_back(file.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string group;  // "" before the first header
  int applicationGroups = 0;
  std::vector<std::string_view> names;
  for (std::string_view raw : lines) {
    const std::string_view line = strip(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.size() < 3 || line[line.size() - 1] != ']') return std::nullopt;
      group = std::string(line);
      if (group == "[Application]") ++applicationGroups;
      continue;
    }
    const size_t eq = line.find('=');
    if (group.empty() || eq == std::string_view::npos || strip(line.substr(0, eq)).empty())
      return std::nullopt;
    if (group == "[Application]" && strip(line.substr(0, eq)) == "name")
      names.push_back(strip(line.substr(eq + 1)));
  }
  if (applicationGroups != 1 || names.size() != 1 || names[0].empty()) return std::nullopt;
  return std::string(names[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> id = vesk::linux_os::flatpakAppId(file);
  const std::optional<std::string> expected = model(file);
  check(id == expected, "the id differs from the second reading",
        id         ? *id
        : expected ? *expected
                   : std::string_view());
  if (!id) return 0;
  check(!id->empty() && id->size() <= size, "an id of an impossible size");
  check(vesk::text::isValidUtf8(*id), "an id that is not UTF-8", *id);
  for (char c : *id) check(c != '\0' && c != '\n', "an id holding a NUL or a line feed", *id);
  check(!blank(id->front()) && !blank(id->back()) && id->back() != '\r',
        "an id with a blank at an end", *id);
  check(file.find(*id) != std::string_view::npos, "an id that is not in the file", *id);
  return 0;
}
