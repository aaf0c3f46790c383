#pragma once

// Certificate descriptors as the compact JSON text handed to the host: the
// first certificate of a text, or every certificate of it as an array.
//
// Threads: no state; any thread.

#include "crypto/Certificates.hpp"

#include <string>

namespace Crypto
{

// The descriptor of the first certificate found in the text (PEM with one or
// more certificate blocks, or, with References::resolve, a reference) as
// compact JSON; empty text when the text holds no certificate, "{}" when the
// descriptor cannot be written (a field that is not valid UTF-8).
std::string certificateDescriptorText(const std::string& text, References references);

// One descriptor object per certificate of the text, in order, as a JSON
// array joined with ","; empty text (not "[]") when no certificate could be
// described.
std::string certificateDescriptorArrayText(const std::string& text, References references);

} // namespace Crypto
