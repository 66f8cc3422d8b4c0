// One listing of the audio server, as libpulse reports it (from a PulseAudio
// server or PipeWire's pipewire-pulse), and the rule that turns it into the
// processes that use audio input. No libpulse type here: the listing is
// copied out of the server's replies, so the rule can be tested on tables.
//
// What the server reports of a client's process (its pid, binary and name)
// is the client's own claim, except PipeWire's "pipewire.sec.pid", which the
// server takes from the kernel (SO_PEERCRED) for a native PipeWire client.
// The clients of PipeWire's PulseAudio bridge are the bridge's connections,
// so their "pipewire.sec.pid" is the bridge's own pid. Claims are checked
// against /proc before a pid is believed.
//
// A client in a sandbox of its own pid namespace (every Flatpak app) claims
// its pid in that namespace, which names nobody, or somebody else, here. The
// kernel's /proc/PID/status "NSpid:" gives every process's innermost pid, so
// the processes here whose innermost pid is the claimed one are candidates.
// The bridge tags the client of a Flatpak app with the app id that it reads
// at connection time from /proc/PID/root/.flatpak-info of the peer
// ("pipewire.access.portal.app_id", with "pipewire.client.access" =
// "flatpak"); the client's own properties, sent later, may overwrite both
// keys (as of PipeWire 0.3.65), so the tag only narrows the candidates to
// those whose own /.flatpak-info holds that id, as does the claimed binary.
// Only "pipewire.sec.*" is beyond a client's reach, and there the bridge's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "linux/identity/proc_identity.h"

namespace vesk::linux_os {

inline constexpr uint32_t kNoIndex = 0xFFFFFFFFu;  // PA_INVALID_INDEX

// A recording stream.
struct SourceOutput {
  uint32_t index = kNoIndex;
  uint32_t client = kNoIndex;  // none for streams a server module made
  uint32_t source = kNoIndex;  // none while the stream has no source
  bool corked = false;
  std::string resampleMethod;  // "peaks" for a peak meter
  bool streamMonitor = false;  // PipeWire's "stream.monitor" = "true"

  bool operator==(const SourceOutput&) const = default;
};

struct Source {
  uint32_t index = kNoIndex;
  bool monitorOfSink = false;
};

// A property's value as the server hands it over (`size` bytes at `data`,
// null when the property is not set): its bytes up to the first NUL, all of
// them when there is none. A client sets its properties as it likes: a text
// ends in a NUL, but raw bytes of any size may have none, or several.
std::optional<std::string> propertyText(const void* data, size_t size);

// A client's properties, propertyText of each as the server holds them.
struct Client {
  uint32_t index = kNoIndex;
  std::optional<std::string> processId;   // application.process.id
  std::optional<std::string> binary;      // application.process.binary
  std::optional<std::string> appName;     // application.name
  std::optional<std::string> secPid;      // pipewire.sec.pid
  std::optional<std::string> api;         // client.api ("pipewire-pulse" on the bridge)
  std::optional<std::string> flatpakTag;  // pipewire.access.portal.app_id
};

struct AudioListing {
  bool pipewire = false;           // the server is PipeWire's, so pipewire.sec.pid is its own
  uint32_t selfClient = kNoIndex;  // the helper's own client
  uint64_t generation = 0;         // of the picture it was taken from; 0: asked afresh
  std::vector<SourceOutput> outputs;
  std::vector<Source> sources;
  std::vector<Client> clients;
};

// A process with at least one recording stream.
struct AudioProcess {
  int32_t pid = 0;
  // At least one of its streams captures: not corked, from a known source
  // that is not the monitor of a sink, and not a peak meter.
  bool capturing = false;
  // The first non-empty application name among its clients.
  std::optional<std::string> appName;
  // The binary its clients claim, for when /proc cannot name the process.
  std::optional<std::string> claimedBinary;
  std::vector<uint32_t> outputs;
};

bool captures(const SourceOutput& output, const std::vector<Source>& sources);

// Whether `client`'s pipewire.sec.pid names its own process: only on a
// PipeWire server, and only for a native PipeWire client. A client of the
// PulseAudio bridge (client.api "pipewire-pulse") has the bridge's pid
// there, which is also the one on the helper's own client (`bridgeSecPid`,
// none when unknown), whatever else the client says of itself.
bool secPidIsOwn(const Client& client, bool pipewire,
                 const std::optional<std::string>& bridgeSecPid);

// The pid a client's process is believed to have: its kernel-given
// pipewire.sec.pid when `secPidIsOwn` and /proc has that pid; else the
// claimed application.process.id when /proc has it and, if the client names
// its binary, /proc agrees with that name. None otherwise.
std::optional<int32_t> verifiedPid(const Client& client, bool secPidIsOwn,
                                   const ProcIdentity& proc);

// The pid of a client that claims its pid inside a sandbox: the one process
// of `nested` whose innermost pid is the claimed one, whose /.flatpak-info
// names the app of the bridge's tag when the client has one (on PipeWire
// only), and which runs the claimed binary when the client names one. None
// when no candidate, or more than one, remains.
std::optional<int32_t> sandboxedPid(const Client& client, bool pipewire,
                                    const std::vector<NestedProcess>& nested,
                                    const ProcIdentity& proc);

// Whether `proc` cannot show the audio server's processes: on a PipeWire
// server, the pid the server took from the kernel for the helper's own
// client (the bridge's pid, counted in the server's pid namespace) is not
// in `proc`. That happens when the helper runs in a pid namespace of its
// own (a Flatpak or bubblewrap sandbox) while the server is the desktop's:
// the kernel translates a peer's pid into the namespace of whoever asks,
// and the server asked in its own. A PulseAudio server takes every pid on
// the client's word, so there it cannot be told: false.
bool processesHidden(const AudioListing& listing, const ProcIdentity& proc);

// The processes with recording streams, sorted by pid; streams of clients
// with neither a verified pid nor a sandboxed one, streams no client owns
// and `selfPid` are left out. /proc is walked for nested processes once,
// and only when a claim cannot be verified as it stands.
std::vector<AudioProcess> audioProcesses(const AudioListing& listing, const ProcIdentity& proc,
                                         int32_t selfPid);

}  // namespace vesk::linux_os
