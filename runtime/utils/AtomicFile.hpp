#pragma once

// Replacing a file that other programs read while we write it (status
// reports, exported documents).  Rewriting in place lets a reader see a
// truncated or half-written file; a new file renamed over the old one is
// seen whole or not at all.

#include <sys/types.h>

#include <string>

namespace Utils
{

// Writes text to a new file beside path ("<path>.XXXXXX", given mode less
// nothing: the mode is set explicitly), flushes it to disk and renames it
// over path, so the path names the whole old or the whole new content at
// every moment.  A path reached through a symbolic link is replaced where
// the link points.  False (with errno of the failing step) when any step
// fails; the temporary file is then removed and path is untouched.  Any
// thread; two writers of one path end with one of the two contents.
bool replaceFileAtomically(const std::string& path, const std::string& text, mode_t mode);

// The pieces the atomic replacements share (also the certificate store's):
// writes all length bytes, resuming after signals (false on an error), and
// the folder of a path ("." without a separator, "/" for a root entry).
bool writeAllToFd(int fd, const void* data, size_t length);
std::string folderOfPath(const std::string& path);

} // namespace Utils
