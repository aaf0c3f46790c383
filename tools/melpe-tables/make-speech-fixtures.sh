#!/usr/bin/env bash
# Remakes the held-out speech fixtures of the MELPe tests: a few seconds each
# of several espeak-ng voices and languages, as raw signed 16-bit
# little-endian mono PCM at 8000 Hz.  The files are committed, so the tests
# never depend on the installed espeak-ng.  Their sentences and the voice
# variant "f5" are held out of the training corpus (make_corpus.py reads
# this file's list to exclude them).
set -euo pipefail
out=${1:-"$(dirname "$0")/../../tests/engine/codecs/melpe/data"}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# name|voice|speed (words per minute)|pitch (0..99)|sentence
fixtures=(
  "en-male|en-us+m3|150|45|Engine room to bridge, the port pump is running hot, request permission to stop it."
  "en-female|en-gb+f5|160|60|Medic two is clear of the crossing and heading back to the north station now."
  "de-male|de+m1|150|40|Die zweite Gruppe wartet am Tor und braucht noch zehn Minuten bis zur Abfahrt."
  "fr-female|fr-fr+f2|155|55|Le convoi quitte le port maintenant, confirmez la route par le pont du nord."
  "es-male|es+m5|150|50|La unidad cuatro llega al hospital en cinco minutos con dos heridos leves."
  "cmn-female|cmn+f3|140|55|第二小组已经到达北门，请确认下一步的行动。"
)

for entry in "${fixtures[@]}"; do
  IFS='|' read -r name voice speed pitch sentence <<<"$entry"
  espeak-ng -v "$voice" -s "$speed" -p "$pitch" -w "$tmp/$name.wav" "$sentence"
  # Four seconds at most, 8000 Hz mono 16-bit, peak at -3 dBFS.
  sox "$tmp/$name.wav" -D -t raw -e signed-integer -b 16 -c 1 -r 8000 -L "$out/speech-$name.raw" \
    trim 0 4 norm -3
done
ls -l "$out"
