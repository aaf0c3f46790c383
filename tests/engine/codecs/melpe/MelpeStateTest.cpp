#include "engine/codecs/melpe/MelpeCodec.hpp"
