#include "linux/proc_identity.h"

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
  };
  for (const Case& c : cases) EXPECT_EQ(flatpakAppId(c.text), c.id) << c.text;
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
  };
  for (const Case& c : cases) EXPECT_EQ(namespacePids(c.status), c.pids) << c.status;
}

TEST(LinuxProcParse, ExeBaseNames) {
  EXPECT_EQ(exeBaseName("/usr/bin/pacat"), "pacat");
  EXPECT_EQ(exeBaseName("/opt/zoom/zoom (deleted)"), "zoom");
  EXPECT_EQ(exeBaseName("/app/bin/my app"), "my app");
  EXPECT_EQ(exeBaseName("plain"), "plain");
  EXPECT_EQ(exeBaseName(" (deleted)"), " (deleted)");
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
