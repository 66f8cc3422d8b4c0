// Audio client properties of any bytes (application.process.id, .binary,
// application.name, pipewire.sec.pid, client.api and the bridge's Flatpak
// tag: a client sets them all), taken apart by propertyText and then turned
// into microphone users by audioProcesses and micReading against a small
// /proc of this target's own: plain processes, Flatpak sandboxes in pid
// namespaces of their own, unreadable executables, names that are not
// UTF-8 and /.flatpak-info files that are not well-formed.
//
// Every pid that comes out is one of that /proc's and not the helper's own,
// once each, in order; every identity and name is valid UTF-8, and an
// identity is never empty.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "linux/audio/audio_listing.h"
#include "linux/audio/pulse_mic_source.h"
#include "model/text.h"

namespace {

using vesk::fuzz::check;
using vesk::fuzz::FuzzInput;
using namespace vesk::linux_os;

struct FakeProcess {
  int pid;
  const char* exe;  // "" for an unreadable link
  std::string comm;
  const char* nsPids;
  std::string flatpakInfo;  // "" for no sandbox
};

const std::vector<FakeProcess>& processes() {
  static const std::vector<FakeProcess> kProcesses = {
      {100, "/usr/bin/pacat", "pacat", "100", ""},
      {101, "/app/bin/zoom", "zoom", "101\t2", "[Application]\nname=us.zoom.Zoom\n"},
      {102, "", "a-very-long-pro", "102\t2", ""},
      {103, "/opt/\xff\xfe/b\xc3 (deleted)", "b\xc3\nx", "103\t7", "[Application]\nname=a.\xff\n"},
      {104, "/usr/bin/firefox", "firefox", "104\t7",
       "[Application]\nname=org.mozilla.firefox\nname=org.example.Other\n"},
      {105, "/", "", "105", ""},
      {106, "/usr/lib/pipewire-pulse", "pipewire-pulse", "106", ""},
  };
  return kProcesses;
}

// The /proc, made once per run and removed at its end (kept until then,
// after every static is gone).
const std::string& procRoot() {
  static const std::string* root = new std::string([] {
    std::string dir =
        (std::filesystem::temp_directory_path() / ("vesk-audio-fuzz-" + std::to_string(::getpid())))
            .string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const FakeProcess& p : processes()) {
      const std::string d = dir + "/" + std::to_string(p.pid);
      std::filesystem::create_directories(d);
      if (*p.exe && ::symlink(p.exe, (d + "/exe").c_str()) != 0) std::abort();
      std::ofstream(d + "/comm") << p.comm << "\n";
      std::ofstream(d + "/status") << "Name:\tx\nNSpid:\t" << p.nsPids << "\n";
      if (p.flatpakInfo.empty()) continue;
      std::filesystem::create_directories(d + "/root");
      std::ofstream(d + "/root/.flatpak-info") << p.flatpakInfo;
    }
    std::atexit([] { std::filesystem::remove_all(procRoot()); });
    return dir;
  }());
  return *root;
}

// A property as the server hands it over: mostly texts that mean something
// to the /proc above, with or without their NUL, sometimes any bytes.
std::optional<std::string> drawProperty(FuzzInput& in) {
  static const char* const kTexts[] = {"100",
                                       "101",
                                       "102",
                                       "103",
                                       "104",
                                       "105",
                                       "106",
                                       "2",
                                       "7",
                                       "0",
                                       "-1",
                                       "+100",
                                       "100 ",
                                       "2147483647",
                                       "2147483648",
                                       "pacat",
                                       "zoom",
                                       "a-very-long-process-name",
                                       "b\xc3",
                                       "firefox",
                                       "us.zoom.Zoom",
                                       "org.mozilla.firefox",
                                       "pipewire-pulse",
                                       "flatpak",
                                       "",
                                       "Zoom \xe2\x80\x94 Meeting"};
  const uint8_t pick = in.byte();
  if (pick < 40) return std::nullopt;
  std::string bytes;
  if (pick < 216) {
    bytes = kTexts[pick % (sizeof kTexts / sizeof kTexts[0])];
    if (in.flag()) bytes.push_back('\0');
  } else {
    bytes = in.text(32);
  }
  // An exact-size copy, so that a read past the value is caught; a set
  // property of no bytes still has an address.
  const std::unique_ptr<char[]> exact(new char[bytes.size()]);
  if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
  std::optional<std::string> text = propertyText(exact.get(), bytes.size());
  check(text.has_value(), "a set property read as none");
  check(text->size() <= bytes.size() && bytes.compare(0, text->size(), *text) == 0 &&
            (text->size() == bytes.size() || bytes[text->size()] == '\0'),
        "a property that is not its bytes up to the first NUL", *text);
  return text;
}

uint32_t drawIndex(FuzzInput& in) {
  const uint8_t pick = in.byte();
  return pick < 240 ? pick % 6u : kNoIndex;
}

void checkText(const std::optional<std::string>& s, const char* what) {
  if (s) check(vesk::text::isValidUtf8(*s), what, *s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const ProcIdentity proc(procRoot());
  check(propertyText(nullptr, 0) == std::nullopt, "an unset property read as a text");

  AudioListing listing;
  listing.pipewire = in.flag();
  listing.selfClient = drawIndex(in);
  for (uint32_t n = in.below(4); n > 0; --n) listing.sources.push_back({drawIndex(in), in.flag()});
  for (uint32_t n = in.below(7); n > 0; --n) {
    Client c;
    c.index = drawIndex(in);
    c.processId = drawProperty(in);
    c.binary = drawProperty(in);
    c.appName = drawProperty(in);
    c.secPid = drawProperty(in);
    c.api = drawProperty(in);
    c.flatpakTag = drawProperty(in);
    listing.clients.push_back(std::move(c));
  }
  for (uint32_t n = in.below(9); n > 0; --n) {
    SourceOutput out;
    out.index = in.byte();
    out.client = drawIndex(in);
    out.source = drawIndex(in);
    out.corked = in.byte() < 48;
    out.resampleMethod = in.byte() < 32 ? "peaks" : "n/a";
    out.streamMonitor = in.byte() < 32;
    listing.outputs.push_back(std::move(out));
  }
  static constexpr int32_t kSelf[] = {1, 100, 101, 106};
  const int32_t self = kSelf[in.below(4)];

  std::set<int32_t> known;
  for (const FakeProcess& p : processes()) known.insert(p.pid);
  const std::vector<AudioProcess> users = audioProcesses(listing, proc, self);
  int32_t last = 0;
  for (const AudioProcess& u : users) {
    check(u.pid > last, "users out of order or repeated");
    last = u.pid;
    check(known.count(u.pid) == 1, "a user that is no process of the /proc");
    check(u.pid != self, "the helper itself as a user");
  }

  const vesk::MicReading reading = micReading(users, proc);
  for (const vesk::MicProcess& m : reading.mic) {
    check(known.count(m.pid) == 1, "a microphone user that is no process of the /proc");
    check(!m.bundleId.empty(), "an empty identity");
    checkText(m.bundleId, "an identity that is not UTF-8");
    checkText(m.name, "a name that is not UTF-8");
  }
  for (const vesk::NoBundleId& m : reading.noBundleId) {
    check(known.count(m.pid) == 1, "a user without identity that is no process of the /proc");
    checkText(m.name, "a name that is not UTF-8");
  }
  return 0;
}
