// The precompiled header's own target needs one source of its own to make the
// image with; the libraries reuse the image, not this file.
#include "cmake/pch/ProductPch.hpp"
