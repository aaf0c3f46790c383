#pragma once

// Where the platform keeps its root CA bundles, and loading them into an
// OpenSSL store.  Kept with the crypto layer because loading needs OpenSSL.

#include <openssl/types.h>

#include <string>
#include <vector>

// Appends the ten system CA locations to list, files first, then folders:
// the default root certificate search list of the crypto layer.
void PlatformGetDefaultCaLocations(std::vector<std::string>& list);

// Loads each path of list, in order, into store as a CA bundle file and
// returns how many loaded.  Folders and unreadable or certificate-free files
// do not count.  0 for a null store or list or an empty list.  Leaves the
// calling thread's OpenSSL error queue as it found it.
int PlatformLoadCaFilesIntoStore(X509_STORE* store, const std::vector<std::string>* list);
