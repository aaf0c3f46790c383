#pragma once

// ITU-T G.711 A-law and µ-law conversion tables and converters.
//
// The four tables are process-wide, filled once before any codec runs and
// read-only afterwards.  ensureTables fills all four exactly once (the
// engine interface's one-time set-up calls it; the G.711 codec classes call
// it too, so a codec can never read an unfilled table); the fill operations
// themselves rewrite a table and must not run while a codec reads it.

#include <cstdint>

namespace G711
{

void fillLinearToAlawTable();
void fillLinearToUlawTable();
void fillAlawToLinearTable();
void fillUlawToLinearTable();
// Runs the four fills once per process, safely from any thread.
void ensureTables();

// One table lookup per element; a count of 0 or less converts nothing.
void encodeAlaw(int64_t count, const int16_t* samples, uint8_t* bytes);
void encodeUlaw(int64_t count, const int16_t* samples, uint8_t* bytes);
void decodeAlaw(int64_t count, const uint8_t* bytes, int16_t* samples);
void decodeUlaw(int64_t count, const uint8_t* bytes, int16_t* samples);

// The conversions the tables hold, computed (for table fills and tests).
uint8_t linearToAlaw(int16_t sample);
uint8_t linearToUlaw(int16_t sample);
int16_t alawToLinear(uint8_t code);
int16_t ulawToLinear(uint8_t code);

} // namespace G711
