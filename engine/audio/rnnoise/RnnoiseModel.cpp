/*
 * Turns a model text into a Values struct and judges its numbers in a separate step. parseModel
 * cuts the text into lines, demands the magic line first and hands each value line to
 * readValueLine, which marks its key in a seen array shared across the lines. The result is built
 * in a local and copied out only once the whole text has passed. Parsed values can still be out of
 * range, so modelInRange has to pass before they are used.
 */
#include "engine/audio/rnnoise/RnnoiseModel.hpp"

#include <charconv>
#include <cmath>

namespace NoiseModel
{

namespace
{

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The whole token as a finite number, or false.
bool readNumber(std::string_view token, float& out)
{
    float value = 0.0f;
    // The token is a view with no terminating NUL, so its end is passed explicitly; stopping short
    // of it, as "0.5x" does, is a refusal. from_chars also accepts "inf" and "nan", which isfinite
    // turns away.
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc() || end != token.data() + token.size() || !std::isfinite(value)) {
        return false;
    }
    out = value;
    return true;
}

// One value line into values; seen marks keys already given.
bool readValueLine(std::string_view line, Values& values, bool seen[3])
{
    size_t split = 0;
    while (split < line.size() && !isBlank(line[split])) {
        split += 1;
    }
    const std::string_view key = line.substr(0, split);
    const std::string_view token = trimmed(line.substr(split));
    for (char c : token) {
        if (isBlank(c)) {
            return false;  // more than one value
        }
    }
    float value = 0.0f;
    if (token.empty() || !readNumber(token, value)) {
        return false;
    }
    int index = -1;
    // Values are stored before the duplicate check below. parseModel drops its local copy on
    // failure, so a second "gain" line never reaches the caller.
    if (key == "suppression-db") {
        index = 0;
        values.suppressionDb = value;
    } else if (key == "gain") {
        index = 1;
        values.fixedGain = true;
        values.gain = value;
    } else if (key == "probability") {
        index = 2;
        values.fixedProbability = true;
        values.probability = value;
    }
    if (index < 0 || seen[index]) {
        return false;
    }
    seen[index] = true;
    return true;
}

} // namespace

Values builtInModel()
{
    Values values;
    values.suppressionDb = 30.0f;
    return values;
}

bool parseModel(std::string_view text, Values& out)
{
    if (text.size() > kMaxModelBytes || text.find('\0') != std::string_view::npos) {
        return false;
    }
    Values values;
    bool seen[3] = {false, false, false};
    bool first = true;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (first) {
            // Compared untrimmed, so a trailing space refuses the text; only one CR has been
            // removed by now.
            if (line != kMagicLine) {
                return false;
            }
            first = false;
            continue;
        }
        line = trimmed(line);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (!readValueLine(line, values, seen)) {
            return false;
        }
    }
    // An empty text never clears first, so it is refused here.
    if (first || !seen[0]) {
        return false;
    }
    out = values;
    return true;
}

bool modelInRange(const Values& values)
{
    // NaN fails both comparisons and so counts as out of range.
    auto within = [](float value, float low, float high) { return value >= low && value <= high; };
    return within(values.suppressionDb, kMinSuppressionDb, kMaxSuppressionDb) &&
           (!values.fixedGain || within(values.gain, 0.0f, 1.0f)) &&
           (!values.fixedProbability || within(values.probability, 0.0f, 1.0f));
}

} // namespace NoiseModel
