#pragma once

// Reading the text of a configuration file, and the reason it could not be
// read as a log line may show it.  Shared by the loaders of the service
// configuration, the relay override file and the translation configuration.

#include <nlohmann/json_fwd.hpp>

#include <exception>
#include <functional>
#include <string>

// The exception's text, except that the JSON parser's excerpt of the text it
// stopped at ("; last read: '...'") is left out: these files hold passwords
// and private keys, and a syntax error inside or right after one would put
// part of it into the log.  The parser's line, column and the kind of
// error stay.  Never throws; any thread.
std::string loadErrorText(const std::exception& error) noexcept;

// Parses text as strict JSON (a comment is a syntax error) and hands the
// document to read.  False when text is empty ("the file is empty"), does
// not parse, or read throws;
// the reason, cleaned by loadErrorText, goes to error when it is not null.
// Never throws; any thread.
bool readConfigurationText(const std::string& text, std::string* error,
                           const std::function<void(const nlohmann::json&)>& read) noexcept;

// Throws std::runtime_error naming the key ("section.key", or "key" when
// section is null) when document[section][key] is a number (or a boolean)
// that, truncated toward zero, is not a port from 0 to 65535.  A value of
// another kind, or a missing key or section, passes: the record's reader
// then keeps the default.  Checked on the JSON value because the record's
// 32-bit field keeps only the low bits of a larger number, which could turn
// 4294967376 into port 80.
void requirePortNumber(const nlohmann::json& document, const char* section, const char* key);
