#!/usr/bin/env python3
"""A Kestrin device announced by GSSDP, a real SSDP implementation (Debian's
gir1.2-gssdp-1.6 through python3-gi), not by a peer of our own making.

  gssdp_device.py INTERFACE DEVICE_ID VERSION LOCATION MAX_AGE SECS

Announces one resource on INTERFACE with the device's id and configuration
version as extra header fields, as GSSDP sends them: a byebye first, then
alive NOTIFYs repeated by GSSDP's own schedule; after SECS a byebye again.
Prints "ready" once announcing.  Exits 77 when GSSDP cannot be loaded."""

import sys

try:
    import gi
    gi.require_version("GSSDP", "1.6")
    from gi.repository import GLib, GSSDP
except (ImportError, ValueError) as error:
    print("no gssdp: %s" % error, flush=True)
    sys.exit(77)


def main():
    interface, device, version, location, max_age, secs = sys.argv[1:7]
    client = GSSDP.Client.new_full(interface, None, 1900, GSSDP.UDAVersion.VERSION_1_0)
    client.append_header("X-KESTRIN-ID", device)
    client.append_header("X-KESTRIN-CV", version)
    group = GSSDP.ResourceGroup.new(client)
    group.set_max_age(int(max_age))
    target = "urn:kestrin-com:device:core:1"
    group.add_resource_simple(target, "uuid:%s::%s" % (device, target), location)
    group.set_available(True)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    GLib.timeout_add(int(float(secs) * 1000), loop.quit)
    loop.run()
    group.set_available(False)
    # The byebye goes out from the main loop.
    GLib.timeout_add(300, loop.quit)
    loop.run()


main()
