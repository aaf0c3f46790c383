#pragma once

// The model file of our noise-suppression stand-in (rnnoise.h): a small text
// format of our own, read whole and checked before any value is used.
//
//   corvel-noise-model 1        the magic line, first and exactly so
//   # comment                   blank and comment lines anywhere after it
//   suppression-db 30           required: the most the noise is lowered, dB
//   gain 0.5                    optional: every frame is scaled by it instead
//                               of being denoised (fixed, for tests)
//   probability 0.25            optional: the voice probability every frame
//                               reports (fixed, for tests)
//
// A value line is a key and one decimal number, separated by spaces or tabs;
// a line may end in CR.  Each key at most once; an unknown key, a missing
// suppression-db, a value that is not a finite number, a NUL byte or a text
// over kMaxModelBytes refuses the whole file.  Parsing checks form only:
// whether the values are usable (modelInRange) is the state's decision, so
// a well-formed model with a value out of range loads but makes no state.

#include <cstddef>
#include <string_view>

namespace NoiseModel
{

inline constexpr std::string_view kMagicLine = "corvel-noise-model 1";
// A model is a handful of lines; anything larger is not one of ours.
inline constexpr size_t kMaxModelBytes = 4096;

// Usable ranges, inclusive.  The preprocessor takes its suppression as whole
// dB; beyond 60 dB it only adds musical noise, below 0 it would amplify.
inline constexpr float kMinSuppressionDb = 0.0f;
inline constexpr float kMaxSuppressionDb = 60.0f;

struct Values
{
    float suppressionDb = 0.0f;
    bool fixedGain = false;
    float gain = 1.0f;  // when fixedGain: 0..1
    bool fixedProbability = false;
    float probability = 0.0f;  // when fixedProbability: 0..1
};

// The built-in model: 30 dB of suppression, nothing fixed.
Values builtInModel();

// Parses a model text; false (out untouched) when it is not a model of ours.
bool parseModel(std::string_view text, Values& out);

// Whether a state can be made with the values.
bool modelInRange(const Values& values);

} // namespace NoiseModel
