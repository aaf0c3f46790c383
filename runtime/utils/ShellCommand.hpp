#pragma once

// Building operator-configured shell commands from values that did not come
// from the operator (file names, environment values).  A value pasted into a
// command unquoted can end the command, start another one or expand
// "$(...)" under the shell: every value goes in as one single-quoted word.

#include <string>

namespace Utils
{

// The text as one POSIX shell word: enclosed in single quotes, each single
// quote inside written as '\''.  The empty text gives ''.  Nothing in the
// result is expanded by the shell.
std::string shellQuote(const std::string& text);

// The command with every "${fn}" replaced by shellQuote(fileName) and every
// environment reference "$@{NAME}" by shellQuote of the variable's value
// (empty when unset; cut to 511 characters as expandEnvironmentReferences
// does).  One pass from left to right: a substituted value is never searched
// again, so a value cannot bring in further references.  A reference without
// its closing brace stays as written.  The operator writes the placeholders
// unquoted: a quote around one would end at the value's own quoting.
std::string expandShellCommand(const std::string& command, const std::string& fileName);

} // namespace Utils
