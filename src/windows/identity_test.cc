#include "windows/identity.h"

#include <gtest/gtest.h>

#include "testing/fake_win_system.h"

namespace vesk::windows {
namespace {

using testing::FakeWinSystem;

TEST(WindowsIdentity, FileNameIsTheLastComponentAsUtf8) {
  struct Case {
    std::u16string path;
    std::string name;
  };
  const Case cases[] = {
      {u"C:\\Users\\Zoë\\AppData\\Roaming\\Zoom\\bin\\Zoom.exe", "Zoom.exe"},
      {u"C:/Program Files/App/app.exe", "app.exe"},
      {u"\\\\?\\C:\\Tools\\r\u00E9cord.exe",
       "r\xC3\xA9"
       "cord.exe"},
      {u"plain.exe", "plain.exe"},
      {u"C:\\dir\\", ""},
      {std::u16string(u"C:\\a\\x") + char16_t(0xD800) + u".exe", "x\xEF\xBF\xBD.exe"},
      {std::u16string(u"C:\\a\\") + char16_t(0xDC00) + char16_t(0xD83D) + u"y",
       "\xEF\xBF\xBD\xEF\xBF\xBDy"},
  };
  for (const Case& c : cases) EXPECT_EQ(fileName(c.path), c.name);
  EXPECT_TRUE(sameFileName("MSEdgeWebView2.EXE", "msedgewebview2.exe"));
  EXPECT_FALSE(sameFileName("msedgewebview2.ex", "msedgewebview2.exe"));
  EXPECT_FALSE(sameFileName("\xC3\x89.exe", "\xC3\xA9.exe"));  // only A-Z are folded
}

TEST(WindowsIdentity, PackageFamilyElseExecutableFileName) {
  FakeWinSystem sys;
  sys.addProcess(100, 4,
                 u"C:\\Program Files\\WindowsApps\\MSTeams_1.0_x64__8wekyb3d8bbwe\\ms-teams.exe",
                 10, u"MSTeams_8wekyb3d8bbwe");
  sys.addProcess(200, 4, u"C:\\Users\\me\\AppData\\Roaming\\Zoom\\bin\\Zoom.exe", 10);
  sys.addProcess(300, 4, u"C:\\x\\empty-family.exe", 10, u"");
  sys.addProcess(400, 4, u"", 10);  // no image name: no identity
  ProcessIdentities ids(sys);
  EXPECT_EQ(ids.of(100)->id, "MSTeams_8wekyb3d8bbwe");
  EXPECT_EQ(ids.of(100)->name, "ms-teams.exe");
  EXPECT_EQ(ids.of(200)->id, "Zoom.exe");
  EXPECT_EQ(ids.of(300)->id, "empty-family.exe");
  EXPECT_FALSE(ids.of(400));
  EXPECT_FALSE(ids.of(0));                       // the idle process is nobody
  EXPECT_FALSE(ids.of(999));                     // gone
  sys.fail("processFacts 200", kEAccessDenied);  // a protected process
  EXPECT_FALSE(ids.of(200));
}

// A desk's process tree: explorer starts the apps; a browser's audio
// service shares its executable; the new Teams records through WebView2.
void deskTree(FakeWinSystem& sys) {
  sys.addProcess(4, 0, u"System", 1);
  sys.addProcess(500, 4, u"C:\\Windows\\explorer.exe", 5);
  sys.addProcess(600, 500, u"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", 10);
  sys.addProcess(610, 600, u"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", 11);
  sys.addProcess(700, 500, u"C:\\Program Files\\WindowsApps\\MSTeams\\ms-teams.exe", 20,
                 u"MSTeams_8wekyb3d8bbwe");
  sys.addProcess(710, 700, u"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\msedgewebview2.exe",
                 21);
  sys.addProcess(720, 710, u"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\msedgewebview2.exe",
                 22);
  sys.addProcess(800, 500, u"C:\\Tools\\recorder.exe", 30);
  // A packaged app whose audio runs in a program of another name, in the
  // same package.
  sys.addProcess(900, 500, u"C:\\Program Files\\WindowsApps\\Meet\\meet.exe", 40,
                 u"Contoso.Meet_abcdefgh12345");
  sys.addProcess(910, 900, u"C:\\Program Files\\WindowsApps\\Meet\\audio-host.exe", 41,
                 u"Contoso.Meet_abcdefgh12345");
}

TEST(WindowsIdentity, HelperProcessesJoinTheAppAPersonSees) {
  struct Case {
    uint32_t recorder;
    uint32_t appPid;
    std::string id;
  };
  const Case cases[] = {
      {610, 600, "chrome.exe"},             // audio service -> browser
      {600, 600, "chrome.exe"},             // the browser itself
      {720, 700, "MSTeams_8wekyb3d8bbwe"},  // WebView2 utility -> WebView2 -> Teams
      {710, 700, "MSTeams_8wekyb3d8bbwe"},
      {800, 800, "recorder.exe"},  // a plain app: its parent (explorer) is no helper's
      {910, 900, "Contoso.Meet_abcdefgh12345"},  // another program of the same package
  };
  for (const Case& c : cases) {
    FakeWinSystem sys;
    deskTree(sys);
    ProcessIdentities ids(sys);
    const auto app = ids.appOf(c.recorder, sys.table);
    ASSERT_TRUE(app) << c.recorder;
    EXPECT_EQ(app->pid, c.appPid) << c.recorder;
    EXPECT_EQ(app->identity.id, c.id) << c.recorder;
  }
}

TEST(WindowsIdentity, TheWalkStopsWhereAParentIsNotBelieved) {
  {  // Teams ended and its pid went to a younger process: not Teams'.
    FakeWinSystem sys;
    deskTree(sys);
    sys.facts[700] = ProcessFacts{u"C:\\Games\\game.exe", std::nullopt, 50};
    ProcessIdentities ids(sys);
    EXPECT_EQ(ids.appOf(720, sys.table)->pid, 710u);
  }
  {  // Same executable name, but the reused pid belongs to a later chrome.
    FakeWinSystem sys;
    deskTree(sys);
    sys.facts[600].creationTime = 12;
    ProcessIdentities ids(sys);
    EXPECT_EQ(ids.appOf(610, sys.table)->pid, 610u);
  }
  {  // The parent is gone (ended; not in the list any more).
    FakeWinSystem sys;
    deskTree(sys);
    sys.facts.erase(700);
    ProcessIdentities ids(sys);
    const auto app = ids.appOf(720, sys.table);
    EXPECT_EQ(app->pid, 710u);
    EXPECT_EQ(app->identity.id, "msedgewebview2.exe");
  }
  {  // The parent cannot be opened (protected).
    FakeWinSystem sys;
    deskTree(sys);
    sys.fail("processFacts 600", kEAccessDenied);
    ProcessIdentities ids(sys);
    EXPECT_EQ(ids.appOf(610, sys.table)->pid, 610u);
  }
  {  // The recorder itself cannot be opened: no identity at all.
    FakeWinSystem sys;
    deskTree(sys);
    sys.fail("processFacts 610", kEAccessDenied);
    ProcessIdentities ids(sys);
    EXPECT_FALSE(ids.appOf(610, sys.table));
  }
  {  // No process list: the recorder stands for itself.
    FakeWinSystem sys;
    deskTree(sys);
    ProcessIdentities ids(sys);
    EXPECT_EQ(ids.appOf(720, {})->pid, 720u);
  }
  {  // A loop in the recorded parents, and a chain longer than the limit.
    FakeWinSystem sys;
    sys.addProcess(10, 11, u"a.exe", 1);
    sys.addProcess(11, 10, u"a.exe", 1);
    sys.addProcess(12, 12, u"b.exe", 1);
    for (uint32_t pid = 100; pid < 120; ++pid) sys.addProcess(pid, pid + 1, u"c.exe", 200 - pid);
    ProcessIdentities ids(sys);
    EXPECT_TRUE(ids.appOf(10, sys.table));
    EXPECT_EQ(ids.appOf(12, sys.table)->pid, 12u);
    EXPECT_EQ(ids.appOf(100, sys.table)->pid, 100u + ProcessIdentities::kMaxSteps);
  }
}

TEST(WindowsIdentity, FailureMessagesNameTheCallAndTheHresult) {
  const Status notImpl = hresultFailure("IAudioSessionManager2::GetSessionEnumerator", kENotImpl);
  EXPECT_EQ(notImpl.text(),
            "IAudioSessionManager2::GetSessionEnumerator failed: HRESULT 0x80004001");
  EXPECT_EQ(hresultOf(notImpl), kENotImpl);
  EXPECT_EQ(hresultFailure("X", 0).text(), "X failed: HRESULT 0x00000000");
}

}  // namespace
}  // namespace vesk::windows
