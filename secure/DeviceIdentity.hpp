#pragma once

// The installation's stable device id: the MD5 digest, as 32 upper-case hex
// digits, of the machine's identity text.  The same machine always reports
// the same id; the id is computed once per process, on first use, and kept
// even if its sources change.  Library corvel_runtime_secure.
//
// The identity text is the first non-empty of:
//   1. the environment variable CORVEL_MACHINE_ID (at most 1023 characters);
//   2. /etc/machine-id (at most its first 1023 bytes, line ends at its end
//      removed);
//   3. the hardware address of a network interface: the first interface, in
//      the host's order, whose name starts with "ens", else "bridge", else
//      "en", and whose hardware address is known.
// With none, "cannot obtain machine ID" is logged at fatal level and the id
// is empty; the process goes on.

#include <functional>
#include <string>
#include <vector>

// The device id: 32 upper-case hex digits, or empty.  The first call (from
// any thread) computes it; concurrent first calls compute it once and all
// see the finished text.  The text stays valid for the life of the process.
const char* getDeviceId();
// Computes the id unless it was computed already.
void initDeviceId();

namespace DeviceIdentity
{

// One interface as the identity sees it: its name and its hardware address
// as text ("00:1A:2B:3C:4D:5E"), empty when unknown.
struct InterfaceAddress
{
    std::string name;
    std::string hardwareAddress;
};

// Where the identity comes from.  The defaults are the host's; tests give
// their own file and interfaces.
struct Sources
{
    // Environment variable read first.
    std::string variable = "CORVEL_MACHINE_ID";
    // File read when the variable gives nothing.
    std::string machineIdPath = "/etc/machine-id";
    // Lists the interfaces when neither gives anything; called at most once.
    std::function<std::vector<InterfaceAddress>()> interfaces;
};

// The host's interfaces with their hardware addresses, in the host's order.
std::vector<InterfaceAddress> hostInterfaces();

// The hardware address of the first interface, in list order, whose name
// starts with "ens"; when none matches, "bridge"; then "en".  Interfaces
// without a hardware address never match.  Empty when none does.
std::string interfaceIdentity(const std::vector<InterfaceAddress>& interfaces);

// The identity text from sources (see the file comment); empty when there
// is none.
std::string identityText(const Sources& sources);

// The device id of an identity text: MD5 as 32 upper-case hex digits; empty
// for an empty text.
std::string deviceIdOf(const std::string& identity);

// identityText then deviceIdOf, logging the fatal message when there is no
// identity.  Computes afresh on every call; getDeviceId keeps the first.
std::string computeDeviceId(const Sources& sources);

} // namespace DeviceIdentity
