/*
 * C23 entry points that Debian 13's static OpenSSL refers to and Debian 12's
 * glibc (2.36) lacks.
 *
 * libcrypto.a was compiled against glibc 2.41, whose <stdlib.h> redirects
 * strtol and its kin to __isoc23_strtol and friends (glibc 2.38 and later).
 * Linked here, against glibc 2.36, those references would stay undefined.
 * The static library uses __isoc23_strtol today (an inlined atoi() of the
 * kernel's release text, when the random pool checks the kernel version); the
 * rest of the family is here so that an updated package that picks up another
 * member still links.
 *
 * The only difference C23 makes to these functions is that base 0 and base 2
 * also accept a "0b"/"0B" prefix.  OpenSSL's calls are base 10, so for every
 * input OpenSSL gives them the plain functions behave exactly like the C23
 * ones: these forward to them, with the same result, end pointer and errno.
 */

#include <stdlib.h>

long __isoc23_strtol(const char* text, char** end, int base);
unsigned long __isoc23_strtoul(const char* text, char** end, int base);
long long __isoc23_strtoll(const char* text, char** end, int base);
unsigned long long __isoc23_strtoull(const char* text, char** end, int base);

long __isoc23_strtol(const char* text, char** end, int base)
{
    return strtol(text, end, base);
}

unsigned long __isoc23_strtoul(const char* text, char** end, int base)
{
    return strtoul(text, end, base);
}

long long __isoc23_strtoll(const char* text, char** end, int base)
{
    return strtoll(text, end, base);
}

unsigned long long __isoc23_strtoull(const char* text, char** end, int base)
{
    return strtoull(text, end, base);
}
