#!/usr/bin/env bash
# Remakes the shipped MELPe codebook set, engine/codecs/melpe/tables/corvel-1.melpe-tables:
# speaks the training corpus with espeak-ng and flite (make_corpus.py, seed
# 2400: 520 espeak-ng and 440 flite utterances, 6720 files) and the male corpus
# the 600 bit/s LSF families train on (the same plan, every flite text twice
# more by rms and kal, clean and 20 dB copies only: 1400 utterances, 5600
# files), and trains every codebook of the set on them (2400, 1200 and
# 600 bit/s) with `melpe-tables train` (defaults: seed 2400, 12 passes, 80000
# frames).
# The result does not depend on the thread count.
#
#   tools/melpe-tables/train-shipped.sh [MELPE_TABLES_TOOL] [THREADS]
#
# The tool defaults to an optimised build (build/train, made with
# cmake -B build/train -DCMAKE_BUILD_TYPE=Release; ninja -C build/train melpe-tables).
# flite comes with `scripts/setup --judge`.  On two cores of a shared 8-core
# machine (2 threads) the two corpora took 12 minutes and training 5 to 9
# (17 minutes in all, 25 of CPU time).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tool=${1:-$root/build/train/tools/melpe-tables}
threads=${2:-4}
corpus=$(mktemp -d)
male=$(mktemp -d)
trap 'rm -rf "$corpus" "$male"' EXIT
python3 "$root/tools/melpe-tables/make_corpus.py" --out "$corpus" --seed 2400 --limit 520 --jobs "$threads"
python3 "$root/tools/melpe-tables/make_corpus.py" --out "$male" --seed 2400 --limit 520 --jobs "$threads" \
  --male 1 --snrs 20
espeak=$(espeak-ng --version | sed -e 's/ *Data at:.*//' -e 's/^eSpeak NG text-to-speech: //')
# flite --version exits 1 after printing; under pipefail that would end the
# script here, silently, before any training.
flite=$({ flite --version || true; } | sed -n -e 's/.*version: \(flite-[^ ]*\).*/\1/p' | head -1)
"$tool" train "$corpus" "$root/engine/codecs/melpe/tables/corvel-1.melpe-tables" --threads "$threads" \
  --note "make_corpus.py --seed 2400 --limit 520 (espeak-ng $espeak, $flite, sox)" \
  --lsf600-corpus "$male" --lsf600-note "make_corpus.py --seed 2400 --limit 520 --male 1 --snrs 20"
