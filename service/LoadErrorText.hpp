#pragma once

// The reason a configuration file could not be read, as a log line may show
// it.  Shared by the loaders of the service configuration, the relay override
// file and the translation configuration.

#include <exception>
#include <string>

// The exception's text, except that the JSON parser's excerpt of the text it
// stopped at ("; last read: '...'") is left out: these files hold passwords
// and private keys, and a syntax error inside or right after one would put
// part of it into the log.  The parser's line, column and the kind of
// error stay.  Never throws; any thread.
std::string loadErrorText(const std::exception& error) noexcept;
