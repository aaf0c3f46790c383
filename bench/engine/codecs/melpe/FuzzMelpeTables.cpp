// Takes arbitrary bytes as a MELPe codebook table file.  Whatever they hold,
// the loader never reads outside them, and its outcome is one of two: a set
// (no error) or a refusal that names the file and a line (no set).  Reading
// without the digest check refuses nothing more than reading with it.
#include "bench/fuzz/FuzzChecks.hpp"
#include "engine/codecs/melpe/MelpeCodebooks.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace
{
using FuzzChecks::check;

const std::string kName = "fuzz";

// "<file>:<digits>: <reason>"
bool namesALine(const std::string& error)
{
    if (error.rfind(kName + ":", 0) != 0) {
        return false;
    }
    size_t i = kName.size() + 1;
    const size_t digits = i;
    while (i < error.size() && error[i] >= '0' && error[i] <= '9') {
        ++i;
    }
    return i > digits && error.compare(i, 2, ": ") == 0 && error.size() > i + 2;
}

void checkOutcome(const MelpeCodebookParse& parse)
{
    if (parse.set) {
        check(parse.error.empty());
        check(parse.set->digestHex.size() == 64);
    } else {
        check(namesALine(parse.error));
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const MelpeCodebookParse strict = parseMelpeCodebooks(text, kName);
    checkOutcome(strict);
    const MelpeCodebookParse lenient = parseMelpeCodebooks(text, kName, false);
    checkOutcome(lenient);
    if (strict.set) {
        check(lenient.set != nullptr);
        check(lenient.set->digestHex == strict.set->digestHex);
    }
    return 0;
}
