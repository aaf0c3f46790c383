#pragma once

// The ALSA configuration that names the paced test device "paced", with its
// options as ALSA arguments:
//   paced:OUT=<file>,IN=<file>,RATE=<only rate>,FAIL=<open error>,
//         XRUN=<frames>,STALL=<file>,REPORT=<file>
// Written as the .asoundrc of a HOME that the test or benchmark sets before
// libasound first reads its configuration.

#include <string>

namespace AlsaTest
{

inline std::string pacedDeviceConfig(const std::string& pluginPath)
{
    return "pcm_type.corvelpaced {\n  lib \"" + pluginPath + "\"\n}\n"
           "pcm.paced {\n"
           "  @args [ OUT IN RATE FAIL XRUN STALL REPORT ]\n"
           "  @args.OUT { type string default \"\" }\n"
           "  @args.IN { type string default \"\" }\n"
           "  @args.RATE { type integer default 0 }\n"
           "  @args.FAIL { type integer default 0 }\n"
           "  @args.XRUN { type integer default 0 }\n"
           "  @args.STALL { type string default \"\" }\n"
           "  @args.REPORT { type string default \"\" }\n"
           "  type corvelpaced\n"
           "  playback_file $OUT\n  capture_file $IN\n  rate $RATE\n  fail_open $FAIL\n"
           "  xrun_at $XRUN\n  stall_file $STALL\n  report $REPORT\n"
           "}\n";
}

} // namespace AlsaTest
