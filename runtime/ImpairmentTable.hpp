#pragma once

// The transport impairment table: a small file that every process on the
// machine maps into memory, so that a test tool can raise a group's packet
// loss, jitter and error rates while the daemon runs.  A lookup never lowers
// what the group's own configuration asks for; it only raises it.
//
// File layout (5136 bytes, integers in the machine's byte order):
//   header, 16 bytes: "MIKV", version u32 = 1, entry count u64 = 64
//   64 entries of 80 bytes:
//     0  name[48]   zero-terminated, at most 47 characters; "" = free slot,
//                   "*" = applies to every group
//     48 i32 receive loss %      52 i32 transmit loss %
//     56 i32 receive jitter ms   60 i32 transmit jitter ms
//     64 i32 receive error %     68 i32 transmit error %
//     72 8 bytes reserved, zero
//
// The file is opened without following a symbolic link at its path, created
// 0600, and refused (one log line, then the table counts as empty) when it
// belongs to another user: a file at a fixed name in a shared folder must not
// let another local user steer the daemon or make it write through a link.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace ImpairmentTable
{

constexpr size_t kHeaderBytes = 16;
constexpr size_t kEntryBytes = 80;
constexpr size_t kEntryCount = 64;
constexpr size_t kFileBytes = kHeaderBytes + kEntryCount * kEntryBytes;  // 5136
constexpr size_t kNameBytes = 48;
constexpr size_t kMaxNameChars = kNameBytes - 1;
constexpr uint32_t kVersion = 1;
constexpr int32_t kMaxPercentage = 100;
constexpr const char* kWildcard = "*";
constexpr const char* kPathVariable = "HCX_IMPAIR_PATH";
constexpr const char* kDefaultPath = "/tmp/hcx-transport-impair";

// An entry's fields, by their offset in the entry.
enum class Field : size_t
{
    rxLoss = 48,
    txLoss = 52,
    rxJitterMs = 56,
    txJitterMs = 60,
    rxError = 64,
    txError = 68,
};

// One set of values for set(); a negative value leaves its field unchanged.
struct Values
{
    int32_t rxLoss = -1;
    int32_t txLoss = -1;
    int32_t rxJitterMs = -1;
    int32_t txJitterMs = -1;
    int32_t rxError = -1;
    int32_t txError = -1;
};

// The table's logic over one image of kFileBytes bytes, 8-byte aligned: the
// shared mapping, or any buffer.  Never reads or writes outside the image,
// whatever bytes another process left in it (names without a terminator
// included).
//
// Each field and name byte is read and written as a relaxed atomic, so a
// lookup racing a change sees the old or the new value of each field.
// Changes must be serialised by the caller (Table holds a mutex).
class TableView
{
public:
    explicit TableView(uint8_t* image) : _image(image) {}

    // "MIKV", version 1 and count 64.
    bool headerValid() const;
    // When the header is not valid: zeroes everything after the magic and
    // version (every entry), then writes count, magic and version.
    void initialiseIfNeeded();

    // The field of the first entry whose name equals `name`; 0 when name is
    // null, empty, 48 or more characters long, or matches nothing.
    int32_t namedField(const char* name, Field field) const;
    // The field of the first entry named exactly "*"; 0 when there is none.
    int32_t wildcardField(Field field) const;
    // The largest of max(requested, 0), the named entry's and the wildcard
    // entry's field (and otherName's entry's when otherName is given).
    int32_t effective(int32_t requested, Field field, const char* name, const char* otherName) const;

    // Sets the entry `name`, taking the first free slot when there is none.
    // Percentages are capped at 100, jitters are not.  False for a null or
    // empty name, a name of 48 or more characters (no lookup could ever find
    // it) or a full table.
    bool set(const char* name, const Values& values);
    // Zeroes the first entry named `name`, if any.
    void remove(const char* name);
    // Zeroes every entry; the header stays.
    void clear();

    // A name prepared for matching a whole slot name a word at a time.
    struct NameKey
    {
        // The name's bytes and its terminator, zero-padded to the slot size.
        uint64_t words[kNameBytes / 8] = {};
        // Which bytes of each word must match: the name's and its terminator.
        uint64_t masks[kNameBytes / 8] = {};
        // Words holding those bytes; 0 for a name no slot can hold (null,
        // empty, or 48 characters and more), which matches nothing.
        size_t wordCount = 0;

        explicit NameKey(const char* name);
    };

private:
    // Slot of the first entry named by `key`; -1 when none.  *freeSlot (when
    // given) receives the first free slot, -1 when none.
    int findEntry(const NameKey& key, int* freeSlot) const;
    bool slotMatches(size_t slot, const NameKey& key) const;
    uint8_t* entry(size_t slot) const { return _image + kHeaderBytes + slot * kEntryBytes; }
    int32_t readField(size_t slot, Field field) const;
    void writeField(size_t slot, Field field, int32_t value);
    void zero(size_t offset, size_t length);

    uint8_t* _image;
};

// One table file, mapped shared for the life of the object.
//
// Thread safety: every operation may be called from any thread.  open and
// the changes are serialised by the object's mutex; lookups read the mapping
// without a lock, cheaply enough for every packet.
class Table
{
public:
    Table() = default;
    // Unmaps.  Only when no other thread can still use the table.
    ~Table();

    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // Maps the file at `path` once; later calls return true at once (whatever
    // path they give).  Creates a missing file (0600), sizes it to 5136
    // bytes and (re)initialises a foreign or damaged header as an empty
    // table.  False, with the file left alone, when the path is a symbolic
    // link, is not a regular file, belongs to another user (logged once per
    // path), or cannot be opened, sized or mapped; the next call tries again.
    bool open(const std::string& path);
    bool isOpen() const { return _image.load(std::memory_order_acquire) != nullptr; }
    // The mapped file's path; empty while not open.
    std::string path() const;

    // Effective values: max(requested, 0) raised to the table's entry for the
    // group (and otherName) and its wildcard entry; isTx picks the transmit
    // field.  Without a table, max(requested, 0).
    int32_t lossPercentage(int32_t requested, bool isTx, const char* groupId) const;
    int32_t lossPercentage(int32_t requested, bool isTx, const char* groupId, const char* otherName) const;
    int32_t jitterMs(int32_t requested, bool isTx, const char* groupId) const;
    int32_t errorPercentage(int32_t requested, bool isTx, const char* groupId) const;
    // The loss decision for one packet with a roll drawn evenly from 1 to
    // 100: true when the effective loss p > 0 and 0 < roll <= p.
    bool shouldDrop(int32_t requested, bool isTx, const char* groupId, int32_t roll) const;
    bool shouldDrop(int32_t requested, bool isTx, const char* groupId, const char* otherName, int32_t roll) const;

    // TableView::set, remove and clear on the mapping; false without a table
    // (and, for set and remove, for an unusable name).
    bool set(const char* name, const Values& values);
    bool remove(const char* name);
    bool clear();

private:
    int32_t effective(int32_t requested, Field field, const char* name, const char* otherName) const;

    mutable std::mutex _mutex;
    // Null until mapped; set once, under _mutex.
    std::atomic<uint8_t*> _image{nullptr};
    int _fd = -1;            // guarded by _mutex; kept open while mapped
    std::string _path;       // guarded by _mutex
    std::string _refusedPath;  // guarded by _mutex; the last foreign file logged
};

// The path of the process's table: HCX_IMPAIR_PATH when set and not empty,
// else kDefaultPath.
std::string configuredPath();

// The process's table at configuredPath(), mapped on first use and kept for
// the life of the process.  The groups' receive and send paths use
// lossPercentage and jitterMs; the rest serves outside tools and tests.
bool open();
// The table's path; empty when it cannot be opened.
std::string getPath();
int32_t lossPercentage(int32_t requested, bool isTx, const char* groupId);
int32_t lossPercentage(int32_t requested, bool isTx, const char* groupId, const char* otherName);
int32_t jitterMs(int32_t requested, bool isTx, const char* groupId);
int32_t errorPercentage(int32_t requested, bool isTx, const char* groupId);
bool shouldDrop(int32_t requested, bool isTx, const char* groupId, int32_t roll);
bool shouldDrop(int32_t requested, bool isTx, const char* groupId, const char* otherName, int32_t roll);
// Negative arguments leave their fields unchanged.
bool set(const char* name, int32_t rxLoss, int32_t txLoss, int32_t rxJitterMs, int32_t txJitterMs, int32_t rxError,
         int32_t txError);
bool remove(const char* name);
bool clear();

} // namespace ImpairmentTable
