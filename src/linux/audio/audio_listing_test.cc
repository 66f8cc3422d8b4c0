#include "linux/audio/audio_listing.h"

// Clients are written with designated initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "testing/linux_servers.h"

namespace vesk::linux_os {
namespace {

TEST(LinuxAudioRule, WhichStreamsCapture) {
  std::vector<Source> sources = {{1, false}, {2, true}};
  struct Case {
    const char* what;
    SourceOutput out;
    bool captures;
  } cases[] = {
      {"plain recording", {7, 3, 1, false, "n/a", false}, true},
      {"resampled recording", {7, 3, 1, false, "speex-float-1", false}, true},
      {"corked", {7, 3, 1, true, "n/a", false}, false},
      {"monitor of a sink", {7, 3, 2, false, "n/a", false}, false},
      {"peak meter", {7, 3, 1, false, "peaks", false}, false},
      {"PipeWire monitor stream", {7, 3, 1, false, "", true}, false},
      {"no source yet", {7, 3, kNoIndex, false, "n/a", false}, false},
      {"source the listing does not know", {7, 3, 9, false, "n/a", false}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(captures(c.out, sources), c.captures) << c.what;
}

// A client sets its properties to any bytes: a text ends in a NUL, raw
// bytes need not.
TEST(LinuxAudioRule, PropertyTexts) {
  struct Case {
    std::string_view bytes;
    std::string text;
  } cases[] = {
      {std::string_view("4120\0", 5), "4120"},
      {"4120", "4120"},
      {std::string_view("41\0"
                        "20\0",
                        6),
       "41"},
      {std::string_view("\0", 1), ""},
      {"", ""},
      {std::string_view("caf\xc3\0", 5), "caf\xc3"},
  };
  for (const Case& c : cases) EXPECT_EQ(propertyText(c.bytes.data(), c.bytes.size()), c.text);
  EXPECT_EQ(propertyText(nullptr, 0), std::nullopt);
}

class LinuxAudioProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    process(100, "/usr/bin/pacat", "pacat");
    process(200, "/usr/bin/zoom", "zoom");
    process(300, "/usr/bin/sleep", "sleep");
    listing_.sources = {{1, false}, {2, true}};
  }
  // A process of the fake /proc; `nsPids` is its NSpid line, outermost
  // first (its own pid alone when empty), `flatpak` the app id of its root's
  // /.flatpak-info.
  void process(int pid, const std::string& exe, const std::string& comm,
               const std::string& nsPids = "", const std::string& flatpak = "") {
    std::string dir = root_.path() + "/" + std::to_string(pid);
    ::mkdir(dir.c_str(), 0755);
    if (!exe.empty()) {
      ASSERT_EQ(::symlink(exe.c_str(), (dir + "/exe").c_str()), 0);
    }
    std::ofstream(dir + "/comm") << comm << "\n";
    std::ofstream(dir + "/status") << "Name:\t" << comm << "\nPid:\t" << pid << "\nNSpid:\t"
                                   << (nsPids.empty() ? std::to_string(pid) : nsPids) << "\n";
    if (flatpak.empty()) return;
    ::mkdir((dir + "/root").c_str(), 0755);
    std::ofstream(dir + "/root/.flatpak-info") << "[Application]\nname=" << flatpak << "\n";
  }
  // One client with one stream from the microphone.
  void recorder(uint32_t client, Client props, uint32_t source = 1, bool corked = false) {
    props.index = client;
    listing_.clients.push_back(props);
    listing_.outputs.push_back({client * 10, client, source, corked, "n/a", false});
  }
  std::vector<AudioProcess> run(int32_t self = 1) {
    return audioProcesses(listing_, ProcIdentity(root_.path()), self);
  }
  testing::TempDir root_;
  AudioListing listing_;
};

TEST_F(LinuxAudioProcesses, OneEntryPerPidCapturingWhenAnyStreamDoes) {
  recorder(1, {.processId = "200", .binary = "zoom", .appName = "Zoom"}, 1, true);
  recorder(2, {.processId = "200", .binary = "zoom", .appName = "Zoom Meeting"}, 1, false);
  recorder(3, {.processId = "100", .binary = "pacat", .appName = "parecord"}, 2);
  listing_.outputs.push_back({99, kNoIndex, 1, false, "n/a", false});  // a module's own stream
  std::vector<AudioProcess> got = run();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].pid, 100);
  EXPECT_FALSE(got[0].capturing);  // records the monitor only
  EXPECT_EQ(got[1].pid, 200);
  EXPECT_TRUE(got[1].capturing);
  EXPECT_EQ(got[1].appName, "Zoom");
  EXPECT_EQ(got[1].outputs, (std::vector<uint32_t>{10, 20}));
}

TEST_F(LinuxAudioProcesses, ClaimsThatProcContradictsAreNotBelieved) {
  struct Case {
    const char* what;
    Client client;
    bool pipewire;
    std::optional<int32_t> pid;
  } cases[] = {
      {"honest claim", {.processId = "100", .binary = "pacat"}, false, 100},
      {"pid without binary", {.processId = "100"}, false, 100},
      {"someone else's pid, own binary name",
       {.processId = "300", .binary = "pacat"},
       false,
       std::nullopt},
      {"someone else's pid and a meeting app's binary",
       {.processId = "300", .binary = "zoom"},
       false,
       std::nullopt},
      {"no such pid", {.processId = "999", .binary = "pacat"}, false, std::nullopt},
      {"pid that is not a number", {.processId = "100abc", .binary = "pacat"}, false, std::nullopt},
      {"no pid at all", {.binary = "pacat"}, false, std::nullopt},
      {"claimed PipeWire pid on a PulseAudio server",
       {.processId = "100", .binary = "pacat", .secPid = "200"},
       false,
       100},
      {"claimed PipeWire pid with a false claim",
       {.processId = "300", .binary = "zoom", .secPid = "200"},
       false,
       std::nullopt},
      {"PipeWire's own pid wins over the claim",
       {.processId = "300", .binary = "zoom", .secPid = "200"},
       true,
       200},
      {"PipeWire's pid gone: the claim, checked",
       {.processId = "100", .binary = "pacat", .secPid = "999"},
       true,
       100},
  };
  for (const Case& c : cases) {
    bool own = secPidIsOwn(c.client, c.pipewire, std::nullopt);
    EXPECT_EQ(verifiedPid(c.client, own, ProcIdentity(root_.path())), c.pid) << c.what;
  }
}

// On PipeWire, a client of the PulseAudio bridge carries the bridge's pid
// (here 300, also on the helper's own client 7): its claim decides.
TEST_F(LinuxAudioProcesses, TheBridgesPidIsNobodysOwn) {
  listing_.pipewire = true;
  listing_.selfClient = 7;
  listing_.clients.push_back(
      {.index = 7, .processId = "400", .secPid = "300", .api = "pipewire-pulse"});
  recorder(1, {.processId = "100", .binary = "pacat", .secPid = "300", .api = "pipewire-pulse"});
  recorder(2, {.processId = "100", .binary = "pacat", .secPid = "300", .api = "native, it says"});
  recorder(3, {.processId = "300", .binary = "zoom", .secPid = "300"});  // claims the bridge
  recorder(4, {.binary = "zoom", .secPid = "200"});                      // a native client
  std::vector<AudioProcess> got = run();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].pid, 100);
  EXPECT_EQ(got[0].outputs, (std::vector<uint32_t>{10, 20}));
  EXPECT_EQ(got[1].pid, 200);

  // Without the helper's own client, the bridge's label alone.
  listing_.selfClient = kNoIndex;
  got = run();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].pid, 200);
  EXPECT_EQ(got[2].pid, 300) << "an unlabelled client with the bridge's pid is believed";
}

// Clients that claim their pid inside a sandbox of their own pid namespace.
// Pid 2 here is a kernel thread; in the sandboxes, 2 is a parecord and a
// Zoom, 3 two Zooms, 7 a parecord two namespaces down without a Flatpak id.
TEST_F(LinuxAudioProcesses, SandboxedClientsAreFoundByTheirInnermostPid) {
  process(2, "", "kthreadd");
  process(4000, "/usr/bin/pacat", "pacat", "4000\t2", "org.example.Recorder");
  process(4100, "/app/bin/zoom", "zoom", "4100\t2", "us.zoom.Zoom");
  process(4300, "/app/bin/zoom", "zoom", "4300\t3", "us.zoom.Zoom");
  process(4400, "/app/bin/zoom", "zoom", "4400\t3", "us.zoom.Zoom");
  process(4500, "/usr/bin/pacat", "pacat", "4500\t12\t7");
  const std::string bridge = "pipewire-pulse";
  struct Case {
    const char* what;
    Client client;
    bool pipewire;
    std::optional<int32_t> pid;
  } cases[] = {
      {"PulseAudio: the claimed binary picks one",
       {.processId = "2", .binary = "pacat"},
       false,
       4000},
      {"PulseAudio: the other one", {.processId = "2", .binary = "zoom"}, false, 4100},
      {"PulseAudio: a tag is no server's word there",
       {.processId = "2", .binary = "pacat", .flatpakTag = "us.zoom.Zoom"},
       false,
       4000},
      {"no binary named: two candidates", {.processId = "3"}, false, std::nullopt},
      {"same app in two sandboxes", {.processId = "3", .binary = "zoom"}, false, std::nullopt},
      {"the bridge's tag narrows, and does not settle it alone",
       {.processId = "3", .binary = "zoom", .api = bridge, .flatpakTag = "us.zoom.Zoom"},
       true,
       std::nullopt},
      {"bridge: tag and binary agree with one",
       {.processId = "2", .binary = "zoom", .api = bridge, .flatpakTag = "us.zoom.Zoom"},
       true,
       4100},
      {"bridge: a tag naming another app than the binary's sandbox",
       {.processId = "2", .binary = "pacat", .api = bridge, .flatpakTag = "us.zoom.Zoom"},
       true,
       std::nullopt},
      {"bridge: a tag naming no sandbox",
       {.processId = "2", .binary = "pacat", .api = bridge, .flatpakTag = "org.example.Other"},
       true,
       std::nullopt},
      {"nested twice, no Flatpak", {.processId = "7", .binary = "pacat"}, false, 4500},
      {"a binary no candidate runs", {.processId = "7", .binary = "zoom"}, false, std::nullopt},
      {"an innermost pid nobody has", {.processId = "9", .binary = "pacat"}, false, std::nullopt},
      {"a host pid is not its own sandbox",
       {.processId = "100", .binary = "zoom"},
       false,
       std::nullopt},
      {"native PipeWire client: the kernel's pid, as before",
       {.processId = "2", .binary = "zoom", .secPid = "4100"},
       true,
       4100},
  };
  for (const Case& c : cases) {
    listing_ = {};
    listing_.pipewire = c.pipewire;
    listing_.sources = {{1, false}};
    recorder(1, c.client);
    std::vector<AudioProcess> got = run();
    std::optional<int32_t> pid;
    if (!got.empty()) pid = got[0].pid;
    EXPECT_EQ(pid, c.pid) << c.what;
  }
}

TEST_F(LinuxAudioProcesses, LeavesOutTheHelperAndUnverifiedClients) {
  recorder(1, {.processId = "100", .binary = "pacat"});
  recorder(2, {.processId = "300", .binary = "zoom", .appName = "Zoom"});
  recorder(3, {.processId = "200", .binary = "zoom"});
  std::vector<AudioProcess> got = run(/*self=*/200);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].pid, 100);
  EXPECT_EQ(got[0].appName, std::nullopt);
  EXPECT_EQ(got[0].claimedBinary, "pacat");
}

// With as many processes remembered as the memory holds, a recorder that
// starts after them is read from /proc each time, never taken for gone.
TEST_F(LinuxAudioProcesses, AFullMemoryStillFindsNewRecorders) {
  auto stat = [&](int pid) {
    std::ofstream(root_.path() + "/" + std::to_string(pid) + "/stat")
        << pid << " (x) S 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 " << 1000 + pid << " 0\n";
  };
  ProcIdentity proc(root_.path(), nullptr, ProcIdentity::Memory::perProcess);
  for (int pid = 1000; pid < 1000 + static_cast<int>(kRememberedLimit); ++pid) {
    process(pid, "/usr/bin/sleep", "sleep");
    stat(pid);
    ASSERT_TRUE(proc.exists(pid));
  }
  stat(200);
  recorder(1, {.processId = "200", .binary = "zoom", .appName = "Zoom"});
  std::vector<AudioProcess> got = audioProcesses(listing_, proc, /*selfPid=*/1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].pid, 200);
  EXPECT_TRUE(got[0].capturing);
  EXPECT_EQ(proc.identity(200), "zoom");
  EXPECT_FALSE(proc.exists(201));
}

// The bridge's pid, which the server has from the kernel on the helper's own
// client, tells whether this /proc shows the server's processes; another
// client's pid (which may be gone, or from a sandbox) never does.
TEST_F(LinuxAudioProcesses, ProcessesAreHiddenWhenTheBridgesPidIsNotHere) {
  struct Case {
    const char* what;
    bool pipewire;
    std::optional<std::string> selfSecPid;
    bool hidden;
  };
  const Case cases[] = {
      {"bridge here", true, "300", false},
      {"bridge not here", true, "4000", true},
      {"not a pid", true, "x", false},
      {"no kernel pid", true, std::nullopt, false},
      {"PulseAudio takes pids on trust", false, "4000", false},
  };
  for (const Case& c : cases) {
    AudioListing listing;
    listing.pipewire = c.pipewire;
    listing.selfClient = 7;
    listing.clients = {{.index = 6, .processId = "5000", .secPid = "5000"},
                       {.index = 7, .processId = "1", .secPid = c.selfSecPid}};
    EXPECT_EQ(processesHidden(listing, ProcIdentity(root_.path())), c.hidden) << c.what;
  }
}

}  // namespace
}  // namespace vesk::linux_os
