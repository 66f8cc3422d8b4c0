#include "linux/kwin/kwin_scripting.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vesk::linux_os {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A session bus that takes the connection and never says a word, as a
// stopped bus daemon or one stuck behind a stopped KWin does.
class SilentBus {
 public:
  SilentBus() {
    char tmpl[] = "/tmp/vesk-silent-bus-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    path_ = dir_ + "/bus";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 4) != 0)
      path_.clear();
  }
  ~SilentBus() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  std::string address() const { return path_.empty() ? "" : "unix:path=" + path_; }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The bus thread is stuck in its first call (bounded at 1 s); only the
// first picture waits for it, the ones after answer at once. Each later
// call that waited would take the whole firstWait, as wait_for with a
// predicate that stays false does.
TEST(LinuxKWinScripting, OnlyTheFirstPictureWaits) {
  SilentBus bus;
  ASSERT_NE(bus.address(), "");
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
  KWinScripting::Options options;
  options.firstWait = 300ms;
  KWinScripting kwin(options);
  auto asked = Clock::now();
  KWinPicture first = kwin.picture();
  EXPECT_GE(Clock::now() - asked, 300ms);
  EXPECT_EQ(first.state, KWinPicture::State::failed);
  for (int i = 0; i < 2; ++i) {
    asked = Clock::now();
    KWinPicture later = kwin.picture();
    EXPECT_LT(Clock::now() - asked, 300ms) << "picture " << i + 2 << " waited";
    EXPECT_EQ(later.state, KWinPicture::State::failed);
    EXPECT_NE(later.status.text().find("no answer from the session bus"), std::string::npos)
        << later.status.text();
  }
}

}  // namespace
}  // namespace vesk::linux_os
