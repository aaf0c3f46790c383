// melpe-tables: checks, seals and generates MELPe codebook table files
// (engine/codecs/melpe/TABLES.md).
//
//   melpe-tables check FILE     validate; print the set's name, digest and sizes
//   melpe-tables seal FILE      rewrite the sha256 line from the content
//   melpe-tables placeholder    write the project's placeholder set to stdout
//   melpe-tables train CORPUS OUT [--threads N] [--seed N] [--iterations N]
//                [--max-frames N] [--note TEXT]
//                [--lsf600-corpus DIR [--lsf600-note TEXT]]
//                               train every codebook on the *.raw files of
//                               CORPUS (the 600 bit/s LSF families on DIR's,
//                               when given; see MelpeTrainer.hpp) and write
//                               the set to OUT
//
// Exit status 0 on success, 1 when the file is refused or cannot be written,
// 2 on a usage error.

#include "engine/codecs/melpe/MelpeCodebooks.hpp"
#include "tools/melpe-tables/MelpeTrainer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace
{

// Turns a command line into one action on a MELPe table set, with the action's result as the exit
// status. Existing files are read and parsed before anything is printed or rewritten; new sets
// start as the placeholder set, which training then works on, and are turned into text by one
// formatter. Files are written through a temporary file and a rename, so a failed run leaves the
// old one in place. A set's digest is stored rather than computed on output, so it has to be
// refreshed after the last change to the set.
int usage()
{
    std::fprintf(stderr,
                 "usage: melpe-tables check FILE | seal FILE | placeholder |\n"
                 "       train CORPUS OUT [--threads N] [--seed N] [--iterations N] [--max-frames N] [--note TEXT]\n"
                 "                        [--lsf600-corpus DIR [--lsf600-note TEXT]]\n");
    return 2;
}

// Prints the loader's own error text, so a caller only has to return its exit status when this
// gives false.
bool readFile(const std::string& path, std::string& text)
{
    std::string error;
    if (!readMelpeTablesFile(path, text, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    return true;
}

// Prints the set's facts to standard output once the file has parsed. Values outside their range
// are listed as warnings after the tables and do not change the exit status, which stays 0.
int check(const std::string& path)
{
    std::string text;
    if (!readFile(path, text)) {
        return 1;
    }
    const MelpeCodebookParse parse = parseMelpeCodebooks(text, path);
    if (!parse.set) {
        std::fprintf(stderr, "%s\n", parse.error.c_str());
        return 1;
    }
    // Refers into parse, which therefore has to stay alive until the last line is printed.
    const MelpeCodebooks& set = *parse.set;
    std::printf("set %s\nprovenance %s\nsha256 %s\n", set.name.c_str(), set.provenance.c_str(),
                set.digestHex.c_str());
    for (size_t t = 0; t < kMelpeTableCount; ++t) {
        const MelpeTableSpec& spec = melpeTableSpec(static_cast<MelpeTable>(t));
        std::printf("table %s %u %u %s\n", spec.name, spec.rows, spec.columns, set.origins[t].c_str());
    }
    std::printf("values %zu\n", kMelpeCodebookValueCount);
    for (const MelpeRangeNote& note : parse.outOfRange) {
        std::printf("%s:%zu: warning: %s\n", path.c_str(), note.line, note.text.c_str());
    }
    return 0;
}

// Replaces the file through a new file beside it and a rename, so a crash or
// a full disk never leaves a half-written table file.
bool replaceFile(const std::string& path, const std::string& text)
{
    // The temporary file lies in the target's own folder because rename replaces a file in one
    // step only within a file system.
    const std::string temporary = path + ".seal-tmp";
    // O_TRUNC reuses a leftover of an interrupted run, and O_NOFOLLOW makes the open fail when the
    // temporary name is a symbolic link.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "%s:0: cannot create %s: %s\n", path.c_str(), temporary.c_str(), std::strerror(errno));
        return false;
    }
    size_t written = 0;
    // write may take only part of the text, so each round goes on from what has been written. An
    // interrupted call is repeated; any other failure leaves written short of the size, which the
    // check after the loop notices.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    // The data is forced to disk before the rename, so the final name does not come to stand for
    // content that was never stored.
    const bool ok = written == text.size() && ::fsync(fd) == 0;
    // Saved at once because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    // The rename is tried only after a complete write. On either failure the temporary file is
    // removed and the target keeps its old content; the message takes the saved errno for a write
    // failure and the current one for a rename failure.
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "%s:0: cannot write: %s\n", path.c_str(), std::strerror(ok ? errno : error));
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Parses the file, takes the digest from the parsed set and puts it into the original text. The
// text is edited rather than formatted anew, because formatting would lose the comments and
// layout.
int seal(const std::string& path)
{
    std::string text;
    if (!readFile(path, text)) {
        return 1;
    }
    // Unlike check, this passes false, and a set may come back without any digest line, which
    // digestLine 0 reports.
    const MelpeCodebookParse parse = parseMelpeCodebooks(text, path, false);
    if (!parse.set) {
        std::fprintf(stderr, "%s\n", parse.error.c_str());
        return 1;
    }
    const std::string digestLine = "sha256 " + parse.set->digestHex;
    std::string sealed;
    if (parse.digestLine == 0) {
        sealed = text;
        // Without this a file whose last line is "5 6" with no newline would get the digest glued
        // to its values.
        if (!sealed.empty() && sealed.back() != '\n') {
            sealed += '\n';
        }
        sealed += digestLine + "\n";
    } else {
        // Only the digest line changes; the rest keeps its layout, comments
        // and line endings.
        size_t start = 0;
        for (size_t line = 1; line < parse.digestLine; ++line) {
            start = text.find('\n', start) + 1;
        }
        // end stops before the newline, which is then copied with the rest; a digest line that
        // ends the file without a newline stays that way.
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        // The carriage return sits before end and would be cut out with the old digest, so it is
        // put back. The test end > start keeps an empty line from looking at the character before
        // it.
        const bool crlf = end > start && text[end - 1] == '\r';
        sealed = text.substr(0, start) + digestLine + (crlf ? "\r" : "") + text.substr(end);
    }
    if (!replaceFile(path, sealed)) {
        return 1;
    }
    std::printf("sha256 %s\n", parse.set->digestHex.c_str());
    return 0;
}

// The placeholder set: deterministic, every value inside its quoted range,
// every quoted vector in place and every absolute LSF vector ascending.  It
// is not trained: a codec using it talks only to another using it.
class Generator
{
public:
    // Spreads small neighbouring seeds over the 32 bits; seed 1 gives the state 1013904234.
    explicit Generator(uint32_t seed) : _state(seed * 2654435761u + 0x9e3779b9u) {}

    // Uniform in lowest..highest.
    int uniform(int lowest, int highest)
    {
        // A 32-bit xorshift step. The shifts and their order fix the whole number sequence, so
        // changing them changes the placeholder set and its digest.
        _state ^= _state << 13;
        _state ^= _state >> 17;
        _state ^= _state << 5;
        // Both ends are included, and lowest must not exceed highest. For -1000 and 1000 the
        // remainder runs from 0 to 2000, which gives -1000 to 1000.
        return lowest + static_cast<int>(_state % static_cast<uint32_t>(highest - lowest + 1));
    }

private:
    // Must not become 0: the xorshift step maps 0 to itself, and each draw would then return
    // lowest.
    uint32_t _state;
};

// Ten ascending LSFs (Q15) between 52 and 32702, at least 205 apart.
void ascendingLsf(Generator& g, int16_t* out)
{
    // Starts one gap below the minimum, at -153, so that the first value's lower bound comes out
    // as 52.
    int previous = 52 - 205;
    for (int k = 0; k < 10; ++k) {
        // The centres are 2979 apart, from 2979 to 29790, and each is moved by up to 1000 either
        // way.
        const int centre = 2979 * (k + 1);
        int value = std::max(previous + 205, centre + g.uniform(-1000, 1000));
        // Leaves room for the values still to come: the cap is 30857 for the first and 32702 for
        // the last. Caps are 205 apart, so previous + 205 never lies above the present one and
        // this step cannot undo the minimum gap.
        value = std::min(value, 32702 - (9 - k) * 205);
        out[k] = static_cast<int16_t>(value);
        previous = value;
    }
}

// Gives the row one common level and lets its columns differ from it by at most spread, so the
// values of a row stay close together. Clamping keeps them in lowest..highest when the level lies
// near an end.
void fillAround(Generator& g, int16_t* row, int columns, int lowest, int highest, int spread)
{
    const int base = g.uniform(lowest, highest);
    for (int c = 0; c < columns; ++c) {
        row[c] = static_cast<int16_t>(std::clamp(base + g.uniform(-spread, spread), lowest, highest));
    }
}

// Draws each column on its own, without the common level that fillAround gives a row.
void fillUniform(Generator& g, int16_t* row, int columns, int lowest, int highest)
{
    for (int c = 0; c < columns; ++c) {
        row[c] = static_cast<int16_t>(g.uniform(lowest, highest));
    }
}

// Fills the tables row by row from their specs, then overwrites the quoted vectors, then computes
// the digest. The same set is both the placeholder command's output and the start for training.
MelpeCodebooks placeholderSet()
{
    MelpeCodebooks set{};
    set.name = "corvel-placeholder-1";
    set.provenance = "generated by tools/melpe-tables placeholder: not trained, interoperates only with itself";
    for (size_t t = 0; t < kMelpeTableCount; ++t) {
        const MelpeTable id = static_cast<MelpeTable>(t);
        const MelpeTableSpec& spec = melpeTableSpec(id);
        set.origins[t] = "placeholder";
        // Each table has its own generator, seeded by its position, so a change in one table's
        // size leaves the others' values as they were. Reordering the tables does change them.
        Generator g(static_cast<uint32_t>(t + 1));
        int16_t* values = set.table(id);
        const std::string name = spec.name;
        for (int r = 0; r < spec.rows; ++r) {
            int16_t* row = values + r * spec.columns;
            // The kinds are recognised by parts of the table's name, so renaming a table in its
            // spec can change what is generated for it.
            const bool stage1 = name.find("stage1") != std::string::npos;
            // Tables with a quoted range are handled first, whatever their name says; the branches
            // below see only those without one.
            if (spec.hasRange) {
                // rfind with position 0 can match only at the start, so this tests for a prefix.
                if (name.rfind("melpeLsfCodebook2400", 0) == 0) {
                    fillUniform(g, row, spec.columns, spec.lowest / 2, spec.highest / 2);
                } else {
                    // The spread is an eighth of the range: a range of 0 to 800 would let columns
                    // differ from the row's level by up to 100.
                    fillAround(g, row, spec.columns, spec.lowest, spec.highest, (spec.highest - spec.lowest) / 8);
                }
            } else if (id == MelpeTable::lsf1200Single || id == MelpeTable::lsf1200MsvqStage1) {
                ascendingLsf(g, row);
            } else if (name.find(".mean") != std::string::npos) {
                // Such a row holds two vectors of ten values, each ascending by itself; the second
                // starts again from the low end.
                ascendingLsf(g, row);
                ascendingLsf(g, row + 10);
            } else if (id == MelpeTable::lsf1200Interpolation) {
                fillUniform(g, row, spec.columns, 2000, 18000);
            } else if (name.rfind("melpeGainCodebooks600", 0) == 0) {
                // These rows hold levels, kept near one base per row; the other tables of this
                // family get small values around zero.
                if (stage1 || id == MelpeTable::gain600Family2) {
                    fillAround(g, row, spec.columns, 2560, 19712, 1500);
                } else {
                    fillUniform(g, row, spec.columns, -1000, 1000);
                }
            } else {
                // Corrections and residuals: smaller at every later stage.
                const int spread = stage1 ? 4000 : name.find("stage2") != std::string::npos ? 2000 : 1000;
                fillUniform(g, row, spec.columns, -spread, spread);
            }
        }
    }
    // The quoted vectors, which the loader insists on.
    const auto put = [&set](MelpeTable id, int row, int column, std::initializer_list<int> values) {
        // Rows lie one after another, so column 10 of row 0 is the table's eleventh value. Nothing
        // is checked here: the list has to fit into the table from that place on.
        int16_t* out = set.table(id) + row * melpeTableSpec(id).columns + column;
        for (int v : values) {
            *out++ = static_cast<int16_t>(v);
        }
    };
    // Has to come after the loop above, whose random values would otherwise replace these vectors.
    put(MelpeTable::lsf2400Stage1, 0, 0, {124, -1043, -5261, -6947, 8481, 7520, 2370, 2272, -729, -1243});
    put(MelpeTable::lsf2400Stage2, 0, 0, {20, -347, -6, -477, -2294, 1224, -2446, -5309, -11261, -5000});
    put(MelpeTable::lsf2400Stage3, 0, 0, {1097, 416, -2594, 70, 697, -622, 263, -1124, 2532, 1842});
    put(MelpeTable::lsf2400Stage4, 0, 0, {465, -649, 607, -82, -793, 1796, -1088, -232, -2505, -2156});
    put(MelpeTable::fourier, 0, 0, {7800, 13665, 5049, 10552, 6260, 4162, 3807, 4987, 6345, 4273});
    put(MelpeTable::fourier, 255, 0, {14159, 10202, 10456, 10538, 4587, 4799, 4732, 4008, 3713, 3521});
    put(MelpeTable::pitch1200TwoVoiced, 0, 0, {5975, 6068, 6231});
    put(MelpeTable::pitch1200TwoVoiced, 1, 0, {6833, 5926, 7786});
    put(MelpeTable::pitch1200ThreeVoiced, 0, 0, {5764, 5782, 6975});
    put(MelpeTable::gain1200, 0, 0, {12002, 8416, 4630, 3423, 3122, 12695});
    put(MelpeTable::gain1200, 1, 0, {2689, 2648, 2623, 2664, 2842, 5668});
    put(MelpeTable::lsf1200Interpolation, 0, 0, {14503, 16237, 17990, 18726});
    // Together with the line before, this sets columns 0 to 3 and 10 to 12 of row 0; its other
    // columns keep their generated values.
    put(MelpeTable::lsf1200Interpolation, 0, 10, {9518, 14326, 18041});
    put(MelpeTable::lsf1200Interpolation, 1, 10, {680, -62, 1061});
    put(MelpeTable::lsf600First, 0, 0, {2654, 4628, 7605, 10950, 14186, 16777, 20239, 22932, 26133, 28281});
    put(MelpeTable::gain600Family2, 0, 0, {18652, 18851, 18936, 18967});
    // Comes last because a value changed afterwards would no longer match the digest.
    set.digestHex = melpeCodebooksDigest(set);
    return set;
}

// Writes the set as a table file: header lines, then each table with its origin and one text line
// per row, then the digest. The digest is taken from the set as it stands, so the caller must have
// refreshed it.
std::string format(const MelpeCodebooks& set)
{
    std::string out;
    // Only saves reallocations; a longer text still grows as needed.
    out.reserve(600000);
    out += std::string(kMelpeTablesMagic) + " " + std::to_string(kMelpeTablesVersion) + "\n";
    out += "# MELPe codebooks; the format is described in engine/codecs/melpe/TABLES.md.\n";
    out += "set " + set.name + "\n";
    out += "provenance " + set.provenance + "\n";
    for (size_t t = 0; t < kMelpeTableCount; ++t) {
        const MelpeTable id = static_cast<MelpeTable>(t);
        const MelpeTableSpec& spec = melpeTableSpec(id);
        out += "\ntable " + std::string(spec.name) + " " + std::to_string(spec.rows) + " " +
               std::to_string(spec.columns) + " " + set.origins[t] + "\n";
        const int16_t* values = set.table(id);
        for (int r = 0; r < spec.rows; ++r) {
            for (int c = 0; c < spec.columns; ++c) {
                out += std::to_string(values[r * spec.columns + c]);
                // A space goes between values and a newline after the last, so rows have no
                // trailing space.
                out += c + 1 < spec.columns ? ' ' : '\n';
            }
        }
    }
    out += "\nsha256 " + set.digestHex + "\n";
    return out;
}

// Accepts a decimal number that fills the whole text and lies in low..high, both included. On
// failure out keeps its value.
bool parseCount(const char* text, long long low, long long high, long long& out)
{
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // look like one of this call.
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    // end == text catches a text without digits, such as an empty one, and *end != 0 catches a
    // tail, as in "12x".
    if (errno != 0 || end == text || *end != 0 || v < low || v > high) {
        return false;
    }
    out = v;
    return true;
}

// Reads the options, trains, describes the run in the set's provenance, writes the file and only
// then prints the report. main has made sure that argv[2] and argv[3] exist.
int train(int argc, char** argv)
{
    MelpeTrainOptions options;
    options.corpusDir = argv[2];
    const std::string out = argv[3];
    std::string note = "an unnamed corpus";
    std::string lsf600Note;
    // Options come in pairs of flag and value, hence the step of 2; a flag left without its value
    // is a usage error. When a flag is repeated, the last one counts.
    for (int i = 4; i < argc; i += 2) {
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string flag = argv[i];
        long long v = 0;
        // The options with text values are taken before parseCount, which would refuse their
        // values as numbers.
        if (flag == "--note") {
            note = argv[i + 1];
            continue;
        }
        if (flag == "--lsf600-note") {
            lsf600Note = argv[i + 1];
            continue;
        }
        if (flag == "--lsf600-corpus") {
            options.lsf600CorpusDir = argv[i + 1];
            continue;
        }
        // The lower bound of 1 holds for every numeric option, so a seed of 0 is refused too.
        if (!parseCount(argv[i + 1], 1, 1000000000, v)) {
            return usage();
        }
        // The limit is part of the condition, so "--threads 300" matches no branch and ends in the
        // usage message, just as an unknown flag does.
        if (flag == "--threads" && v <= 256) {
            options.threads = static_cast<int>(v);
        } else if (flag == "--seed" && v <= 0xffffffffLL) {
            options.seed = static_cast<uint32_t>(v);
        } else if (flag == "--iterations" && v <= 1000) {
            options.iterations = static_cast<int>(v);
        } else if (flag == "--max-frames") {
            options.maxFrames = static_cast<size_t>(v);
        } else {
            return usage();
        }
    }
    // A note says which corpus; without the corpus it would describe nothing.
    if (!lsf600Note.empty() && options.lsf600CorpusDir.empty()) {
        return usage();
    }
    if (lsf600Note.empty()) {
        lsf600Note = "a second, unnamed corpus";
    }
    // The trainer is handed a complete set with the quoted vectors already in place, not an empty
    // one.
    MelpeCodebooks set = placeholderSet();
    MelpeTrainReport report;
    std::string error;
    // A failed training returns before anything is written, so a file already at OUT stays as it
    // was.
    if (!melpeTrainTables(options, set, report, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    set.name = "corvel-1";
    // The thread count is left out on purpose: it does not change the result.
    set.provenance = "every table trained (2400 bit/s LSF stages and Fourier codebook, 1200 bit/s pitch, gain and "
                     "LSF codebooks, 600 bit/s LSF and gain families) by melpe-tables train --seed " +
                     std::to_string(options.seed) + " --iterations " + std::to_string(options.iterations) +
                     " --max-frames " + std::to_string(options.maxFrames) + " on " + note + " (" +
                     std::to_string(report.files) + " files, " + std::to_string(report.trainingFrames) +
                     " training frames, " + std::to_string(report.trainingSuperframes) +
                     " training superframes at 1200 bit/s, " + std::to_string(report.trainingSuperframes600) +
                     " at 600 bit/s)";
    if (!options.lsf600CorpusDir.empty()) {
        set.provenance += ", but the 600 bit/s LSF families on " + lsf600Note + " (" +
                          std::to_string(report.lsf600Files) + " files, " +
                          std::to_string(report.lsf600TrainingSuperframes) + " training superframes)";
    }
    // The digest that came with the placeholder set no longer fits the trained values, so it is
    // computed again before formatting.
    set.digestHex = melpeCodebooksDigest(set);
    if (!replaceFile(out, format(set))) {
        return 1;
    }
    std::printf("files %zu\ntraining frames %zu (voiced %zu)\nheld-out frames %zu\n", report.files,
                report.trainingFrames, report.voicedTrainingFrames, report.heldOutFrames);
    std::printf("lsf distortion training %.1f held-out %.1f\n", report.lsfTraining, report.lsfHeldOut);
    std::printf("fourier distortion training %.1f held-out %.1f\n", report.fourierTraining, report.fourierHeldOut);
    std::printf("superframes training %zu held-out %zu\n", report.trainingSuperframes, report.heldOutSuperframes);
    std::printf("lsf1200 distortion training %.1f held-out %.1f\n", report.lsf1200Training, report.lsf1200HeldOut);
    std::printf("pitch1200 distortion training %.1f held-out %.1f\n", report.pitch1200Training,
                report.pitch1200HeldOut);
    std::printf("gain1200 distortion training %.1f held-out %.1f\n", report.gain1200Training, report.gain1200HeldOut);
    std::printf("superframes600 training %zu held-out %zu\n", report.trainingSuperframes600,
                report.heldOutSuperframes600);
    // This line appears only with a second corpus, so whatever reads the report must not count on
    // it.
    if (!options.lsf600CorpusDir.empty()) {
        std::printf("lsf600 corpus files %zu superframes training %zu held-out %zu\n", report.lsf600Files,
                    report.lsf600TrainingSuperframes, report.lsf600HeldOutSuperframes);
    }
    std::printf("lsf600 distortion training %.1f held-out %.1f\n", report.lsf600Training, report.lsf600HeldOut);
    std::printf("gain600 distortion training %.1f held-out %.1f\n", report.gain600Training, report.gain600HeldOut);
    // The count says how many of the following lines belong to this group; the groups for the
    // three rates use the same "unused" prefix.
    std::printf("unused rows 2400 %zu\n", report.unusedRows.size());
    for (const std::string& row : report.unusedRows) {
        std::printf("unused %s\n", row.c_str());
    }
    std::printf("unused rows 1200 %zu\n", report.unusedRows1200.size());
    for (const std::string& row : report.unusedRows1200) {
        std::printf("unused %s\n", row.c_str());
    }
    std::printf("unused rows 600 %zu\n", report.unusedRows600.size());
    for (const std::string& row : report.unusedRows600) {
        std::printf("unused %s\n", row.c_str());
    }
    std::printf("unused anchors %zu\n", report.unusedAnchors.size());
    for (const std::string& row : report.unusedAnchors) {
        std::printf("unused anchor %s\n", row.c_str());
    }
    std::printf("sha256 %s\n", set.digestHex.c_str());
    return 0;
}

}  // namespace

// Each command is matched together with its argument count, which is tested first so that argv[1]
// is read only when it exists. A known command with too few or too many arguments falls through to
// the usage message.
int main(int argc, char** argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "train") == 0) {
        return train(argc, argv);
    }
    if (argc == 3 && std::strcmp(argv[1], "check") == 0) {
        return check(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "seal") == 0) {
        return seal(argv[2]);
    }
    if (argc == 2 && std::strcmp(argv[1], "placeholder") == 0) {
        const std::string text = format(placeholderSet());
        // stdout is buffered, so a full disk may show only at the flush; both results have to be
        // good for exit status 0.
        return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 ? 0 : 1;
    }
    return usage();
}
