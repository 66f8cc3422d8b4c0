// The pictures the Linux sources keep in memory, checked against a full read
// of the real servers: random sequences of what users do (recorders start,
// stop, cork and move to another source; clients connect and go; windows
// map, unmap, minimize, restack, move and change type, opacity or claimed
// pid; the audio server and the display restart), and after each step the
// microphone reading, the window picture and the window owners' identities
// from memory must come to equal those of a fresh read. The seed is printed;
// VESK_MEMORY_SEED runs one again, VESK_MEMORY_STEPS sets the length.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

#include "linux/identity/proc_identity.h"
#include "linux/audio/pulse_mic_source.h"
#include "linux/x11/x11_windows.h"
#include "runtime/thread_queue.h"
#include "testing/linux_servers.h"

namespace vesk::linux_os {
namespace {

using testing::Child;
using testing::ClientReport;
using testing::ClientSpec;
using testing::ScopedEnv;
using testing::ownedBy;
using testing::waitFor;
using namespace std::chrono_literals;

// How long a step may take to show the same in memory as in a fresh read.
constexpr auto kSettle = 10s;
// The longest the microphone reading from memory may differ from the
// server: a period of listing the streams again, its reply (bounded by the
// connection's timeout), and a second for a loaded machine to run the
// threads involved.
constexpr auto kMicBound = PulseConnection::kReconcilePeriod + kAudioServerTimeout + 1s;

// Steps of a sequence; fewer where a sanitizer slows everything down.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSteps[2] = {25, 15};  // PulseAudio, PipeWire
#else
constexpr int kSteps[2] = {80, 50};
#endif

std::string describe(const MicReading& r) {
  std::ostringstream out;
  for (const MicProcess& m : r.mic)
    out << "mic " << m.pid << " " << m.bundleId << " " << m.name.value_or("-") << "; ";
  for (const Report& e : r.errors)
    out << "error " << e.code.value_or("") << " " << e.message << "; ";
  for (const NoBundleId& n : r.noBundleId) out << "no id " << n.pid << "; ";
  return out.str();
}

std::string describe(const XPicture& p) {
  if (!p.ok()) return "no windows: " + p.status().text();
  std::ostringstream out;
  for (const WindowRecord& w : *p) {
    out << w.pid << " ";
    if (w.size) out << w.size->width << "x" << w.size->height;
    out << (w.appLayer ? "" : " not app layer") << (w.visible ? "" : " invisible") << "; ";
  }
  return out.str();
}

// A server pair the sequences run against.
class AudioServer {
 public:
  virtual ~AudioServer() = default;
  virtual bool start() = 0;
  virtual void stop() = 0;
  virtual std::string server() const = 0;
};

class Pulse final : public AudioServer {
 public:
  bool start() override { return server_.start(); }
  void stop() override { server_.stop(); }
  std::string server() const override { return server_.server(); }

 private:
  testing::PulseServer server_;
};

// Restarting PipeWire is restarting its core: the bridge stays.
class PipeWire final : public AudioServer {
 public:
  bool start() override { return started_ ? server_.startCore() : (started_ = server_.start()); }
  void stop() override { server_.stopCore(); }
  std::string server() const override { return server_.server(); }

 private:
  testing::PipeWireServer server_;
  bool started_ = false;
};

struct UserApp {
  std::unique_ptr<Child> process;
  std::vector<uint32_t> windows;
  bool records = false;
};

class RememberedPicture : public ::testing::TestWithParam<bool> {
 protected:
  bool pipewire() const { return GetParam(); }

  void SetUp() override {
    VESK_REQUIRE_TOOLS("Xvfb", "openbox", "xdotool", "xprop", "pactl");
    if (pipewire()) {
      VESK_REQUIRE_TOOLS("pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon");
      audio_ = std::make_unique<PipeWire>();
    } else {
      VESK_REQUIRE_TOOLS("pulseaudio");
      audio_ = std::make_unique<Pulse>();
    }
    ASSERT_TRUE(audio_->start());
    ASSERT_TRUE(x_.start(/*withWindowManager=*/true));
    pulseEnv_.emplace("PULSE_SERVER", audio_->server());
    displayEnv_.emplace("DISPLAY", x_.display());
    addSecondSource();

    const char* seed = std::getenv("VESK_MEMORY_SEED");
    seed_ = seed ? static_cast<uint32_t>(std::strtoul(seed, nullptr, 10)) : std::random_device{}();
    const char* steps = std::getenv("VESK_MEMORY_STEPS");
    steps_ = steps ? std::atoi(steps) : kSteps[pipewire() ? 1 : 0];
    std::cout << "seed " << seed_ << " (VESK_MEMORY_SEED=" << seed_ << " runs it again), " << steps_
              << " steps\n";
    random_.seed(seed_);
    mic_ = std::make_unique<PulseMicSource>(queue_);
    referenceMic_ = std::make_unique<PulseMicSource>(queue_);
  }

  void TearDown() override {
    if (mic_) queue_.sync([&] { mic_.reset(); });
    if (referenceMic_) queue_.sync([&] { referenceMic_.reset(); });
    clients_.clear();
  }

  void addSecondSource() { pactl({"load-module", "module-null-source", "source_name=vsource2"}); }

  std::vector<std::string> pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> lines;
    Child run;
    if (!run.start(argv, {{"PULSE_SERVER", audio_->server()}},
                   Child::Io::streams(Child::Stream::null, Child::Stream::pipe)))
      return lines;
    while (std::optional<std::string> line = run.readLine(5s)) lines.push_back(*line);
    run.wait(5s);
    return lines;
  }

  void run(const std::vector<std::string>& argv) {
    Child tool;
    if (tool.start(argv, {{"DISPLAY", x_.display()}})) tool.wait(5s);
  }

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  UserApp* anyClient(bool recorder) {
    std::vector<UserApp*> fit;
    for (UserApp& c : clients_)
      if (!recorder || c.records) fit.push_back(&c);
    return fit.empty() ? nullptr : fit[pick(fit.size())];
  }

  std::optional<uint32_t> anyWindow() {
    std::vector<uint32_t> all;
    for (const UserApp& c : clients_) all.insert(all.end(), c.windows.begin(), c.windows.end());
    if (all.empty()) return std::nullopt;
    return all[pick(all.size())];
  }

  void startClient(bool records) {
    ClientSpec spec;
    if (records) {
      spec.stream = "record";
      const char* devices[] = {"", "vsource", "vsource2"};
      spec.device = devices[pick(3)];
    } else {
      spec.props = {{"application.name", "listener"}};
    }
    for (size_t i = pick(3); i > 0; --i) spec.windows.push_back(pick(2) ? "300x300" : "150x120");
    UserApp c;
    c.process = std::make_unique<Child>();
    c.records = records;
    ClientReport report;
    if (!testing::startClient(*c.process, spec, audio_->server(), x_.display(), &report)) return;
    c.windows = report.windows;
    log_.push_back((records ? "recorder " : "client ") + std::to_string(c.process->pid()) +
                   " with " + std::to_string(c.windows.size()) + " windows" +
                   (records ? " on '" + spec.device + "'" : ""));
    clients_.push_back(std::move(c));
  }

  void moveStream() {
    std::vector<std::string> streams = pactl({"list", "short", "source-outputs"});
    if (streams.empty()) return;
    std::string index = streams[pick(streams.size())];
    index = index.substr(0, index.find('\t'));
    const char* to[] = {"vsource", "vsource2", "vsink.monitor"};
    std::string where = to[pick(3)];
    pactl({"move-source-output", index, where});
    log_.push_back("stream " + index + " moved to " + where);
  }

  void windowStep(uint32_t w) {
    const std::string id = std::to_string(w);
    switch (pick(8)) {
      case 0:
        run({"xdotool", "windowunmap", id});
        log_.push_back("unmap " + id);
        break;
      case 1:
        run({"xdotool", "windowmap", id});
        log_.push_back("map " + id);
        break;
      case 2:
        run({"xdotool", "windowminimize", id});
        log_.push_back("minimize " + id);
        break;
      case 3:
        run({"xdotool", "windowraise", id});
        log_.push_back("raise " + id);
        break;
      case 4: {
        const char* types[] = {"_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DOCK",
                               "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_DIALOG"};
        std::string type = types[pick(4)];
        run({"xprop", "-id", id, "-f", "_NET_WM_WINDOW_TYPE", "32a", "-set", "_NET_WM_WINDOW_TYPE",
             type});
        log_.push_back("type of " + id + " " + type);
        break;
      }
      case 5: {
        std::string pid = std::to_string(1 + pick(40000));
        run({"xprop", "-id", id, "-f", "_NET_WM_PID", "32c", "-set", "_NET_WM_PID", pid});
        log_.push_back("claimed pid of " + id + " " + pid);
        break;
      }
      case 6: {
        std::string opacity = pick(2) ? "0" : "4294967295";
        run({"xprop", "-id", id, "-f", "_NET_WM_WINDOW_OPACITY", "32c", "-set",
             "_NET_WM_WINDOW_OPACITY", opacity});
        log_.push_back("opacity of " + id + " " + opacity);
        break;
      }
      default: {
        std::string at = pick(3) ? std::to_string(pick(900)) : "5000";
        run({"xdotool", "windowmove", id, at, at});
        log_.push_back("move " + id + " to " + at);
      }
    }
  }

  void restartAudio() {
    audio_->stop();
    ASSERT_TRUE(audio_->start());
    addSecondSource();
    for (UserApp& c : clients_) c.records = false;  // their streams ended with the server
    log_.push_back("audio server restarted");
  }

  void restartDisplay() {
    x_.stop();
    for (UserApp& c : clients_) c.windows.clear();
    ASSERT_TRUE(x_.start(/*withWindowManager=*/true));
    displayEnv_.reset();
    displayEnv_.emplace("DISPLAY", x_.display());
    log_.push_back("display restarted as " + x_.display());
  }

  void step() {
    size_t roll = pick(100);
    if (roll < 15) {
      startClient(/*records=*/true);
    } else if (roll < 22) {
      startClient(/*records=*/false);
    } else if (roll < 32) {
      if (clients_.empty()) return startClient(true);
      size_t i = pick(clients_.size());
      log_.push_back("end " + std::to_string(clients_[i].process->pid()));
      clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (roll < 42) {
      if (UserApp* c = anyClient(true)) {
        bool cork = pick(2) != 0;
        c->process->writeLine(cork ? "c" : "u");
        log_.push_back((cork ? "cork " : "uncork ") + std::to_string(c->process->pid()));
      }
    } else if (roll < 50) {
      moveStream();
    } else if (roll < 95) {
      if (auto w = anyWindow()) windowStep(*w);
    } else if (roll < 98) {
      restartAudio();
    } else {
      restartDisplay();
    }
  }

  // Waits until memory and a fresh read agree, the microphone within
  // kMicBound; false with what differs.
  bool settled(std::string* differs) {
    MicReading remembered, fresh;
    if (!waitFor(
            [&] {
              queue_.sync([&] {
                remembered = mic_->read();
                fresh = referenceMic_->readFresh();
              });
              return describe(remembered) == describe(fresh);
            },
            kMicBound)) {
      *differs = "mic from memory: " + describe(remembered) +
                 "\nmic afresh:      " + describe(fresh) + "\n(not healed within the bound)";
      return false;
    }
    XPicture windows = Status::because("not listed yet"), reference = windows;
    std::string identities;
    bool same = waitFor(
        [&] {
          queue_.sync([&] {
            remembered = mic_->read();
            fresh = referenceMic_->readFresh();
          });
          windows = x11_.list();
          reference = fullX11_.list();
          identities.clear();
          proc_.forgetEnded();
          if (reference.ok()) {
            for (const WindowRecord& w : *reference)
              if (proc_.identity(w.pid) != ProcIdentity().identity(w.pid))
                identities += std::to_string(w.pid) + " ";
          }
          return describe(remembered) == describe(fresh) &&
                 describe(windows) == describe(reference) && identities.empty();
        },
        kSettle);
    if (!same) {
      *differs = "mic from memory: " + describe(remembered) +
                 "\nmic afresh:      " + describe(fresh) +
                 "\nwindows from memory: " + describe(windows) +
                 "\nwindows afresh:      " + describe(reference) +
                 "\nidentities differ for: " + identities;
    }
    return same;
  }

  std::string sequence() const {
    std::string out = "seed " + std::to_string(seed_) + "; steps:\n";
    for (const std::string& s : log_) out += "  " + s + "\n";
    return out;
  }

  std::unique_ptr<AudioServer> audio_;
  testing::XServer x_;
  std::optional<ScopedEnv> pulseEnv_, displayEnv_;
  uint32_t seed_ = 0;
  int steps_ = 0;
  std::mt19937 random_;
  std::vector<std::string> log_;
  std::vector<UserApp> clients_;
  ThreadQueue queue_;
  std::unique_ptr<PulseMicSource> mic_;
  // The reference reads on a connection of its own: one that missed an
  // event must not make the memory look right.
  std::unique_ptr<PulseMicSource> referenceMic_;
  X11Windows x11_;
  X11Windows fullX11_{X11Windows::Reading::fullRead};
  ProcIdentity proc_{"/proc", nullptr, ProcIdentity::Memory::perProcess};
};

TEST_P(RememberedPicture, AgreesWithAFullReadAfterEveryStep) {
  std::string differs;
  ASSERT_TRUE(settled(&differs)) << differs;
  for (int i = 0; i < steps_; ++i) {
    step();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(settled(&differs)) << "after step " << i + 1 << "\n"
                                   << differs << "\n"
                                   << sequence();
  }
  if (std::getenv("VESK_MEMORY_TRACE")) std::cout << sequence();
}

// PipeWire's own routing moves a stream to another source with no event the
// bridge passes on: a patchbay relinks a recorder from a headset to the
// microphone and the headset is unplugged, then the recorder is relinked
// onto a sink's monitor. The memory must agree with a fresh read on a
// connection of its own within kMicBound of each change.
TEST(RememberedMicPipeWire, NativeRelinksHealWithinTheBound) {
  VESK_REQUIRE_TOOLS("pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon", "pactl",
                     "parecord", "pw-link");
  testing::PipeWireServer server;
  ASSERT_TRUE(server.start()) << "logs in " << server.dir();
  auto env = server.nativeEnv();
  env["PULSE_SERVER"] = server.server();
  auto tool = [&](const std::vector<std::string>& argv) {
    std::string out;
    Child run;
    if (!run.start(argv, env, Child::Io::streams(Child::Stream::null, Child::Stream::pipe)))
      return out;
    while (std::optional<std::string> line = run.readLine(5s)) out += *line;
    run.wait(5s);
    return out;
  };
  const std::string headset = tool({"pactl", "load-module", "module-null-sink",
                                    "media.class=Audio/Source/Virtual", "sink_name=headset",
                                    "channel_map=mono"});
  ASSERT_FALSE(headset.empty());
  ASSERT_FALSE(tool({"pactl", "load-module", "module-null-sink", "sink_name=vsink",
                     "channel_map=mono"})
                   .empty());
  Child recorder;
  ASSERT_TRUE(recorder.start({"parecord", "-d", "headset", "/dev/null"}, env));
  ScopedEnv pulseEnv("PULSE_SERVER", server.server());
  ThreadQueue queue;
  auto mic = std::make_unique<PulseMicSource>(queue);
  auto reference = std::make_unique<PulseMicSource>(queue);
  MicReading remembered, fresh;
  auto agree = [&](bool listed) {
    queue.sync([&] {
      remembered = mic->read();
      fresh = reference->readFresh();
    });
    return describe(remembered) == describe(fresh) && (fresh.mic.size() == 1) == listed;
  };
  auto linked = [&] {
    return tool({"pw-link", "-l"}).find("parecord:input_MONO") != std::string::npos;
  };
  ASSERT_TRUE(waitFor([&] { return linked() && agree(true); }, kSettle)) << describe(remembered);

  struct Step {
    const char* what;
    std::vector<std::vector<std::string>> commands;
    bool listed;  // the recorder captures afterwards
  };
  const Step steps[] = {
      {"relinked to the microphone, the headset unplugged",
       {{"pw-link", "vsource:capture_MONO", "parecord:input_MONO"},
        {"pw-link", "-d", "headset:capture_MONO", "parecord:input_MONO"},
        {"pactl", "unload-module", headset}},
       true},
      {"relinked onto a sink's monitor",
       {{"pw-link", "vsink:monitor_MONO", "parecord:input_MONO"},
        {"pw-link", "-d", "vsource:capture_MONO", "parecord:input_MONO"}},
       false},
  };
  // Healed within the bound, and still right when the bound has passed: a
  // memory that had not yet taken the change in would agree at first.
  for (const Step& step : steps) {
    for (const auto& command : step.commands) tool(command);
    const auto changed = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitFor([&] { return agree(step.listed); }, kMicBound))
        << step.what << "\nmic from memory: " << describe(remembered)
        << "\nmic afresh:      " << describe(fresh);
    std::this_thread::sleep_until(changed + kMicBound);
    EXPECT_TRUE(agree(step.listed)) << step.what << " (once the bound passed)"
                                    << "\nmic from memory: " << describe(remembered)
                                    << "\nmic afresh:      " << describe(fresh);
  }
  queue.sync([&] {
    mic.reset();
    reference.reset();
  });
}

// Stands between the audio server and its clients, passing everything on
// both ways, except that once told to it drops every change event the
// server sends: its clients then never hear that a stream went, as when the
// bridge drops an object's NEW and REMOVE events as a pair after a reply
// named the object.
class EventDroppingRelay {
 public:
  // `server`: the server's socket path.
  explicit EventDroppingRelay(std::string server)
      : server_(std::move(server)), path_(dir_.path() + "/native") {}
  ~EventDroppingRelay() {
    if (thread_.joinable()) {
      char stop = 0;
      (void)!::write(stop_[1], &stop, 1);
      thread_.join();
    }
    for (int fd : {listen_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }

  bool start() {
    sockaddr_un addr = address(path_);
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 8) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0)
      return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }
  // For PULSE_SERVER.
  std::string server() const { return "unix:" + path_; }
  void dropEvents() { drop_ = true; }

 private:
  struct Pair {
    int client, server;
    std::string fromServer;  // bytes of a frame not yet whole
  };

  static sockaddr_un address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
  }
  static uint32_t word(const std::string& bytes, size_t at) {
    uint32_t w = 0;
    for (size_t i = 0; i < 4; ++i) w = w << 8 | static_cast<unsigned char>(bytes[at + i]);
    return w;
  }
  static bool sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
      ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      n -= static_cast<size_t>(sent);
    }
    return true;
  }
  // A frame is 5 big-endian words (length, channel, offset twice, flags) and
  // `length` bytes; a control packet's channel is all ones, and a change
  // event's packet starts with the command 66 as a tagged word ('L').
  bool isEvent(const std::string& frame) const {
    return frame.size() >= 25 && word(frame, 4) == 0xFFFFFFFFu && frame[20] == 'L' &&
           word(frame, 21) == 66;
  }
  // Whole frames from the server go on (or not); false when a side closed.
  bool pass(Pair& p) {
    char buffer[65536];
    ssize_t n = ::read(p.server, buffer, sizeof buffer);
    if (n <= 0) return false;
    p.fromServer.append(buffer, static_cast<size_t>(n));
    while (p.fromServer.size() >= 20) {
      const size_t size = 20 + word(p.fromServer, 0);
      if (p.fromServer.size() < size) break;
      std::string frame = p.fromServer.substr(0, size);
      p.fromServer.erase(0, size);
      if (drop_ && isEvent(frame)) continue;
      if (!sendAll(p.client, frame.data(), frame.size())) return false;
    }
    return true;
  }
  void run() {
    std::vector<Pair> pairs;
    for (;;) {
      std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (const Pair& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) break;
      const size_t polled = pairs.size();  // a pair accepted now is polled next time
      if (fds[1].revents & POLLIN) {
        int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = address(server_);
        if (client >= 0 && server >= 0 &&
            ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          pairs.push_back({client, server, {}});
        } else {
          for (int fd : {client, server})
            if (fd >= 0) ::close(fd);
        }
      }
      for (size_t i = 0; i < polled; ++i) {
        Pair& p = pairs[i];
        bool open = true;
        if (fds[2 + 2 * i].revents) {
          char buffer[65536];
          ssize_t n = ::read(p.client, buffer, sizeof buffer);
          open = n > 0 && sendAll(p.server, buffer, static_cast<size_t>(n));
        }
        if (open && fds[3 + 2 * i].revents) open = pass(p);
        if (!open) {
          ::close(p.client);
          ::close(p.server);
          p.client = p.server = -1;
        }
      }
      std::erase_if(pairs, [](const Pair& p) { return p.client < 0; });
    }
    for (const Pair& p : pairs) {
      ::close(p.client);
      ::close(p.server);
    }
  }

  testing::TempDir dir_;
  std::string server_, path_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<bool> drop_{false};
  std::thread thread_;
};

// A recording client on PipeWire's bridge ("record" from "vsource"), and a
// microphone memory on a queue of its own that reads it through
// PULSE_SERVER as it is when the memory is made; `read()` gives what the
// memory answers now.
bool startRecording(Child& app, const testing::PipeWireServer& server) {
  ClientSpec spec;
  spec.stream = "record";
  spec.device = "vsource";
  return testing::startClient(app, spec, server.server(), "", nullptr);
}

struct MicMemory {
  ThreadQueue queue;
  std::unique_ptr<PulseMicSource> mic = std::make_unique<PulseMicSource>(queue);
  MicReading remembered;
  std::string read() {
    queue.sync([&] { remembered = mic->read(); });
    return describe(remembered);
  }
  ~MicMemory() {
    queue.sync([&] { mic.reset(); });
  }
};

// A stream whose end the memory never hears of (the bridge dropped its
// events) must leave it within the bound: its client, alive and connected,
// would otherwise be a microphone user until the connection ends.
TEST(RememberedMicPipeWire, AStreamWhoseEndWasNotToldGoesWithinTheBound) {
  VESK_REQUIRE_TOOLS("pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon", "pactl");
  testing::PipeWireServer server;
  ASSERT_TRUE(server.start()) << "logs in " << server.dir();
  EventDroppingRelay relay(server.server().substr(std::strlen("unix:")));
  ASSERT_TRUE(relay.start());
  Child app;
  ASSERT_TRUE(startRecording(app, server));
  ScopedEnv pulseEnv("PULSE_SERVER", relay.server());
  MicMemory memory;
  const std::string listed = "mic " + std::to_string(app.pid()) + " ";
  ASSERT_TRUE(waitFor([&] { return memory.read().starts_with(listed); }, kSettle))
      << describe(memory.remembered);

  relay.dropEvents();
  app.writeLine("e");  // the call ends; the app stays
  EXPECT_TRUE(waitFor([&] { return memory.read().empty(); }, kMicBound))
      << describe(memory.remembered);
}

// A bridge that stops answering while somebody records: the memory cannot
// tell whether the recording goes on, and must say so within the bound
// rather than answer from a picture nobody vouches for; once the bridge
// answers again, the recorder is back.
TEST(RememberedMicPipeWire, ABridgeThatStopsAnsweringIsToldWithinTheBound) {
  VESK_REQUIRE_TOOLS("pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon", "pactl");
  testing::PipeWireServer server;
  ASSERT_TRUE(server.start()) << "logs in " << server.dir();
  Child app;
  ASSERT_TRUE(startRecording(app, server));
  ScopedEnv pulseEnv("PULSE_SERVER", server.server());
  MicMemory memory;
  const std::string listed = "mic " + std::to_string(app.pid()) + " ";
  ASSERT_TRUE(waitFor(
      [&] { return memory.read() == listed + "vesk_test_client vesk test client; "; }, kSettle))
      << describe(memory.remembered);

  ASSERT_EQ(::kill(server.bridgePid(), SIGSTOP), 0);
  struct Continue {
    pid_t pid;
    ~Continue() { ::kill(pid, SIGCONT); }
  } resume{server.bridgePid()};
  EXPECT_TRUE(waitFor(
      [&] { return memory.read().find("error E_AUDIO_SERVER") != std::string::npos; }, kMicBound))
      << describe(memory.remembered);
  EXPECT_FALSE(memory.remembered.whole);
  ::kill(server.bridgePid(), SIGCONT);
  EXPECT_TRUE(waitFor([&] { return memory.read().starts_with(listed); }, kSettle))
      << describe(memory.remembered);
}

INSTANTIATE_TEST_SUITE_P(Servers, RememberedPicture, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& server) {
                           return server.param ? "PipeWire" : "PulseAudio";
                         });

// The X steps below change what only the display's own events tell, and
// ask more than settling within a while: the memory must show the change
// at the first picture taken after the change is done (the server sends a
// client its events before it answers the one that made the change).

// The pids of a picture's windows, front to back.
std::vector<int32_t> owners(const XPicture& p) {
  std::vector<int32_t> out;
  if (p.ok())
    for (const WindowRecord& w : *p) out.push_back(w.pid);
  return out;
}

// The next picture from memory and from a full read; "" when they agree,
// else both.
std::string differs(X11Windows& memory, X11Windows& full, XPicture* reference) {
  XPicture remembered = memory.list();
  *reference = full.list();
  if (describe(remembered) == describe(*reference)) return "";
  return "from memory: " + describe(remembered) + "\nafresh:      " + describe(*reference);
}

// RandR monitors set and deleted come only as a ConfigureNotify of the
// root; with Screens::xinerama the memory takes Xinerama's screens and no
// RandR event, as on a server without RandR 1.5 (the server's Xinerama
// screens follow its monitors).
class RememberedScreens : public ::testing::TestWithParam<X11Windows::Screens> {};

TEST_P(RememberedScreens, FollowMonitorsSetAndDeletedAtTheNextPicture) {
  VESK_REQUIRE_TOOLS("Xvfb", "xrandr", "xdotool");
  testing::XServer x;  // 1280x1024, no window manager
  ASSERT_TRUE(x.start());
  ScopedEnv display("DISPLAY", x.display());
  X11Windows memory(X11Windows::Reading::fromMemory, GetParam());
  X11Windows full(X11Windows::Reading::fullRead, GetParam());
  Child app;
  ClientReport report;
  ClientSpec spec;
  spec.windows = {"150x120"};
  ASSERT_TRUE(testing::startClient(app, spec, "", x.display(), &report));
  ASSERT_EQ(report.windows.size(), 1u);
  auto run = [&](std::vector<std::string> argv) {
    Child tool;
    ASSERT_TRUE(tool.start(argv, {{"DISPLAY", x.display()}}));
    ASSERT_EQ(tool.wait(10s), 0) << argv[0] << " " << argv[1];
  };
  // On the right half of the screen.
  run({"xdotool", "windowmove", std::to_string(report.windows[0]), "900", "100"});
  XPicture reference = Status::because("not read");
  ASSERT_TRUE(waitFor([&] { return ownedBy(full.list(), app.pid()).size() == 1; }));
  ASSERT_EQ(differs(memory, full, &reference), "");

  const struct {
    std::vector<std::string> xrandr;
    size_t counted;  // the app's windows on a monitor after it
  } steps[] = {
      {{"--setmonitor", "vleft", "640/169x1024/271+0+0", "screen"}, 0},  // the screen's left half
      {{"--setmonitor", "vright", "640/169x1024/271+640+0", "none"}, 1},
      {{"--delmonitor", "vright"}, 0},
      {{"--delmonitor", "vleft"}, 1},  // the screen's own monitor again
  };
  for (const auto& step : steps) {
    std::vector<std::string> argv = {"xrandr"};
    argv.insert(argv.end(), step.xrandr.begin(), step.xrandr.end());
    run(argv);
    if (HasFatalFailure()) return;
    SCOPED_TRACE("xrandr " + step.xrandr[0] + " " + step.xrandr[1]);
    EXPECT_EQ(differs(memory, full, &reference), "");
    EXPECT_EQ(ownedBy(reference, app.pid()).size(), step.counted) << describe(reference);
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, RememberedScreens,
                         ::testing::Values(X11Windows::Screens::best,
                                           X11Windows::Screens::xinerama),
                         [](const ::testing::TestParamInfo<X11Windows::Screens>& screens) {
                           return screens.param == X11Windows::Screens::best ? "RandrMonitors"
                                                                             : "XineramaOnly";
                         });

// A reparenting window manager of twm's order, and no stacking list: asked
// to map the app's window, it maps its frame, reparents the window into it
// and maps it there, and sets WM_STATE on that window afterwards; the
// app's window was never viewable on the root. This test's own connection makes the frames, so
// a frame counts for this process until its client has WM_STATE.
class FrameMaker {
 public:
  explicit FrameMaker(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (!ok()) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    const char name[] = "WM_STATE";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, sizeof name - 1, name), nullptr);
    wmState_ = atom ? atom->atom : XCB_NONE;
    std::free(atom);
  }
  ~FrameMaker() { xcb_disconnect(c_); }
  bool ok() const { return !xcb_connection_has_error(c_); }

  xcb_window_t frame() {
    xcb_window_t f = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, f, root_, 100, 100, 300, 300, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(c_, f);
    sync();
    return f;
  }
  // Takes in the app's window, never mapped before, and maps it.
  void reparent(xcb_window_t w, xcb_window_t into) {
    xcb_reparent_window(c_, w, into, 0, 0);
    xcb_map_window(c_, w);
    sync();
  }
  void setWmState(xcb_window_t w, bool set) {
    const uint32_t normal[] = {1, XCB_NONE};
    if (set)
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, wmState_, wmState_, 32, 2, normal);
    else
      xcb_delete_property(c_, w, wmState_);
    sync();
  }

 private:
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_connection_t* c_;
  xcb_window_t root_ = XCB_NONE;
  xcb_atom_t wmState_ = XCB_NONE;
};

TEST(RememberedFrames, CountTheAppOnceWmStateLandsInsideAFrame) {
  VESK_REQUIRE_TOOLS("Xvfb");
  testing::XServer x;
  ASSERT_TRUE(x.start(/*withWindowManager=*/false));
  ScopedEnv display("DISPLAY", x.display());
  X11Windows memory;
  X11Windows full(X11Windows::Reading::fullRead);
  Child app;
  ClientReport report;
  ClientSpec spec;
  spec.windows = {"200x200:unmapped"};
  ASSERT_TRUE(testing::startClient(app, spec, "", x.display(), &report));
  ASSERT_EQ(report.windows.size(), 1u);
  const xcb_window_t window = report.windows[0];
  FrameMaker wm(x.display());
  ASSERT_TRUE(wm.ok());
  const int32_t self = static_cast<int32_t>(::getpid());
  const int32_t appPid = static_cast<int32_t>(app.pid());
  XPicture reference = Status::because("not read");
  ASSERT_EQ(differs(memory, full, &reference), "");
  ASSERT_EQ(owners(reference), std::vector<int32_t>{});

  xcb_window_t frame = XCB_NONE;
  const struct {
    const char* what;
    std::function<void()> act;
    std::vector<int32_t> owners;  // front to back
  } steps[] = {
      {"an empty frame mapped", [&] { frame = wm.frame(); }, {self}},
      {"the app's window reparented into it and mapped", [&] { wm.reparent(window, frame); },
       {self}},
      {"WM_STATE set on the app's window", [&] { wm.setWmState(window, true); }, {appPid}},
      {"WM_STATE deleted", [&] { wm.setWmState(window, false); }, {self}},
      {"WM_STATE set again", [&] { wm.setWmState(window, true); }, {appPid}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(differs(memory, full, &reference), "");
    EXPECT_EQ(owners(reference), step.owners) << describe(reference);
  }
}


}  // namespace
}  // namespace vesk::linux_os
