/*
 * Turns a text of named integer tables into one MelpeCodebooks set and serves that set to the
 * process. The text is the shipped one or a file named by an environment variable; Parser reads it
 * line by line as a small state machine that checks header, dimensions, values and finally a
 * digest. kSpecs fixes the canonical order that the flat value array, the seen flags, the
 * MelpeTable enum and the digest all share. A MelpeCodebookSource loads on first use and from then
 * on holds either a set or an error.
 */
#include "engine/codecs/melpe/MelpeCodebooks.hpp"

#include "crypto/Digests.hpp"
#include "runtime/Logger.hpp"
#include "runtime/utils/Env.hpp"
#include "runtime/utils/Files.hpp"
#include "runtime/utils/Text.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr const char* kTag = "Melpe";

// A table's description before its place in the flat array is known; buildSpecs adds that offset.
// lowest and highest mean something only when hasRange is set.
struct Shape
{
    const char* name;
    uint16_t rows;
    uint16_t columns;
    bool hasRange = false;
    int16_t lowest = 0;
    int16_t highest = 0;
};

// Sizes and quoted ranges of every table, in canonical order.
constexpr std::array<Shape, kMelpeTableCount> kShapes = {{
    {"melpeLsfCodebook2400.stage1", 128, 10, true, -19704, 24714},
    {"melpeLsfCodebook2400.stage2", 64, 10, true, -11261, 11243},
    {"melpeLsfCodebook2400.stage3", 64, 10, true, -7108, 7216},
    {"melpeLsfCodebook2400.stage4", 64, 10, true, -3701, 4029},
    {"melpeFourierCodebook", 256, 10, true, 1334, 21187},
    {"melpePitchCodebook1200.twoVoiced", 512, 3, true, 5398, 9026},
    {"melpePitchCodebook1200.threeVoiced", 2048, 3, true, 5329, 9028},
    {"melpeGainCodebook1200", 1024, 6, true, 2563, 18965},
    {"melpeLsfCodebook512", 512, 10},
    {"melpeLsfMsvqCodebook.stage1", 256, 10},
    {"melpeLsfMsvqCodebook.stage2", 64, 10},
    {"melpeLsfMsvqCodebook.stage3", 32, 10},
    {"melpeLsfMsvqCodebook.stage4", 32, 10},
    {"melpeLsfInterpolationCoefficients", 16, 20},
    {"melpeLsfResidualCodebook.stage1", 256, 20},
    {"melpeLsfResidualCodebook.stage2", 64, 20},
    {"melpeLsfResidualCodebook.stage3", 64, 20},
    {"melpeLsfResidualCodebook.stage4", 64, 20},
    {"melpeLsfCodebooks600.class0.mean", 1, 20},
    {"melpeLsfCodebooks600.class0.stage1", 64, 20},
    {"melpeLsfCodebooks600.class0.stage2", 16, 20},
    {"melpeLsfCodebooks600.class0.stage3", 16, 20},
    {"melpeLsfCodebooks600.class0.stage4", 16, 20},
#define CORVEL_MELPE_LSF600(c)                                                                     \
    {"melpeLsfCodebooks600.class" #c ".full.mean", 1, 20},                                         \
        {"melpeLsfCodebooks600.class" #c ".full.stage1", 128, 20},                                 \
        {"melpeLsfCodebooks600.class" #c ".full.stage2", 32, 20},                                  \
        {"melpeLsfCodebooks600.class" #c ".full.stage3", 16, 20},                                  \
        {"melpeLsfCodebooks600.class" #c ".reduced.mean", 1, 20},                                  \
        {"melpeLsfCodebooks600.class" #c ".reduced.stage1", 64, 20},                               \
        {"melpeLsfCodebooks600.class" #c ".reduced.stage2", 32, 20},                               \
        {"melpeLsfCodebooks600.class" #c ".reduced.stage3", 16, 20}
    CORVEL_MELPE_LSF600(1),
    CORVEL_MELPE_LSF600(2),
    CORVEL_MELPE_LSF600(3),
    CORVEL_MELPE_LSF600(4),
    CORVEL_MELPE_LSF600(5),
#undef CORVEL_MELPE_LSF600
    {"melpeGainCodebooks600.family0.stage1", 128, 8},
    {"melpeGainCodebooks600.family0.stage2", 64, 8},
    {"melpeGainCodebooks600.family1.stage1", 64, 8},
    {"melpeGainCodebooks600.family1.stage2", 32, 8},
    {"melpeGainCodebooks600.family2", 512, 8},
}};

// Lays the tables end to end at compile time by a running sum of rows times columns. The first
// table holds 128 x 10 = 1280 values, so the second starts at offset 1280 and, with its 640
// values, the third at 1920.
constexpr std::array<MelpeTableSpec, kMelpeTableCount> buildSpecs()
{
    std::array<MelpeTableSpec, kMelpeTableCount> specs{};
    uint32_t offset = 0;
    for (size_t i = 0; i < kMelpeTableCount; ++i) {
        const Shape& s = kShapes[i];
        specs[i] = {s.name, s.rows, s.columns, offset, s.hasRange, s.lowest, s.highest};
        offset += static_cast<uint32_t>(s.rows) * s.columns;
    }
    return specs;
}

// Indexed by a MelpeTable cast to an integer, so the rows of kShapes must stay in the order of
// that enum. Moving a row also changes the digest, which is taken in this order.
constexpr std::array<MelpeTableSpec, kMelpeTableCount> kSpecs = buildSpecs();
// The end of the last table must meet the size of the flat array; changing a shape without the
// constant stops the build instead of letting offsets run past the storage.
static_assert(kSpecs.back().offset + kSpecs.back().rows * kSpecs.back().columns == kMelpeCodebookValueCount);

// The vectors the codec's documentation quotes.  A standard's table entered
// in another scale, order or stage differs from them, so a file that moves
// one of them is refused rather than decoded into noise.
struct Anchor
{
    MelpeTable table;
    uint16_t row;
    uint16_t column;  // first column of values
    // How many entries of values are compared. A shorter list leaves the rest zero, and anchorFor
    // never returns those.
    uint8_t count;
    int16_t values[10];
};

constexpr Anchor kAnchors[] = {
    {MelpeTable::lsf2400Stage1, 0, 0, 10, {124, -1043, -5261, -6947, 8481, 7520, 2370, 2272, -729, -1243}},
    {MelpeTable::lsf2400Stage2, 0, 0, 10, {20, -347, -6, -477, -2294, 1224, -2446, -5309, -11261, -5000}},
    {MelpeTable::lsf2400Stage3, 0, 0, 10, {1097, 416, -2594, 70, 697, -622, 263, -1124, 2532, 1842}},
    {MelpeTable::lsf2400Stage4, 0, 0, 10, {465, -649, 607, -82, -793, 1796, -1088, -232, -2505, -2156}},
    {MelpeTable::fourier, 0, 0, 10, {7800, 13665, 5049, 10552, 6260, 4162, 3807, 4987, 6345, 4273}},
    {MelpeTable::fourier, 255, 0, 10, {14159, 10202, 10456, 10538, 4587, 4799, 4732, 4008, 3713, 3521}},
    {MelpeTable::pitch1200TwoVoiced, 0, 0, 3, {5975, 6068, 6231}},
    {MelpeTable::pitch1200TwoVoiced, 1, 0, 3, {6833, 5926, 7786}},
    {MelpeTable::pitch1200ThreeVoiced, 0, 0, 3, {5764, 5782, 6975}},
    {MelpeTable::gain1200, 0, 0, 6, {12002, 8416, 4630, 3423, 3122, 12695}},
    {MelpeTable::gain1200, 1, 0, 6, {2689, 2648, 2623, 2664, 2842, 5668}},
    {MelpeTable::lsf1200Interpolation, 0, 0, 4, {14503, 16237, 17990, 18726}},
    {MelpeTable::lsf1200Interpolation, 0, 10, 3, {9518, 14326, 18041}},
    {MelpeTable::lsf1200Interpolation, 1, 10, 3, {680, -62, 1061}},
    {MelpeTable::lsf600First, 0, 0, 10, {2654, 4628, 7605, 10950, 14186, 16777, 20239, 22932, 26133, 28281}},
    {MelpeTable::gain600Family2, 0, 0, 4, {18652, 18851, 18936, 18967}},
};

// The anchor covering a value, or null.
const int16_t* anchorFor(MelpeTable table, size_t row, size_t column)
{
    // A table row may have several spans. Row 0 of lsf1200Interpolation has columns 0-3 and 10-12,
    // so column 11 yields 14326 while column 5 yields null and goes unchecked.
    for (const Anchor& a : kAnchors) {
        if (a.table == table && a.row == row && column >= a.column && column < a.column + a.count) {
            return &a.values[column - a.column];
        }
    }
    return nullptr;
}

bool isSpace(char c)
{
    // The newline is absent because run has already split on it. Counting the carriage return as
    // space lets files with CRLF line ends parse like the others.
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Text from the file as it may appear in the log: anything that is not
// printable ASCII shown as '?', so a hostile file cannot write control
// sequences into the log.
std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Works byte by byte, so a two-byte UTF-8 character shows as two question marks and the
        // length stays the same.
        out.push_back(u >= 0x20 && u < 0x7f ? c : '?');
    }
    return out;
}

// A token as it may appear in a message: at most 32 bytes, printable.
std::string shown(std::string_view token)
{
    std::string out = printable(token.substr(0, 32));
    if (token.size() > 32) {
        out += "...";
    }
    return out;
}

// Keeps text that is no number apart from a number that does not fit, so that values can give each
// its own message.
enum class Number
{
    ok,
    notDecimal,
    outOfRange
};

// Decimal text with an optional minus sign and at least one digit.  Values
// beyond a 32-bit range are reported as out of range, never parsed on.
Number parseDecimal(std::string_view token, long long lowest, long long highest, long long& value)
{
    size_t i = 0;
    bool negative = false;
    if (!token.empty() && token[0] == '-') {
        negative = true;
        i = 1;
    }
    // Catches both the empty token and a lone minus sign.
    if (i == token.size()) {
        return Number::notDecimal;
    }
    long long magnitude = 0;
    bool huge = false;
    for (; i < token.size(); ++i) {
        if (token[i] < '0' || token[i] > '9') {
            return Number::notDecimal;
        }
        // Stops accumulating long before a long long could overflow, yet the loop goes on checking
        // characters, so a long run of digits ending in a letter is still notDecimal. Leading
        // zeros are accepted: 007 reads as 7.
        if (magnitude > 100000000000LL) {
            huge = true;
        } else {
            magnitude = magnitude * 10 + (token[i] - '0');
        }
    }
    // Also stored when the result is outOfRange, where a huge number leaves just its leading
    // digits; callers may use value only after ok.
    value = negative ? -magnitude : magnitude;
    return huge || value < lowest || value > highest ? Number::outOfRange : Number::ok;
}

// Accepts either letter case, because digestLine lowers the stated digest before comparing it.
bool isHex64(std::string_view token)
{
    if (token.size() != 64) {
        return false;
    }
    for (char c : token) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// One pass over the text, line by line.  Tokens are views into the caller's
// text; nothing is read outside it.
class Parser
{
public:
    // The text and the file name are held by view and by reference, so both must outlive the
    // parser.
    Parser(std::string_view text, const std::string& fileName, bool checkDigest)
        : _text(text), _file(fileName), _checkDigest(checkDigest)
    {
    }

    // Good for one call per Parser, since the result and the set are moved out at the end. Each
    // error path leaves the returned set empty, so a caller can test either the set or the error.
    MelpeCodebookParse run()
    {
        if (_text.size() > kMelpeTablesMaxFileBytes) {
            return fail(0, "file is " + std::to_string(_text.size()) + " bytes, over the 4 MiB limit");
        }
        _set = std::make_unique<MelpeCodebooks>();
        _set->values.fill(0);
        size_t position = 0;
        while (position < _text.size() && _result.error.empty()) {
            const size_t end = _text.find('\n', position);
            // A last line without a newline is parsed too. A newline at the very end starts no
            // extra line, because position then equals the size and the loop stops.
            const size_t stop = end == std::string_view::npos ? _text.size() : end;
            ++_line;
            if (stop - position > kMelpeTablesMaxLineBytes) {
                return fail(_line, "line is over the 4 KiB limit");
            }
            if (!line(_text.substr(position, stop - position))) {
                break;
            }
            position = stop + 1;
        }
        // finish can itself record an error, which is why the error is tested again before the set
        // is handed over.
        if (_result.error.empty()) {
            finish();
        }
        if (_result.error.empty()) {
            _result.set = std::move(_set);
        }
        return std::move(_result);
    }

private:
    // What the next non-blank line must be. The state only moves forward, one step at a time, and
    // stays in tables until a sha256 line has been reached with every table seen.
    enum class Expect
    {
        magic,
        setName,
        provenance,
        tables,
        done
    };

    // Ends the run at once, for limits that run checks itself; refusals from inside a line go
    // through refuse instead.
    MelpeCodebookParse fail(size_t line, const std::string& reason)
    {
        _result.error = _file + ":" + std::to_string(line) + ": " + reason;
        _result.set.reset();
        _set.reset();
        return std::move(_result);
    }

    // Records the refusal; the caller stops reading.
    void note(size_t line, const std::string& reason)
    {
        _result.error = _file + ":" + std::to_string(line) + ": " + reason;
    }

    // Returns false so that a caller can write return refuse(...); the false then climbs through
    // statement and line to run, which stops reading.
    bool refuse(const std::string& reason)
    {
        note(_line, reason);
        return false;
    }

    // index counts values from the start of the current table, from zero. With 10 columns, value
    // 25 is row 2 column 5.
    std::string where(size_t index) const
    {
        const MelpeTableSpec& spec = kSpecs[_current];
        return "table " + std::string(spec.name) + " row " + std::to_string(index / spec.columns) + " column " +
               std::to_string(index % spec.columns);
    }

    // Splits one line (without its newline) into tokens, after the comment
    // is cut; false after a refusal.
    bool line(std::string_view text)
    {
        // Runs before the comment is cut, so a control character inside a comment also refuses the
        // file. Bytes of 0x80 and above pass.
        for (char c : text) {
            const unsigned char u = static_cast<unsigned char>(c);
            if (u < 0x20 && !isSpace(c)) {
                char code[8];
                std::snprintf(code, sizeof(code), "0x%02x", u);
                return refuse(std::string("control character ") + code);
            }
        }
        // The cut applies in every statement, the free text of set and provenance included: 'set
        // Demo #2' names the set 'Demo'.
        const size_t hash = text.find('#');
        if (hash != std::string_view::npos) {
            text = text.substr(0, hash);
        }
        _tokens.clear();
        size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && isSpace(text[i])) {
                ++i;
            }
            const size_t start = i;
            while (i < text.size() && !isSpace(text[i])) {
                ++i;
            }
            if (i > start) {
                _tokens.push_back(text.substr(start, i - start));
            }
        }
        // Blank and comment-only lines count toward line numbers but never reach the state
        // machine, so they may stand anywhere, even between the values of a table.
        if (_tokens.empty()) {
            return true;
        }
        _lineText = text;
        return statement();
    }

    // The rest of the line after its first token, trimmed.
    std::string_view rest() const
    {
        // The first token is a view into _lineText, so the pointer difference is the offset just
        // past it. For 'set  My  set' that is 3, and trimming the ends leaves 'My  set' with its
        // inner spacing. Both views must come from the same line, which is why line stores
        // _lineText before calling statement.
        std::string_view r = _lineText.substr(_tokens[0].data() + _tokens[0].size() - _lineText.data());
        while (!r.empty() && isSpace(r.front())) {
            r.remove_prefix(1);
        }
        while (!r.empty() && isSpace(r.back())) {
            r.remove_suffix(1);
        }
        return r;
    }

    bool statement()
    {
        switch (_expect) {
        case Expect::magic:
            if (_tokens[0] != kMelpeTablesMagic) {
                return refuse(std::string("bad magic '") + shown(_tokens[0]) + "', expected '" + kMelpeTablesMagic +
                              "'");
            }
            // The version is compared as text, so a leading zero or any further token is refused
            // as well.
            if (_tokens.size() != 2 || _tokens[1] != std::to_string(kMelpeTablesVersion)) {
                return refuse("unsupported version '" + (_tokens.size() > 1 ? shown(rest()) : std::string()) +
                              "', expected " + std::to_string(kMelpeTablesVersion));
            }
            _expect = Expect::setName;
            return true;
        case Expect::setName:
            if (_tokens[0] != "set" || _tokens.size() < 2) {
                return refuse("expected 'set <name>'");
            }
            _set->name = std::string(rest());
            _expect = Expect::provenance;
            return true;
        case Expect::provenance:
            if (_tokens[0] != "provenance" || _tokens.size() < 2) {
                return refuse("expected 'provenance <text>'");
            }
            _set->provenance = std::string(rest());
            _expect = Expect::tables;
            return true;
        case Expect::tables:
            return tableStatement();
        case Expect::done:
            return refuse("unexpected '" + shown(_tokens[0]) + "' after the sha256 line");
        }
        return false;
    }

    bool tableStatement()
    {
        const bool keyword = _tokens[0] == "table" || _tokens[0] == "sha256";
        // A table still being filled comes first: a keyword then means that it is too short, and
        // anything else must be its values. Once it is full, only a new header or the digest line
        // may follow.
        if (_inTable && _filled < tableSize()) {
            if (keyword) {
                return refuse("table " + std::string(kSpecs[_current].name) + " holds " + std::to_string(_filled) +
                              " values, expected " + std::to_string(tableSize()));
            }
            return values();
        }
        if (_tokens[0] == "table") {
            return tableHeader();
        }
        if (_tokens[0] == "sha256") {
            return digestLine();
        }
        // _inTable stays true once the first header is read, so here it tells surplus values after
        // a full table from a stray line before any table.
        if (_inTable) {
            return refuse("table " + std::string(kSpecs[_current].name) + " holds more than " +
                          std::to_string(tableSize()) + " values");
        }
        return refuse("expected 'table <name> <rows> <columns> <origin>', found '" + shown(_tokens[0]) + "'");
    }

    size_t tableSize() const { return static_cast<size_t>(kSpecs[_current].rows) * kSpecs[_current].columns; }

    bool tableHeader()
    {
        if (_tokens.size() != 5) {
            return refuse("expected 'table <name> <rows> <columns> <origin>'");
        }
        const MelpeTableSpec* spec = melpeTableSpecByName(_tokens[1]);
        if (spec == nullptr) {
            return refuse("unknown table '" + shown(_tokens[1]) + "'");
        }
        // The lookup returns a pointer into kSpecs, so the difference is the canonical index.
        // Tables may therefore come in any order in the file without changing where their values
        // are stored.
        const size_t index = static_cast<size_t>(spec - kSpecs.data());
        if (_seen[index]) {
            return refuse("duplicate table " + std::string(spec->name));
        }
        long long rows = 0;
        long long columns = 0;
        // The stated sizes are a cross-check; storage follows the spec. If the rows do not parse,
        // the columns are not looked at, and the message prints the tokens rather than the
        // numbers.
        if (parseDecimal(_tokens[2], 1, 65535, rows) != Number::ok ||
            parseDecimal(_tokens[3], 1, 65535, columns) != Number::ok || rows != spec->rows ||
            columns != spec->columns) {
            return refuse("table " + std::string(spec->name) + " has dimensions " + shown(_tokens[2]) + " x " +
                          shown(_tokens[3]) + ", expected " + std::to_string(spec->rows) + " x " +
                          std::to_string(spec->columns));
        }
        // State changes only after every check has passed. Resetting _filled sends the following
        // lines to values.
        _seen[index] = true;
        _current = index;
        _inTable = true;
        _filled = 0;
        _set->origins[index] = std::string(_tokens[4]);
        return true;
    }

    bool values()
    {
        const MelpeTableSpec& spec = kSpecs[_current];
        const MelpeTable id = static_cast<MelpeTable>(_current);
        for (std::string_view token : _tokens) {
            // Line breaks need not match rows, so a table can fill up in mid-line. For a 1 x 20
            // table, a 21st value on the same line is refused here, while one on a later line is
            // caught by tableStatement.
            if (_filled == tableSize()) {
                return refuse("table " + std::string(spec.name) + " holds more than " + std::to_string(tableSize()) +
                              " values");
            }
            long long value = 0;
            switch (parseDecimal(token, INT16_MIN, INT16_MAX, value)) {
            case Number::notDecimal:
                return refuse(where(_filled) + ": '" + shown(token) + "' is not a decimal value");
            case Number::outOfRange:
                return refuse(where(_filled) + ": " + shown(token) + " is not an int16 value");
            case Number::ok:
                break;
            }
            const size_t row = _filled / spec.columns;
            const size_t column = _filled % spec.columns;
            const int16_t* anchor = anchorFor(id, row, column);
            // A wrong anchor value refuses the file, whereas a value outside the quoted range
            // below is merely noted and still stored.
            if (anchor != nullptr && *anchor != value) {
                return refuse(where(_filled) + ": " + std::to_string(value) + " differs from the quoted value " +
                              std::to_string(*anchor));
            }
            if (spec.hasRange && (value < spec.lowest || value > spec.highest)) {
                _result.outOfRange.push_back({_line, where(_filled) + ": " + std::to_string(value) +
                                                         " is outside " + std::to_string(spec.lowest) + ".." +
                                                         std::to_string(spec.highest)});
            }
            // Row 1 column 3 of the second table, for instance, goes to 1280 + 13 = 1293. The cast
            // loses nothing, because parseDecimal has held the value to the int16 range.
            _set->values[spec.offset + _filled] = static_cast<int16_t>(value);
            ++_filled;
        }
        return true;
    }

    bool digestLine()
    {
        // Being seen is enough to be complete: tableStatement lets neither a new header nor this
        // line through while the current table is short.
        for (size_t i = 0; i < kMelpeTableCount; ++i) {
            if (!_seen[i]) {
                return refuse("missing table " + std::string(kSpecs[i].name));
            }
        }
        _expect = Expect::done;
        _result.digestLine = _line;
        // Computed before the check is considered, so the set carries its digest even when the
        // caller turned checking off. In that case the rest of the line is ignored.
        _set->digestHex = melpeCodebooksDigest(*_set);
        if (!_checkDigest) {
            return true;
        }
        if (_tokens.size() != 2 || !isHex64(_tokens[1])) {
            return refuse("expected 'sha256 <64 hex digits>'");
        }
        // An empty digest means the hashing failed; without this test it would be reported as a
        // mismatch with the stated value.
        if (_set->digestHex.empty()) {
            return refuse("cannot compute the digest");
        }
        const std::string stated = Utils::toLowerAscii(_tokens[1]);
        if (stated != _set->digestHex) {
            return refuse("sha256 " + stated + " does not match the content's " + _set->digestHex);
        }
        return true;
    }

    // End of text: whatever the last statement left open.
    void finish()
    {
        // The digest line has already been handled, so nothing is left open.
        if (_expect == Expect::done) {
            return;
        }
        const size_t line = _line + 1;
        if (_expect != Expect::tables) {
            // A text of nothing but blanks and comments leaves the state at magic and so counts as
            // empty.
            note(line, _expect == Expect::magic ? "empty file" : "file ends inside the header");
            return;
        }
        if (_inTable && _filled < tableSize()) {
            note(line, "table " + std::string(kSpecs[_current].name) + " holds " + std::to_string(_filled) +
                           " values, expected " + std::to_string(tableSize()));
            return;
        }
        for (size_t i = 0; i < kMelpeTableCount; ++i) {
            if (!_seen[i]) {
                note(line, "missing table " + std::string(kSpecs[i].name));
                return;
            }
        }
        // Without checking, the sha256 line is optional and the digest is filled in here instead.
        if (!_checkDigest) {
            _set->digestHex = melpeCodebooksDigest(*_set);
            return;
        }
        note(line, "missing sha256 line");
    }

    std::string_view _text;
    const std::string& _file;
    bool _checkDigest;
    MelpeCodebookParse _result;
    // The set under construction; run moves it into _result only when no error was recorded.
    std::unique_ptr<MelpeCodebooks> _set;
    std::vector<std::string_view> _tokens;
    std::string_view _lineText;
    // Raised before each line is read, so messages count from 1.
    size_t _line = 0;
    Expect _expect = Expect::magic;
    std::array<bool, kMelpeTableCount> _seen{};
    // Canonical index of the table being filled; meaningful only once _inTable is set.
    size_t _current = 0;
    bool _inTable = false;
    // Values stored so far in the current table, and so also the index of the next one.
    size_t _filled = 0;
};

// Splits the word by shifts, so the digest does not depend on the host's byte order: 512 goes in
// as 00 02 00 00. ok is sticky, so after one failure nothing more is fed in.
void putU32(Crypto::Digester& digester, uint32_t value, bool& ok)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    ok = ok && digester.update(bytes, sizeof(bytes));
}

}  // namespace

// No range check is made, so table must be a real table and not the count or a cast from an
// arbitrary number.
const MelpeTableSpec& melpeTableSpec(MelpeTable table)
{
    return kSpecs[static_cast<size_t>(table)];
}

// Matches the whole name, case included. The result points into kSpecs, as tableHeader relies on
// when it derives the index, and stays valid for the life of the program.
const MelpeTableSpec* melpeTableSpecByName(std::string_view name)
{
    for (const MelpeTableSpec& spec : kSpecs) {
        if (name == spec.name) {
            return &spec;
        }
    }
    return nullptr;
}

MelpeTable melpeLsfTable600(int pairClass, bool reduced, int part)
{
    const int first = static_cast<int>(MelpeTable::lsf600First);
    if (pairClass == 0) {
        return static_cast<MelpeTable>(first + part);
    }
    // Class 0 takes five tables, a mean and four stages; each later class takes eight, four full
    // and then four reduced, with part 0 the mean. Class 2, reduced, part 1 gives 5 + 8 + 4 + 1 =
    // 18 past the first, which is class2.reduced.stage1. A part above 3 would run into the next
    // group. For class 0 the reduced flag has no effect.
    return static_cast<MelpeTable>(first + 5 + (pairClass - 1) * 8 + (reduced ? 4 : 0) + part);
}

MelpeCodebookParse parseMelpeCodebooks(std::string_view text, const std::string& fileName, bool checkDigest)
{
    return Parser(text, fileName, checkDigest).run();
}

// Canonical content: the version as a 32-bit little-endian word; then per
// table, in canonical order, its name's bytes and a zero byte, rows and
// columns as 32-bit little-endian words, and its values as 16-bit
// little-endian words, row after row.  Nothing of the text's layout, the set
// name, the provenance or the origins enters it, so one digest names one set
// of values.
std::string melpeCodebooksDigest(const MelpeCodebooks& set)
{
    Crypto::Digester digester;
    bool ok = digester.initialize();
    putU32(digester, kMelpeTablesVersion, ok);
    // Room for 6144 values, the size of the largest tables in kShapes, so each of them goes
    // through in one chunk; the inner loop would split a larger one without changing the digest.
    std::array<uint8_t, 2 * 2048 * 3> buffer{};
    for (size_t t = 0; t < kMelpeTableCount && ok; ++t) {
        const MelpeTableSpec& spec = kSpecs[t];
        ok = digester.update(spec.name, std::strlen(spec.name) + 1);
        putU32(digester, spec.rows, ok);
        putU32(digester, spec.columns, ok);
        const size_t count = static_cast<size_t>(spec.rows) * spec.columns;
        for (size_t done = 0; done < count && ok;) {
            const size_t chunk = std::min(count - done, buffer.size() / 2);
            for (size_t i = 0; i < chunk; ++i) {
                // The unsigned form gives negative values fixed bytes: -2 becomes 0xFFFE and is
                // fed as FE FF.
                const uint16_t v = static_cast<uint16_t>(set.values[spec.offset + done + i]);
                buffer[2 * i] = static_cast<uint8_t>(v);
                buffer[2 * i + 1] = static_cast<uint8_t>(v >> 8);
            }
            ok = digester.update(buffer.data(), 2 * chunk);
            done += chunk;
        }
    }
    // Failure at any step yields an empty string, which digestLine turns into a refusal.
    if (!ok || !digester.finalize()) {
        return {};
    }
    return Utils::toLowerAscii(digester.getHexDigest());
}

MelpeCodebookSource::MelpeCodebookSource(std::string_view shippedText, std::string shippedName,
                                         std::string overridePath)
    : _shippedText(shippedText), _shippedName(std::move(shippedName)), _overridePath(std::move(overridePath))
{
}

// Shares one flag with error, so whichever is called first loads and concurrent callers wait for
// it. A failed load is not tried again: the result stays null.
const MelpeCodebooks* MelpeCodebookSource::get()
{
    std::call_once(_once, [this] { load(); });
    return _set.get();
}

// Loads first if need be, and is empty when the set loaded.
const std::string& MelpeCodebookSource::error()
{
    std::call_once(_once, [this] { load(); });
    return _error;
}

// Does not trigger a load. An override file that cannot be read leaves the count unchanged, since
// the parser is not reached.
int MelpeCodebookSource::parseCount() const
{
    return _parses.load(std::memory_order_acquire);
}

void MelpeCodebookSource::load()
{
    // Declared outside the branch because text views it until parsing is over.
    std::string fileText;
    std::string_view text = _shippedText;
    const std::string& name = _overridePath.empty() ? _shippedName : _overridePath;
    if (!_overridePath.empty()) {
        // An override that cannot be read or parsed is an error; there is no falling back to the
        // shipped text.
        if (!readMelpeTablesFile(_overridePath, fileText, _error)) {
            LOGE(kTag, "MELPe tables not loaded: %s", _error.c_str());
            return;
        }
        text = fileText;
    }
    MelpeCodebookParse parse = parseMelpeCodebooks(text, name);
    _parses.fetch_add(1, std::memory_order_acq_rel);
    if (!parse.set) {
        _error = parse.error;
        LOGE(kTag, "MELPe tables not loaded: %s", _error.c_str());
        return;
    }
    for (const MelpeRangeNote& note : parse.outOfRange) {
        LOGW(kTag, "%s:%zu: %s", name.c_str(), note.line, note.text.c_str());
    }
    _set = std::move(parse.set);
    // The name keeps what the file says; the log gets only its printable form.
    LOGI(kTag, "MELPe tables '%s' sha256 %s from %s", printable(_set->name).c_str(), _set->digestHex.c_str(),
         name.c_str());
}

bool readMelpeTablesFile(const std::string& path, std::string& text, std::string& error)
{
    text.clear();
    std::string reason;
    const int fd = Utils::openRegularFileForReading(path, &reason);
    if (fd < 0) {
        error = path + ":0: " + reason;
        return false;
    }
    struct stat info{};
    // An early refusal that spares reading a huge file. A failing fstat is passed over, as the
    // loop below has its own limit.
    if (::fstat(fd, &info) == 0 && info.st_size > static_cast<off_t>(kMelpeTablesMaxFileBytes)) {
        ::close(fd);
        error = path + ":0: file is " + std::to_string(info.st_size) + " bytes, over the 4 MiB limit";
        return false;
    }
    // Read to the end, whatever the size said: every byte (a NUL included)
    // goes to the parser, and one past the limit is enough to refuse.
    char buffer[65536];
    // An oversized file may leave up to one buffer more than the limit in text and still return
    // true; the size check in Parser::run then refuses it.
    while (text.size() <= kMelpeTablesMaxFileBytes) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // The message is built before the descriptor is closed, because close may change
            // errno.
            error = path + ":0: cannot read: " + std::strerror(errno);
            ::close(fd);
            text.clear();
            return false;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

namespace
{

// One source for the whole process, built on the first call; the language makes concurrent first
// callers wait for the static. Building it reads the setting but no table file.
MelpeCodebookSource& processSource()
{
    // The setting is read once: a set swapped under running codec states
    // would make their two ends disagree mid-stream.
    static MelpeCodebookSource source = [] {
        // An unset variable gives an empty path, which selects the shipped text.
        return MelpeCodebookSource(melpeShippedTablesText(), "shipped MELPe tables",
                                   Utils::getEnvString(kMelpeTablesVariable, ""));
    }();
    return source;
}

}  // namespace

// The first call does the loading; null means that it failed, and melpeCodebooksReady gives the
// reason.
const MelpeCodebooks* melpeCodebooks()
{
    return processSource().get();
}

// Loads the tables if nobody has yet. error may be null and is written only when the result is
// false.
bool melpeCodebooksReady(std::string* error)
{
    MelpeCodebookSource& source = processSource();
    if (source.get() != nullptr) {
        return true;
    }
    if (error != nullptr) {
        *error = source.error();
    }
    return false;
}
