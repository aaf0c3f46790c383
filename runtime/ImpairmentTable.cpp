/*
 * Looks up and edits named loss, jitter and error values in a fixed-size table that lives in a
 * memory-mapped file. TableView does the work on the raw bytes: a name becomes a NameKey, the
 * slots are scanned in order, and a matching slot's fields are read or written. Table owns the
 * mapping and adds the mutex that serialises changes, while lookups go straight to the published
 * image pointer. The free functions at the end forward to one process-wide Table and try to open
 * it first on each call, so a lookup works with or without a file.
 */
#include "runtime/ImpairmentTable.hpp"

#include "runtime/Logger.hpp"
#include "runtime/utils/Env.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace ImpairmentTable
{

namespace
{

constexpr const char* kTag = "ImpairmentTable";
constexpr uint8_t kMagic[4] = {'M', 'I', 'K', 'V'};
constexpr size_t kVersionOffset = 4;
constexpr size_t kCountOffset = 8;
constexpr mode_t kFileMode = 0600;

// The image is shared with other processes, which the mutex in Table cannot hold off, so its bytes
// go through these atomic helpers instead of plain reads and writes.
uint8_t loadByte(const uint8_t* at)
{
    return __atomic_load_n(at, __ATOMIC_RELAXED);
}

void storeByte(uint8_t* at, uint8_t value)
{
    __atomic_store_n(at, value, __ATOMIC_RELAXED);
}

// Needs an 8-byte aligned address. Slot names have one when the image does, because the header (16
// bytes) and each entry (80 bytes) are multiples of 8.
uint64_t loadU64(const uint8_t* at)
{
    return __atomic_load_n(reinterpret_cast<const uint64_t*>(at), __ATOMIC_RELAXED);
}

uint32_t loadU32(const uint8_t* at)
{
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(at), __ATOMIC_RELAXED);
}

void storeU32(uint8_t* at, uint32_t value)
{
    __atomic_store_n(reinterpret_cast<uint32_t*>(at), value, __ATOMIC_RELAXED);
}

// Length of a name a slot can hold and a lookup can match; SIZE_MAX when the
// name is null, empty or too long.
size_t usableNameLength(const char* name)
{
    if (name == nullptr || name[0] == 0) {
        return SIZE_MAX;
    }
    // The bound stops the read after 48 bytes even if the caller's string is longer. A result of
    // 48 means no terminator was found in that span, so 47 characters are accepted and 48 are not.
    const size_t length = ::strnlen(name, kNameBytes);
    return length <= kMaxNameChars ? length : SIZE_MAX;
}

Field pick(bool isTx, Field rx, Field tx)
{
    return isTx ? tx : rx;
}

} // namespace

// ---------------------------------------------------------------------------
// TableView

bool TableView::headerValid() const
{
    for (size_t i = 0; i < sizeof(kMagic); ++i) {
        if (loadByte(_image + i) != kMagic[i]) {
            return false;
        }
    }
    // The count is a u64 in the machine's order: its low word comes first on
    // the little-endian machines the format is used on.
    return loadU32(_image + kVersionOffset) == kVersion && loadU32(_image + kCountOffset) == kEntryCount &&
           loadU32(_image + kCountOffset + 4) == 0;
}

void TableView::initialiseIfNeeded()
{
    if (headerValid()) {
        return;
    }
    // Covers bytes 8 to 5135, the count and all the entries, so whatever a file with an unknown
    // header held cannot be taken for entries.
    zero(kCountOffset, kFileBytes - kCountOffset);
    storeU32(_image + kCountOffset, static_cast<uint32_t>(kEntryCount));
    for (size_t i = 0; i < sizeof(kMagic); ++i) {
        storeByte(_image + i, kMagic[i]);
    }
    // Stored last: in a file that began as zeroes, headerValid turns true only with this store,
    // after the entries, count and magic have been written.
    storeU32(_image + kVersionOffset, kVersion);
}

// Clears whole 4-byte words only; a remainder shorter than 4 would stay untouched. The lengths
// passed in here (5128, 80 and 5120) are all multiples of 4.
void TableView::zero(size_t offset, size_t length)
{
    // Word stores: every field a lookup reads changes whole.
    for (size_t at = offset; at + 4 <= offset + length; at += 4) {
        storeU32(_image + at, 0);
    }
}

// The enum value is the byte offset inside the entry. For slot 2 and rxJitterMs the address is 16
// + 2 x 80 + 56 = byte 232 of the image.
int32_t TableView::readField(size_t slot, Field field) const
{
    return static_cast<int32_t>(loadU32(entry(slot) + static_cast<size_t>(field)));
}

void TableView::writeField(size_t slot, Field field, int32_t value)
{
    storeU32(entry(slot) + static_cast<size_t>(field), static_cast<uint32_t>(value));
}

TableView::NameKey::NameKey(const char* name)
{
    const size_t length = usableNameLength(name);
    // Leaves wordCount at 0, which slotMatches turns into no match for every slot.
    if (length == SIZE_MAX) {
        return;
    }
    uint8_t bytes[kNameBytes] = {};
    uint8_t mask[kNameBytes] = {};
    std::memcpy(bytes, name, length);
    // One byte more than the name, so the terminator is compared too. Without it "abc" would also
    // match a slot named "abcd".
    std::memset(mask, 0xFF, length + 1);
    // Copying the bytes as they lie gives the words the same byte order as words loaded from a
    // slot, so they compare directly on any machine.
    std::memcpy(words, bytes, sizeof(words));
    std::memcpy(masks, mask, sizeof(masks));
    // Counts the word that holds the terminator: 7 characters need 1 word, 8 characters need 2
    // because the terminator starts the second, and 47 need all 6.
    wordCount = length / 8 + 1;
}

bool TableView::slotMatches(size_t slot, const NameKey& key) const
{
    // Equal characters, then the terminator right after them; what follows
    // the terminator does not count.  A slot whose 48 bytes hold no
    // terminator matches no name.
    const uint8_t* slotName = entry(slot);
    for (size_t i = 0; i < key.wordCount; ++i) {
        // XOR leaves bits set where the two words differ, and the mask drops the differences
        // beyond the terminator.
        if (((loadU64(slotName + i * 8) ^ key.words[i]) & key.masks[i]) != 0) {
            return false;
        }
    }
    // An unusable key skips the loop above, so it has to be rejected here or it would match every
    // slot.
    return key.wordCount > 0;
}

// The first match in slot order wins. The free slot is the first one passed before the scan ended,
// so it describes the whole table only when the result is -1.
int TableView::findEntry(const NameKey& key, int* freeSlot) const
{
    if (freeSlot != nullptr) {
        *freeSlot = -1;
    }
    for (size_t slot = 0; slot < kEntryCount; ++slot) {
        // A free slot is skipped and does not end the scan, since remove can leave gaps ahead of
        // entries still in use.
        if (loadByte(entry(slot)) == 0) {
            if (freeSlot != nullptr && *freeSlot < 0) {
                *freeSlot = static_cast<int>(slot);
            }
            continue;
        }
        if (slotMatches(slot, key)) {
            return static_cast<int>(slot);
        }
    }
    return -1;
}

int32_t TableView::namedField(const char* name, Field field) const
{
    const int slot = findEntry(NameKey(name), nullptr);
    // A missing entry and a stored 0 look the same to the caller.
    return slot < 0 ? 0 : readField(static_cast<size_t>(slot), field);
}

int32_t TableView::wildcardField(Field field) const
{
    return namedField(kWildcard, field);
}

int32_t TableView::effective(int32_t requested, Field field, const char* name, const char* otherName) const
{
    // One scan for every name: this runs for every packet of a group.
    static const NameKey wildcard(kWildcard);
    // Built on the first call and reused, so later calls prepare only the two names passed in.
    const NameKey named(name);
    const NameKey other(otherName);
    // Starting from the request and only taking maxima keeps the result from falling below it.
    // With a request of 5, a named value of 3 and a wildcard value of 10, the result is 10; a
    // negative value in a slot changes nothing.
    int32_t result = std::max(requested, 0);
    bool wildcardFound = false;
    // A name that cannot match counts as already found; otherwise a null otherName would force a
    // scan of all 64 slots every time.
    bool namedFound = named.wordCount == 0;
    bool otherFound = other.wordCount == 0;
    for (size_t slot = 0; slot < kEntryCount && !(wildcardFound && namedFound && otherFound); ++slot) {
        if (loadByte(entry(slot)) == 0) {
            continue;
        }
        // Once a name is found, later slots with the same name are ignored, which agrees with
        // findEntry's first match. One slot may satisfy several of the three names at once.
        const bool isWildcard = !wildcardFound && slotMatches(slot, wildcard);
        const bool isNamed = !namedFound && slotMatches(slot, named);
        const bool isOther = !otherFound && slotMatches(slot, other);
        if (isWildcard || isNamed || isOther) {
            result = std::max(result, readField(slot, field));
        }
        wildcardFound = wildcardFound || isWildcard;
        namedFound = namedFound || isNamed;
        otherFound = otherFound || isOther;
    }
    return result;
}

bool TableView::set(const char* name, const Values& values)
{
    const size_t length = usableNameLength(name);
    if (length == SIZE_MAX) {
        return false;
    }
    int freeSlot = -1;
    int slot = findEntry(NameKey(name), &freeSlot);
    if (slot < 0) {
        if (freeSlot < 0) {
            return false;
        }
        slot = freeSlot;
        const size_t at = kHeaderBytes + static_cast<size_t>(slot) * kEntryBytes;
        // A new entry starts with all its fields at 0, so those the caller leaves negative read as
        // 0. The zeroes also supply the terminator, as the loop below writes only the characters.
        zero(at, kEntryBytes);
        // The first byte last: a lookup sees the slot as taken only once its
        // name is whole.
        for (size_t i = length; i-- > 0;) {
            storeByte(entry(static_cast<size_t>(slot)) + i, static_cast<uint8_t>(name[i]));
        }
    }
    const size_t index = static_cast<size_t>(slot);
    // Shared by new and existing entries. A percentage of 150 is stored as 100, a jitter of 150
    // stays 150, and -1 keeps what the slot holds.
    auto store = [&](Field field, int32_t value, bool isPercentage) {
        if (value < 0) {
            return;
        }
        writeField(index, field, isPercentage ? std::min(value, kMaxPercentage) : value);
    };
    // The values follow the name, so a lookup running alongside may find a new entry whose fields
    // are still 0, which raises nothing.
    store(Field::rxLoss, values.rxLoss, true);
    store(Field::txLoss, values.txLoss, true);
    store(Field::rxJitterMs, values.rxJitterMs, false);
    store(Field::txJitterMs, values.txJitterMs, false);
    store(Field::rxError, values.rxError, true);
    store(Field::txError, values.txError, true);
    return true;
}

void TableView::remove(const char* name)
{
    const int slot = findEntry(NameKey(name), nullptr);
    if (slot >= 0) {
        // The first byte first: a lookup stops matching before the values go.
        storeByte(entry(static_cast<size_t>(slot)), 0);
        zero(kHeaderBytes + static_cast<size_t>(slot) * kEntryBytes, kEntryBytes);
    }
}

void TableView::clear()
{
    // Runs from low to high addresses, so within each entry the name is cleared before its values.
    zero(kHeaderBytes, kEntryCount * kEntryBytes);
}

// ---------------------------------------------------------------------------
// Table

Table::~Table()
{
    uint8_t* image = _image.exchange(nullptr, std::memory_order_acq_rel);
    if (image != nullptr) {
        ::munmap(image, kFileBytes);
    }
    if (_fd >= 0) {
        ::close(_fd);
    }
}

bool Table::open(const std::string& path)
{
    // Lets callers skip the mutex once the table is mapped.
    if (isOpen()) {
        return true;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    // Another thread may have mapped the file while this one waited for the mutex; a second
    // mapping would replace and leak the first.
    if (isOpen()) {
        return true;
    }
    // O_NOFOLLOW: a link planted at the path must not make the daemon create,
    // size or write some other file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        return false;
    }
    struct stat info;
    // Checks the opened descriptor and not the path, so the file examined is the one that gets
    // sized and mapped, even if the path is changed meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        ::close(fd);
        // Lookups retry a failed open on each call, so without this check a refused file would
        // write a log line per lookup. Only the latest refused path is remembered.
        if (_refusedPath != path) {
            _refusedPath = path;
            LOGE(kTag, "refusing impairment table '%s': owned by uid %u, not by uid %u; no impairments apply",
                 path.c_str(), static_cast<unsigned>(info.st_uid), static_cast<unsigned>(::geteuid()));
        }
        return false;
    }
    // Must come before the mapping is used: touching a mapped page that lies wholly past the end
    // of the file raises SIGBUS. Growing the file fills the new part with zeroes, and a longer
    // file is cut.
    if (static_cast<size_t>(info.st_size) != kFileBytes && ::ftruncate(fd, static_cast<off_t>(kFileBytes)) != 0) {
        ::close(fd);
        return false;
    }
    void* mapping = ::mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        ::close(fd);
        return false;
    }
    uint8_t* image = static_cast<uint8_t*>(mapping);
    // Done before the pointer is published, so no lookup through this object sees the image before
    // its header has been checked or written.
    TableView(image).initialiseIfNeeded();
    _fd = fd;
    _path = path;
    _refusedPath.clear();
    // The release store pairs with the acquire loads in isOpen and the lookups: a thread that sees
    // the pointer also sees the initialised image.
    _image.store(image, std::memory_order_release);
    return true;
}

std::string Table::path() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _path;
}

int32_t Table::effective(int32_t requested, Field field, const char* name, const char* otherName) const
{
    // Loaded once and then used from the local copy. The pointer stays valid because the mapping
    // is removed only by the destructor.
    uint8_t* image = _image.load(std::memory_order_acquire);
    if (image == nullptr) {
        return std::max(requested, 0);
    }
    return TableView(image).effective(requested, field, name, otherName);
}

int32_t Table::lossPercentage(int32_t requested, bool isTx, const char* groupId) const
{
    return effective(requested, pick(isTx, Field::rxLoss, Field::txLoss), groupId, nullptr);
}

int32_t Table::lossPercentage(int32_t requested, bool isTx, const char* groupId, const char* otherName) const
{
    return effective(requested, pick(isTx, Field::rxLoss, Field::txLoss), groupId, otherName);
}

int32_t Table::jitterMs(int32_t requested, bool isTx, const char* groupId) const
{
    return effective(requested, pick(isTx, Field::rxJitterMs, Field::txJitterMs), groupId, nullptr);
}

int32_t Table::errorPercentage(int32_t requested, bool isTx, const char* groupId) const
{
    return effective(requested, pick(isTx, Field::rxError, Field::txError), groupId, nullptr);
}

bool Table::shouldDrop(int32_t requested, bool isTx, const char* groupId, int32_t roll) const
{
    const int32_t percentage = lossPercentage(requested, isTx, groupId);
    // With a percentage of 30, rolls 1 to 30 drop the packet and 31 to 100 keep it. A roll of 0 or
    // less never drops, whatever the percentage.
    return percentage > 0 && roll > 0 && roll <= percentage;
}

bool Table::shouldDrop(int32_t requested, bool isTx, const char* groupId, const char* otherName,
                       int32_t roll) const
{
    const int32_t percentage = lossPercentage(requested, isTx, groupId, otherName);
    return percentage > 0 && roll > 0 && roll <= percentage;
}

bool Table::set(const char* name, const Values& values)
{
    std::lock_guard<std::mutex> lock(_mutex);
    uint8_t* image = _image.load(std::memory_order_acquire);
    return image != nullptr && TableView(image).set(name, values);
}

bool Table::remove(const char* name)
{
    if (name == nullptr || name[0] == 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    uint8_t* image = _image.load(std::memory_order_acquire);
    if (image == nullptr) {
        return false;
    }
    TableView(image).remove(name);
    // True means there was a table to change; it is returned even when no entry had the name.
    return true;
}

bool Table::clear()
{
    std::lock_guard<std::mutex> lock(_mutex);
    uint8_t* image = _image.load(std::memory_order_acquire);
    if (image == nullptr) {
        return false;
    }
    TableView(image).clear();
    return true;
}

// ---------------------------------------------------------------------------
// The process's table

namespace
{

// Never destroyed: packet threads may still look up while the process exits.
Table& processTable()
{
    static Table* table = new Table();
    return *table;
}

// Opens on first use; a failed open is tried again on the next call.
Table* openedTable()
{
    Table& table = processTable();
    // Once the table is mapped, the first test ends the work and the environment is not read
    // again, so a later change of the variable has no effect. Until then each call reads the path
    // afresh and tries to open it.
    if (table.isOpen() || table.open(configuredPath())) {
        return &table;
    }
    return nullptr;
}

} // namespace

std::string configuredPath()
{
    const std::string path = Utils::getEnvString(kPathVariable, "");
    return path.empty() ? std::string(kDefaultPath) : path;
}

bool open()
{
    return openedTable() != nullptr;
}

std::string getPath()
{
    Table* table = openedTable();
    return table != nullptr ? table->path() : std::string();
}

int32_t lossPercentage(int32_t requested, bool isTx, const char* groupId)
{
    // The result can be ignored: without a mapping, the lookup below falls back to the requested
    // value, with negatives raised to 0. The other lookups that follow work the same way.
    openedTable();
    return processTable().lossPercentage(requested, isTx, groupId);
}

int32_t lossPercentage(int32_t requested, bool isTx, const char* groupId, const char* otherName)
{
    openedTable();
    return processTable().lossPercentage(requested, isTx, groupId, otherName);
}

int32_t jitterMs(int32_t requested, bool isTx, const char* groupId)
{
    openedTable();
    return processTable().jitterMs(requested, isTx, groupId);
}

int32_t errorPercentage(int32_t requested, bool isTx, const char* groupId)
{
    openedTable();
    return processTable().errorPercentage(requested, isTx, groupId);
}

bool shouldDrop(int32_t requested, bool isTx, const char* groupId, int32_t roll)
{
    openedTable();
    return processTable().shouldDrop(requested, isTx, groupId, roll);
}

bool shouldDrop(int32_t requested, bool isTx, const char* groupId, const char* otherName, int32_t roll)
{
    openedTable();
    return processTable().shouldDrop(requested, isTx, groupId, otherName, roll);
}

bool set(const char* name, int32_t rxLoss, int32_t txLoss, int32_t rxJitterMs, int32_t txJitterMs, int32_t rxError,
         int32_t txError)
{
    Table* table = openedTable();
    if (table == nullptr) {
        return false;
    }
    Values values;
    values.rxLoss = rxLoss;
    values.txLoss = txLoss;
    values.rxJitterMs = rxJitterMs;
    values.txJitterMs = txJitterMs;
    values.rxError = rxError;
    values.txError = txError;
    return table->set(name, values);
}

bool remove(const char* name)
{
    Table* table = openedTable();
    // A null table ends the expression before the call, so a failed open reports false just as an
    // empty name does.
    return table != nullptr && table->remove(name);
}

bool clear()
{
    Table* table = openedTable();
    return table != nullptr && table->clear();
}

} // namespace ImpairmentTable
