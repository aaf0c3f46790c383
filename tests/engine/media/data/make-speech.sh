#!/usr/bin/env bash
# Remakes the speech fixture of the codec tests: about three seconds of
# synthetic speech as raw signed 16-bit little-endian mono PCM at 8000 and
# 16000 Hz.  The tests read the committed files and never need espeak-ng.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
espeak-ng -v en -s 150 -w "$tmp/speech.wav" \
  "Unit four to dispatch. Requesting a second crew at the north gate, over."
for rate in 8000 16000; do
  sox "$tmp/speech.wav" -D -t raw -e signed-integer -b 16 -c 1 -r "$rate" -L "speech-${rate}.raw" trim 0 3
done
