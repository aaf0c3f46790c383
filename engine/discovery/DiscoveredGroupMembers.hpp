#pragma once

// What a talk group learnt from the network may not carry into a group of
// ours.  A discovered definition passes whole, with what secures and
// restricts it (its media password, "lbCrypto", "blockAdvertising"), except
// the members that would point this engine at other hosts, at files or
// devices of this machine, or inject faults:
// - "vantors", "vantorCluster": relay servers to connect to, with the
//   credentials to present there;
// - "audio": this machine's microphones and speakers, their gains and levels;
// - "rxCapture", "txCapture": packet capture files written under a prefix
//   the document names;
// - "rxImpairment", "txImpairment": loss, delay and corruption injected for
//   tests;
// - "timeline": recording to this engine's database and audio files;
// - "interfaceName": a network interface of this machine, which the device
//   cannot know (the group takes the engine's default interface);
// - "appTransport": a network device that the host application provides.
//
// Pure; any thread.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace DiscoveredGroupMembers
{

inline constexpr std::array<std::string_view, 10> kLocal = {
    "vantors",      "vantorCluster", "audio",    "rxCapture",     "txCapture",
    "rxImpairment", "txImpairment",  "timeline", "interfaceName", "appTransport",
};

// True for a member named in kLocal.
bool isLocal(std::string_view member);

// Erases every kLocal member from definition (which need not be an object)
// and returns the names of those it carried, in kLocal's order.  With
// defaults (a definition as the Group writer writes a default record), a
// member whose value equals its value there is erased without being named:
// a definition handed on by our own writer always holds those members.
std::vector<std::string_view> takeOutLocal(nlohmann::json& definition, const nlohmann::json* defaults = nullptr);

// The names joined by ", ", for log lines.
std::string joinNames(const std::vector<std::string_view>& names);

} // namespace DiscoveredGroupMembers
