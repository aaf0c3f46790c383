#pragma once

// Reads a Kestrin core device's talk-group document into talk-group assets:
// one per readable element of "talkGroups", each carrying the device's id
// ("thingInfo" / "id") as its asset id.
//
// The document comes from any device on the LAN, and its groups reach the
// host and the engine's own group creation.  An element passes whole, with
// what secures and restricts its talk group (media password, advertising
// block), except the members that would point the engine at other hosts,
// files or devices of this machine, or inject faults
// (DiscoveredGroupMembers::kLocal): those keep the group default, and the
// document's reading is logged once, naming them.
//
// Pure: no I/O, no clock, no state; any thread.

#include "config/TalkgroupAsset.hpp"

#include <vector>

class KestrinParser
{
public:
    static constexpr const char* kTag = "KestrinParser";
    // Talk-group elements read from one document; later ones are skipped
    // with a warning.  A device's document may be 1 MiB, room for some
    // hundred thousand short elements: each becomes a full group record and,
    // in the manager, a report and a task on the engine's main queue, whose
    // 10 ms audio work would wait seconds behind hundreds of megabytes.  The
    // asset table keeps no more than this many talk groups anyway (the
    // manager's kMaxEntriesPerMap), and a real device lists a few dozen.
    static constexpr size_t kMaxTalkGroups = 1024;

    // Appends the document's assets to list, in document order, and returns
    // true; a document without readable elements gives true and adds
    // nothing.  Refuses (false, list emptied) a null or empty text, text that
    // is not strict JSON, a top-level value other than an object or null, and
    // a document without talk groups (logged at error level).  An element
    // that the group reader refuses, one a member of which (or of an address
    // or transmit record in it) has a JSON type its reader does not read, or
    // any element when the device has no string id, is skipped silently;
    // elements past kMaxTalkGroups are not read (warned).  Members that a
    // discovered group never takes are taken out before any check, and named
    // in one warning per document.
    static bool parse(std::vector<ConfigurationObjects::TalkgroupAsset>& list, const char* document);
};
