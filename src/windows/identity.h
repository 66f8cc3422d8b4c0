// Who a process is, as the helper names apps on Windows, and which app a
// person sees behind a recording helper process.
//
// The identity (what stands in for a bundle id) is the package family name
// of a packaged app ("MSTeams_8wekyb3d8bbwe"), else the file name of its
// executable as Windows gives it ("Zoom.exe"), never the full path (which
// holds the user's name). A process that cannot be opened or read has none.
//
// The join: a recorder that is a helper process of another app is joined
// to the app a person sees by walking up its parents. A process is its
// parent's helper when both run the same executable (a browser's audio
// service), both belong to the same package, or it is an embedded-browser
// host (msedgewebview2.exe) working for whoever started it. Each step up is
// believed only when the parent was created no later than the child: a pid
// whose process ended is given to new processes, and a parent younger than
// its child is such a stranger. The walk stops at the first process that is
// not a helper, at a parent that is gone, unreadable or younger, and after
// kMaxSteps steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/win_system.h"

namespace vesk::windows {

struct Identity {
  std::string id;    // package family name, else executable file name
  std::string name;  // executable file name
};

// The last component of a Windows path (after the last '\\' or '/'), as UTF-8.
std::string fileName(const std::u16string& path);

// Windows' way with file names: equal when equal after folding A-Z to a-z.
bool sameFileName(std::string_view a, std::string_view b);

class ProcessIdentities {
 public:
  static constexpr int kMaxSteps = 8;

  explicit ProcessIdentities(WinSystem& system) : system_(system) {}

  // The identity of `pid`'s own process, if it can be read.
  std::optional<Identity> of(uint32_t pid);

  struct App {
    uint32_t pid = 0;
    Identity identity;
  };
  // The app a person sees behind recorder `pid`, using the parents recorded
  // in `table`; the recorder itself when it is no helper. None when the
  // recorder itself cannot be read.
  std::optional<App> appOf(uint32_t pid, const std::vector<ProcessEntry>& table);

 private:
  struct Read {
    ProcessFacts facts;
    Identity identity;
  };
  std::optional<Read> read(uint32_t pid);

  WinSystem& system_;
};

}  // namespace vesk::windows
