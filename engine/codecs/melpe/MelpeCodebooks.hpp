#pragma once

// The MELPe core's trained codebooks: about 75,000 values the codec cannot
// derive from a rule.  They come from one documented text format
// (engine/codecs/melpe/TABLES.md), never from another implementation's
// sources.  The project ships its own set (engine/codecs/melpe/tables/),
// compiled in as text; an operator who must interoperate with other MELPe
// equipment names a file holding the standard's tables in
// CORVEL_MELPE_TABLES.
//
// A loaded set is immutable and lives for the rest of the process, so a
// codec state may keep a plain pointer to it.  Any thread may read it.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Every table of a set, in canonical order: the order of the digest and of a
// file written by the tools.
enum class MelpeTable : uint8_t
{
    lsf2400Stage1,
    lsf2400Stage2,
    lsf2400Stage3,
    lsf2400Stage4,
    fourier,
    pitch1200TwoVoiced,
    pitch1200ThreeVoiced,
    gain1200,
    lsf1200Single,
    lsf1200MsvqStage1,
    lsf1200MsvqStage2,
    lsf1200MsvqStage3,
    lsf1200MsvqStage4,
    lsf1200Interpolation,
    lsf1200ResidualStage1,
    lsf1200ResidualStage2,
    lsf1200ResidualStage3,
    lsf1200ResidualStage4,
    // The eleven 600 bit/s LSF families (melpeLsfTable600 indexes them):
    // class 0 (mean and four stages), then classes 1..5, each as the full
    // family then the reduced one (mean and three stages each).
    lsf600First,
    lsf600Last = lsf600First + 5 + 10 * 4 - 1,
    // 600 bit/s gains: family 0 stages 1 and 2, family 1 stages 1 and 2,
    // family 2.
    gain600Family0Stage1,
    gain600Family0Stage2,
    gain600Family1Stage1,
    gain600Family1Stage2,
    gain600Family2,
    count
};

inline constexpr size_t kMelpeTableCount = static_cast<size_t>(MelpeTable::count);

// What the format and the codec know of one table.  lowest..highest is the
// range the codec's documentation quotes; a value outside it is reported,
// not refused (hasRange false: no range is quoted).
struct MelpeTableSpec
{
    const char* name;
    uint16_t rows;
    uint16_t columns;
    uint32_t offset;  // of its first value in MelpeCodebooks::values
    bool hasRange;
    int16_t lowest;
    int16_t highest;
};

const MelpeTableSpec& melpeTableSpec(MelpeTable table);
// Null for a name that is no table of the set.
const MelpeTableSpec* melpeTableSpecByName(std::string_view name);

// The 600 bit/s LSF family table of a pair class (0..5) and reduced flag
// (ignored for class 0); part 0 is the mean vector, 1..4 the stages (class 0
// has four, the others three).
MelpeTable melpeLsfTable600(int pairClass, bool reduced, int part);

// Values in every table of a set, 75484.
inline constexpr size_t kMelpeCodebookValueCount = 75484;

// The format's first line and version.
inline constexpr const char* kMelpeTablesMagic = "corvel-melpe-tables";
inline constexpr int kMelpeTablesVersion = 1;
// A table file is a few hundred kilobytes; anything much larger is not one,
// and a line longer than any row the format writes is refused rather than
// scanned.
inline constexpr size_t kMelpeTablesMaxFileBytes = 4u * 1024 * 1024;
inline constexpr size_t kMelpeTablesMaxLineBytes = 4u * 1024;

// The setting that names a table file to use instead of the shipped set.
inline constexpr const char* kMelpeTablesVariable = "CORVEL_MELPE_TABLES";

struct MelpeCodebooks
{
    std::string name;        // the file's set line
    std::string provenance;  // the file's provenance line
    std::string digestHex;   // 64 lower-case hex digits of the canonical content
    std::array<std::string, kMelpeTableCount> origins;  // each table's origin word
    std::array<int16_t, kMelpeCodebookValueCount> values;

    // The table's rows, one after the other.
    const int16_t* table(MelpeTable id) const { return values.data() + melpeTableSpec(id).offset; }
    int16_t* table(MelpeTable id) { return values.data() + melpeTableSpec(id).offset; }
};

// A value outside its table's quoted range, kept by the parser: accepted, but
// worth a look.
struct MelpeRangeNote
{
    size_t line;
    std::string text;  // "table <name> row <r> column <c>: <v> is outside <lo>..<hi>"
};

struct MelpeCodebookParse
{
    std::unique_ptr<MelpeCodebooks> set;  // null when refused
    std::string error;                    // "<file>:<line>: <reason>" when refused
    std::vector<MelpeRangeNote> outOfRange;
    size_t digestLine = 0;                // the sha256 line (0: none)
};

// Reads a table file's text; fileName only names it in messages.  With
// checkDigest false a missing or wrong digest line is accepted (the sealing
// tool's reading); every other refusal stays.  Never throws for any bytes
// (an allocation failure aside).
MelpeCodebookParse parseMelpeCodebooks(std::string_view text, const std::string& fileName, bool checkDigest = true);

// Reads a table file's bytes whole (NUL bytes included, so the parser sees
// what is there), refusing what is not a regular file.  A file over the 4 MiB
// limit is read only to one byte past it, for the parser to refuse.  False
// with error "<file>:0: <reason>" when it cannot be read.
bool readMelpeTablesFile(const std::string& path, std::string& text, std::string& error);

// SHA-256 of a set's canonical content as 64 lower-case hex digits (empty if
// the digest cannot be computed).
std::string melpeCodebooksDigest(const MelpeCodebooks& set);

// Loads a set once, on first use, from a file when one is named, or else from
// the shipped text.  A file that fails to load never falls back to the
// shipped set: the set stays absent and the error stays readable.  Outcome,
// warnings and error are logged once, at the load.  Every member may be
// called from any thread.
class MelpeCodebookSource
{
public:
    // shippedName names the shipped text in messages; overridePath empty: no
    // file is named.
    MelpeCodebookSource(std::string_view shippedText, std::string shippedName, std::string overridePath);

    // The set, or null when the load failed.
    const MelpeCodebooks* get();
    // Empty when the set loaded; otherwise "<file>:<line>: <reason>".
    const std::string& error();
    // How many times a text was parsed (0 before first use, 1 after).
    int parseCount() const;

private:
    void load();

    std::string_view _shippedText;
    std::string _shippedName;
    std::string _overridePath;
    std::once_flag _once;
    std::unique_ptr<MelpeCodebooks> _set;
    std::string _error;
    std::atomic<int> _parses{0};
};

// The process's set: the shipped one, or the file CORVEL_MELPE_TABLES names
// (read once, at first use).  Null while not ready.
const MelpeCodebooks* melpeCodebooks();
// True when the process's set loaded; otherwise false with the file's error
// in error (when not null).  The MELPe wrappers ask this in start and refuse
// to start when it is false.
bool melpeCodebooksReady(std::string* error = nullptr);

// The shipped set's text, compiled in.
std::string_view melpeShippedTablesText();
