#!/usr/bin/env bash
# Remakes the shipped MELPe codebook set, engine/codecs/melpe/tables/corvel-1.melpe-tables:
# speaks the training corpus with espeak-ng (make_corpus.py, 300 utterances,
# seed 2400, 2100 files) and trains the 2400 and 1200 bit/s codebooks on it
# with `melpe-tables train` (defaults: seed 2400, 12 passes, 80000 frames).
# The result does not depend on the thread count.
#
#   tools/melpe-tables/train-shipped.sh [MELPE_TABLES_TOOL] [THREADS]
#
# The tool defaults to an optimised build (build/train, made with
# cmake -B build/train -DCMAKE_BUILD_TYPE=Release; ninja -C build/train melpe-tables).
# 10 to 17 minutes in all on a shared 8-core machine, depending on the load;
# 4.5 to 7 of them training.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tool=${1:-$root/build/train/tools/melpe-tables}
threads=${2:-3}
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
python3 "$root/tools/melpe-tables/make_corpus.py" --out "$corpus" --seed 2400 --limit 300
espeak=$(espeak-ng --version | sed -e 's/ *Data at:.*//' -e 's/^eSpeak NG text-to-speech: //')
"$tool" train "$corpus" "$root/engine/codecs/melpe/tables/corvel-1.melpe-tables" --threads "$threads" \
  --note "make_corpus.py --seed 2400 --limit 300 (espeak-ng $espeak, sox)"
