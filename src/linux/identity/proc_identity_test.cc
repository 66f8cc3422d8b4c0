#include "linux/identity/proc_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "testing/linux_servers.h"

namespace vesk::linux_os {
namespace {

TEST(LinuxProcParse, Pids) {
  struct Case {
    const char* text;
    std::optional<int32_t> pid;
  } cases[] = {
      {"1", 1},
      {"4120", 4120},
      {"2147483647", 2147483647},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5x", std::nullopt},
      {"", std::nullopt},
      {"2147483648", std::nullopt},
      {"99999999999", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parsePid(c.text), c.pid) << c.text;
}

TEST(LinuxProcParse, FlatpakInfo) {
  struct Case {
    const char* text;
    std::optional<std::string> id;
  } cases[] = {
      {"[Application]\nname=us.zoom.Zoom\nruntime=runtime/x\n", "us.zoom.Zoom"},
      {"[Instance]\nname=bad\n[Application]\r\n name = org.example.App \r\n", "org.example.App"},
      {"# note\n[Runtime]\nname=org.gnome.Platform\n", std::nullopt},
      {"[Application]\nruntime=x\n", std::nullopt},
      {"[Application]\nname=\n", std::nullopt},
      {"name=org.example.Outside\n[Application]\n", std::nullopt},
      {"[Applications]\nname=org.example.Not\n", std::nullopt},
      {"", std::nullopt},
      // Only a well-formed key file counts.
      {"[Application]\nname=org.example.App\nnot an entry\n", std::nullopt},
      {"[Application]\nname=org.example.App\n=x\n", std::nullopt},
      {"[Application\nname=org.example.App\n", std::nullopt},
      {"[]\n[Application]\nname=org.example.App\n", std::nullopt},
      {"[Application]\nname=org.example.\xff\n", std::nullopt},
      {"[Application]\nname=org.example.App\n[Context]\nshared=\xc3\n", std::nullopt},
      {"[Application]\nname=caf\xc3\xa9.App\n", "caf\xc3\xa9.App"},
      // Readers disagree on a repeated name or group: none.
      {"[Application]\nname=org.example.A\nname=org.example.B\n", std::nullopt},
      {"[Application]\nname=org.example.A\n[Application]\nname=org.example.B\n", std::nullopt},
      {"[Application]\nname=org.example.A\n[Application]\n", std::nullopt},
      {"[Instance]\nname=x\nname=y\n[Application]\nname=org.example.A\n", "org.example.A"},
  };
  for (const Case& c : cases) EXPECT_EQ(flatpakAppId(c.text), c.id) << c.text;
  // With a NUL inside it is not a text file.
  EXPECT_EQ(flatpakAppId(std::string_view("[Application]\nname=a.b\0\n", 24)), std::nullopt);
  // Size does not matter to the parser (the reader bounds it): a file of
  // 64 KiB of comments before the group is as good as a short one.
  std::string big(64 * 1024, '#');
  for (size_t i = 79; i < big.size(); i += 80) big[i] = '\n';
  EXPECT_EQ(flatpakAppId(big + "\n[Application]\nname=org.example.App\n"), "org.example.App");
}

TEST(LinuxProcParse, NamespacePids) {
  struct Case {
    const char* status;
    std::vector<int32_t> pids;
  } cases[] = {
      {"Name:\tpacat\nNSpid:\t4120\nNSpgid:\t4120\n", {4120}},
      {"Name:\tpacat\nNSpid:\t4120\t2\n", {4120, 2}},
      {"NSpid:\t4120\t12\t1", {4120, 12, 1}},
      {"NSpid: 4120 2 \n", {4120, 2}},
      {"NSpgid:\t4120\t2\n", {}},
      {"NSpid:\t4120\tx\n", {}},
      {"NSpid:\n", {}},
      {"Name:\tpacat\n", {}},
      {"NSpid:\t4120\t0\n", {}},           // 0 is no pid
      {"NSpid:\t4120\t2147483648\n", {}},  // beyond any pid
      {"NSpid:\t4120\r\n", {}},
      {"NSpid:\t4120\t2\nNSpid:\t7\n", {4120, 2}},  // the first line counts
      {" NSpid:\t4120\t2\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(namespacePids(c.status), c.pids) << c.status;
}

// The name a process gives itself may hold blanks, line feeds and ") (":
// the fields start after the last ')'.
TEST(LinuxProcParse, StatFields) {
  struct Case {
    std::string_view stat;
    int number;
    std::optional<std::string_view> field;
  } cases[] = {
      {"4121 (a) b) (c) R 4120 1", 3, "R"},
      {"4121 (a) b) (c) R 4120 1", 4, "4120"},
      {"7 (Web Content) S 1 7", 4, "1"},
      {"7 (a\n) S 1 7\n", 4, "1"},
      {"7 (a\n) S 1 7\n", 5, "7\n"},  // the line's own line feed stays
      {"7 () S 1", 4, "1"},
      {"7 (x) S abc 1", 4, "abc"},  // text: numbers are the caller's matter
      {"7 (x) S  1", 4, ""},
      {"7 (x) S  1", 5, "1"},
      {"7 (x) S 1 ", 5, ""},
      {"7 (x) S", 3, "S"},
      {"7 (x) S", 4, std::nullopt},
      {"7 (x) S 1", 6, std::nullopt},
      {"7 (x)", 3, std::nullopt},
      {"7 (x)S 1", 3, std::nullopt},
      {"7 (x) S 1", 2, std::nullopt},
      {"7 x S 1", 3, std::nullopt},
      {"", 3, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(statField(c.stat, c.number), c.field) << c.stat << " field " << c.number;
}

TEST(LinuxProcParse, StartTimes) {
  const std::string tail = " 0 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 ";
  struct Case {
    std::string stat;
    std::optional<uint64_t> start;
  } cases[] = {
      {"4120 (pacat) S 1 4120" + tail + "8812345 104 7\n", 8812345},
      {"4120 (a) b) (c) R 1 4120" + tail + "77 0\n", 77},  // the name may hold ") "
      {"4120 (x) S 1 4120" + tail + "77\n", 77},
      {"4120 (x) S 1 4120" + tail + "77", 77},
      {"4120 (x) S 1 4120" + tail + "18446744073709551615 0", UINT64_MAX},
      {"4120 (x) S 1 4120" + tail + "18446744073709551616 0", std::nullopt},
      {"4120 (x) S 1 4120" + tail + "7x 0", std::nullopt},
      {"4120 (x) S 1 4120" + tail, std::nullopt},
      {"4120 (x) S 1 4120 0 0\n", std::nullopt},
      {"4120 x S 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(statStartTime(c.stat), c.start) << c.stat;
}

TEST(LinuxProcParse, CommTexts) {
  struct Case {
    std::string_view file;
    std::string name;
  } cases[] = {
      {"pacat\n", "pacat"},
      {"pacat", "pacat"},
      {"a\nb\n", "a\nb"},  // a name may hold a line feed: only the kernel's last one goes
      {"a\n\n", "a\n"},
      {"\n", ""},
      {"", ""},
      {"caf\xc3\n", "caf\xc3"},  // bytes kept as they are
  };
  for (const Case& c : cases) EXPECT_EQ(commText(c.file), c.name) << c.file;
}

TEST(LinuxProcParse, ExeBaseNames) {
  EXPECT_EQ(exeBaseName("/usr/bin/pacat"), "pacat");
  EXPECT_EQ(exeBaseName("/opt/zoom/zoom (deleted)"), "zoom");
  EXPECT_EQ(exeBaseName("/app/bin/my app"), "my app");
  EXPECT_EQ(exeBaseName("plain"), "plain");
  EXPECT_EQ(exeBaseName(" (deleted)"), " (deleted)");
  EXPECT_EQ(exeBaseName("/usr/bin/"), "");
  EXPECT_EQ(exeBaseName("/usr/bin/a (deleted) (deleted)"), "a (deleted)");
}

// A /proc of the test's own making.
class FakeProc : public ::testing::Test {
 protected:
  void process(int pid, const std::string& exe, const std::string& comm,
               const std::string& flatpakInfo = "") {
    std::string dir = root_.path() + "/" + std::to_string(pid);
    ::mkdir(dir.c_str(), 0755);
    if (!exe.empty()) {
      ASSERT_EQ(::symlink(exe.c_str(), (dir + "/exe").c_str()), 0);
    }
    if (!comm.empty()) std::ofstream(dir + "/comm") << comm << "\n";
    if (!flatpakInfo.empty()) {
      ::mkdir((dir + "/root").c_str(), 0755);
      std::ofstream(dir + "/root/.flatpak-info") << flatpakInfo;
    }
  }
  testing::TempDir root_;
};

TEST_F(FakeProc, IdentityPrefersTheSandboxAppIdThenTheExecutable) {
  process(10, "/usr/bin/firefox", "firefox");
  process(11, "/app/bin/zoom", "zoom", "[Application]\nname=us.zoom.Zoom\n");
  process(12, "", "kworker/0:1");
  ProcIdentity proc(root_.path());
  EXPECT_EQ(proc.identity(10), "firefox");
  EXPECT_EQ(proc.identity(11), "us.zoom.Zoom");
  EXPECT_EQ(proc.identity(12), std::nullopt);
  EXPECT_EQ(proc.identity(13), std::nullopt);
  EXPECT_EQ(proc.comm(12), "kworker/0:1");
  EXPECT_TRUE(proc.exists(12));
  EXPECT_FALSE(proc.exists(13));
  EXPECT_FALSE(proc.exists(0));
  EXPECT_FALSE(proc.exists(-1));
}

// A sandbox's /.flatpak-info is a few hundred bytes; one of more than
// 64 KiB is not read, whatever it holds, and the executable names the app.
TEST_F(FakeProc, AFlatpakInfoOfMoreThan64KiBIsNone) {
  const std::string group = "[Application]\nname=org.example.App\n";
  std::string upTo64KiB = group + "#";
  upTo64KiB += std::string(64 * 1024 - upTo64KiB.size() - 1, 'x') + "\n";
  ASSERT_EQ(upTo64KiB.size(), 64u * 1024);
  process(30, "/app/bin/app", "app", upTo64KiB);
  process(31, "/app/bin/app", "app", upTo64KiB + "\n");
  ProcIdentity proc(root_.path());
  EXPECT_EQ(proc.flatpakId(30), "org.example.App");
  EXPECT_EQ(proc.flatpakId(31), std::nullopt);
  EXPECT_EQ(proc.identity(31), "app");
}

TEST_F(FakeProc, ClaimedBinaryMustAgreeWithProc) {
  process(20, "/usr/bin/python3.11", "python3");
  process(21, "", "a-very-long-pro");  // exe unreadable: comm, which the kernel cuts to 15 bytes
  ProcIdentity proc(root_.path());
  EXPECT_TRUE(proc.runs(20, "python3.11"));
  EXPECT_FALSE(proc.runs(20, "python3"));
  EXPECT_FALSE(proc.runs(20, "zoom"));
  EXPECT_TRUE(proc.runs(21, "a-very-long-process-name"));
  EXPECT_TRUE(proc.runs(21, "a-very-long-pro"));
  EXPECT_FALSE(proc.runs(21, "a-very-long"));
  EXPECT_FALSE(proc.runs(22, "anything"));
}

TEST_F(FakeProc, NestedProcessesAreThoseWithAnInnerPid) {
  process(10, "/usr/bin/firefox", "firefox");
  process(11, "/app/bin/zoom", "zoom");
  process(12, "/usr/bin/pacat", "pacat");
  process(13, "/usr/bin/pacat", "pacat");
  std::ofstream(root_.path() + "/10/status") << "NSpid:\t10\n";
  std::ofstream(root_.path() + "/11/status") << "NSpid:\t11\t2\n";
  std::ofstream(root_.path() + "/12/status") << "NSpid:\t12\t5\t1\n";
  std::ofstream(root_.path() + "/13/status") << "NSpid:\t99\t2\n";  // not the pid of its folder
  ::mkdir((root_.path() + "/self").c_str(), 0755);
  EXPECT_EQ(ProcIdentity(root_.path()).nestedProcesses(),
            (std::vector<NestedProcess>{{11, 2}, {12, 1}}));
  EXPECT_EQ(ProcIdentity(root_.path() + "/none").nestedProcesses(), std::vector<NestedProcess>{});
}

// /proc/PID/stat with `start` as field 22.
std::string statWith(int32_t pid, uint64_t start) {
  std::string line = std::to_string(pid) + " (a) b) S";
  for (int field = 4; field < 22; ++field) line += " 0";
  return line + " " + std::to_string(start) + " 0 0\n";
}

// Read once per process: a change of its files is not seen while its start
// time stays (the same process), and is once the pid names another process.
TEST_F(FakeProc, RemembersEachProcessByItsPidAndStartTime) {
  process(40, "/usr/bin/zoom", "zoom");
  const std::string dir = root_.path() + "/40";
  std::ofstream(dir + "/stat") << statWith(40, 100);
  ProcIdentity proc(root_.path(), nullptr, ProcIdentity::Memory::perProcess);
  EXPECT_FALSE(proc.forgetEnded());
  EXPECT_EQ(proc.identity(40), "zoom");
  EXPECT_EQ(proc.comm(40), "zoom");
  EXPECT_FALSE(proc.exists(41)) << "no stat: no process";

  ASSERT_EQ(::unlink((dir + "/exe").c_str()), 0);
  ASSERT_EQ(::symlink("/usr/bin/teams", (dir + "/exe").c_str()), 0);
  EXPECT_FALSE(proc.forgetEnded());
  EXPECT_EQ(proc.identity(40), "zoom");
  EXPECT_TRUE(proc.runs(40, "zoom"));

  std::ofstream(dir + "/stat") << statWith(40, 200);
  EXPECT_TRUE(proc.forgetEnded());
  EXPECT_EQ(proc.identity(40), "teams");

  ASSERT_EQ(::unlink((dir + "/stat").c_str()), 0);
  EXPECT_TRUE(proc.forgetEnded());
  EXPECT_FALSE(proc.exists(40));
  // Without memory, every question reads.
  EXPECT_EQ(ProcIdentity(root_.path()).identity(40), "teams");
}

// On the real /proc a remembered process is watched through a pidfd.
TEST(LinuxProcReal, AnEndedProcessIsForgotten) {
  testing::Child sleeper;
  ASSERT_TRUE(sleeper.start({"sleep", "60"}));
  const auto pid = static_cast<int32_t>(sleeper.pid());
  ProcIdentity proc("/proc", nullptr, ProcIdentity::Memory::perProcess);
  ASSERT_TRUE(testing::waitFor([&] { return ProcIdentity().identity(pid) == "sleep"; }));
  EXPECT_EQ(proc.identity(pid), "sleep");
  EXPECT_FALSE(proc.forgetEnded());
  sleeper.stop();
  EXPECT_TRUE(proc.forgetEnded());
  EXPECT_FALSE(proc.exists(pid));
}

TEST(LinuxProcReal, OwnProcess) {
  ProcIdentity proc;
  int32_t self = static_cast<int32_t>(::getpid());
  EXPECT_TRUE(proc.exists(self));
  EXPECT_EQ(proc.identity(self), "vesk_tests");
  EXPECT_EQ(proc.comm(self), "vesk_tests");
  EXPECT_TRUE(proc.runs(self, "vesk_tests"));
}

}  // namespace
}  // namespace vesk::linux_os
