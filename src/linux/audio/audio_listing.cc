#include "linux/audio/audio_listing.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace vesk::linux_os {

std::optional<std::string> propertyText(const void* data, size_t size) {
  if (!data) return std::nullopt;
  const char* bytes = static_cast<const char*>(data);
  const void* nul = std::memchr(bytes, 0, size);
  return std::string(bytes, nul ? static_cast<const char*>(nul) - bytes : size);
}

bool captures(const SourceOutput& output, const std::vector<Source>& sources) {
  if (output.corked || output.streamMonitor || output.resampleMethod == "peaks") return false;
  if (output.source == kNoIndex) return false;
  for (const Source& s : sources)
    if (s.index == output.source) return !s.monitorOfSink;
  return false;  // a source the listing does not know
}

bool secPidIsOwn(const Client& client, bool pipewire,
                 const std::optional<std::string>& bridgeSecPid) {
  return pipewire && client.secPid && client.api != "pipewire-pulse" &&
         client.secPid != bridgeSecPid;
}

bool processesHidden(const AudioListing& listing, const ProcIdentity& proc) {
  if (!listing.pipewire) return false;
  for (const Client& c : listing.clients) {
    if (c.index != listing.selfClient || !c.secPid) continue;
    std::optional<int32_t> bridge = parsePid(*c.secPid);
    return bridge && !proc.exists(*bridge);
  }
  return false;
}

std::optional<int32_t> verifiedPid(const Client& client, bool secPidIsOwn,
                                   const ProcIdentity& proc) {
  if (secPidIsOwn && client.secPid) {
    auto pid = parsePid(*client.secPid);
    if (pid && proc.exists(*pid)) return pid;
  }
  if (!client.processId) return std::nullopt;
  auto pid = parsePid(*client.processId);
  if (!pid || !proc.exists(*pid)) return std::nullopt;
  if (client.binary && !proc.runs(*pid, *client.binary)) return std::nullopt;
  return pid;
}

std::optional<int32_t> sandboxedPid(const Client& client, bool pipewire,
                                    const std::vector<NestedProcess>& nested,
                                    const ProcIdentity& proc) {
  if (!client.processId) return std::nullopt;
  auto claimed = parsePid(*client.processId);
  if (!claimed) return std::nullopt;
  bool tagged = pipewire && client.api == "pipewire-pulse" && client.flatpakTag;
  std::optional<int32_t> found;
  for (const NestedProcess& p : nested) {
    if (p.innermost != *claimed) continue;
    if (tagged && proc.flatpakId(p.pid) != client.flatpakTag) continue;
    if (client.binary && !proc.runs(p.pid, *client.binary)) continue;
    if (found) return std::nullopt;  // more than one
    found = p.pid;
  }
  return found;
}

std::vector<AudioProcess> audioProcesses(const AudioListing& listing, const ProcIdentity& proc,
                                         int32_t selfPid) {
  std::map<uint32_t, const Client*> clients;
  for (const Client& c : listing.clients) clients.emplace(c.index, &c);
  std::optional<std::string> bridgeSecPid;
  if (auto self = clients.find(listing.selfClient); self != clients.end())
    bridgeSecPid = self->second->secPid;

  std::map<uint32_t, std::optional<int32_t>> pidOfClient;  // checked once per listing
  std::optional<std::vector<NestedProcess>> nested;        // walked once, when needed
  auto pidOf = [&](const Client& c) {
    bool own = secPidIsOwn(c, listing.pipewire, bridgeSecPid);
    if (auto pid = verifiedPid(c, own, proc)) return pid;
    if (!c.processId) return std::optional<int32_t>();
    if (!nested) nested = proc.nestedProcesses();
    return sandboxedPid(c, listing.pipewire, *nested, proc);
  };
  std::map<int32_t, AudioProcess> byPid;
  for (const SourceOutput& out : listing.outputs) {
    auto client = clients.find(out.client);
    if (client == clients.end()) continue;
    auto known = pidOfClient.find(out.client);
    if (known == pidOfClient.end())
      known = pidOfClient.emplace(out.client, pidOf(*client->second)).first;
    if (!known->second || *known->second == selfPid) continue;

    AudioProcess& p = byPid[*known->second];
    p.pid = *known->second;
    p.outputs.push_back(out.index);
    if (captures(out, listing.sources)) p.capturing = true;
    const Client& c = *client->second;
    if (!p.appName && c.appName && !c.appName->empty()) p.appName = c.appName;
    if (!p.claimedBinary && c.binary && !c.binary->empty()) p.claimedBinary = c.binary;
  }

  std::vector<AudioProcess> out;
  out.reserve(byPid.size());
  for (auto& [pid, p] : byPid) out.push_back(std::move(p));
  return out;
}

}  // namespace vesk::linux_os
