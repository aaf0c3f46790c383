// Takes arbitrary bytes as the impairment table another process left in the
// shared file (cut or zero-padded to the file's size), looks names up in it
// and changes it.  Whatever the bytes (names without a terminator, negative
// or huge fields, a broken header), nothing is read or written outside the
// table, lookups never go below the request, and the changes do what they
// say.
#include "bench/fuzz/FuzzChecks.hpp"
#include "runtime/ImpairmentTable.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace IT = ImpairmentTable;

namespace
{
using FuzzChecks::check;

constexpr IT::Field kFields[] = {IT::Field::rxLoss,     IT::Field::txLoss,  IT::Field::rxJitterMs,
                                 IT::Field::txJitterMs, IT::Field::rxError, IT::Field::txError};

// A name taken from the input: the bytes of the first slot up to a NUL, at
// most 60 of them, so names that fit, that fill the slot and that overflow
// it all occur.
std::string nameFrom(const uint8_t* data, size_t size)
{
    std::string name;
    for (size_t i = 0; i < size && i < 60 && data[i] != 0; ++i) {
        name += static_cast<char>(data[i]);
    }
    return name;
}

int32_t int32At(const uint8_t* data, size_t size, size_t at)
{
    int32_t value = 0;
    if (at + sizeof(value) <= size) {
        std::memcpy(&value, data + at, sizeof(value));
    }
    return value;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    alignas(8) static uint8_t image[IT::kFileBytes];
    std::memset(image, 0, sizeof(image));
    if (size > 0) {
        std::memcpy(image, data, std::min(size, sizeof(image)));
    }
    IT::TableView view(image);

    const size_t tail = size > IT::kFileBytes ? size - IT::kFileBytes : 0;
    const std::string fromSlot = size > IT::kHeaderBytes ? nameFrom(data + IT::kHeaderBytes, size - IT::kHeaderBytes)
                                                         : std::string();
    const std::string fromTail = tail > 0 ? nameFrom(data + IT::kFileBytes, tail) : std::string("G");
    const int32_t requested = int32At(data, size, 48);

    // Lookups on the table exactly as found.
    for (IT::Field field : kFields) {
        for (const std::string& name : {fromSlot, fromTail, std::string("*"), std::string()}) {
            const int32_t value = view.effective(requested, field, name.c_str(), fromTail.c_str());
            check(value >= 0 && value >= requested);
            check(value >= view.namedField(name.c_str(), field));
        }
    }

    view.initialiseIfNeeded();
    check(view.headerValid());

    // A change does what it says, whatever shares the table with it.
    IT::Values values;
    values.rxLoss = int32At(data, size, 52);
    values.txJitterMs = int32At(data, size, 56);
    if (view.set(fromTail.c_str(), values)) {
        check(fromTail.size() <= IT::kMaxNameChars && !fromTail.empty());
        if (values.rxLoss >= 0) {
            check(view.namedField(fromTail.c_str(), IT::Field::rxLoss) == std::min(values.rxLoss, 100));
        }
        if (values.txJitterMs >= 0) {
            check(view.namedField(fromTail.c_str(), IT::Field::txJitterMs) == values.txJitterMs);
        }
    }
    view.remove(fromSlot.c_str());
    view.clear();
    for (IT::Field field : kFields) {
        check(view.effective(0, field, fromSlot.c_str(), fromTail.c_str()) == 0);
    }
    check(view.headerValid());
    return 0;
}
