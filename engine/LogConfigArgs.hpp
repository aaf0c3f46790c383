#pragma once

// Argument logging of configuration calls, selected by class name
// (CORVEL_LOG_ARGS_CLASSES, read once by the engine interface).  The filter
// is empty (nothing logged), "[*]" (every class) or class names each in
// square brackets, upper case.
//
// Configuration texts carry group passwords and private keys: they are
// logged only at debug level and only with those values masked.

#include <string>

namespace LogConfigArgs
{

inline constexpr const char* kTag = "LogArg";

// Stores the filter upper-cased.  Any thread; normally once at load time.
void setClassFilter(const std::string& filter);
std::string classFilter();

// Empty filter: false; "[*]": true; else whether the filter holds
// "[" + className + "]" upper-cased.
bool isLogArgsClassEnabled(const char* className);

// When the class is enabled: one debug line "func[%s], cls[%s], cfg[%s]"
// under "LogArg", the configuration as compact JSON with its secrets masked
// (text that is not JSON shows only its length).  Null texts print "null".
void logConfigArgs(const char* function, const char* className, const char* configuration);

} // namespace LogConfigArgs
