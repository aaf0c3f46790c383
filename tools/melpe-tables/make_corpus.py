#!/usr/bin/env python3
"""Builds the MELPe codebook-training corpus on demand (never committed, never
made in CI).

Every utterance is spoken by espeak-ng or flite and brought by sox to
8000 Hz mono 16-bit raw PCM at a level between -40 and -6 dBFS (peak), with
and without telephone band limits (300-3400 Hz).  Each is written clean and
mixed with seeded white, pink and babble noise at 20 and 10 dB SNR.  The text
comes from the sentence lists in corpus/ (ten languages, Mandarin the tonal
one) and from seeded random phoneme strings; espeak-ng's voices vary over its
voice variants (whispered ones included), speeds and pitches, and every text
is spoken once more by a female variant at a raised pitch: a uniform draw
gives the high voices a fifth of the corpus, and the LSF codebooks trained on
it quantise a female voice outside the corpus worse than the male ones.  flite speaks
the sentences of the languages written in Latin letters (its English
letter-to-sound rules make foreign text a spread of English phones) with each
of its recorded-talker and diphone voices, at several speeds: its voices'
spectra are unlike espeak-ng's formant synthesis, and tables trained on one
synthesiser alone do not generalise.

The broad corpus (--broad 1) is the same plan with two additions, meant
for `melpe-tables train --lsf600-corpus`: the raised female readings are
drawn from espeak-ng's other female variants too, and every flite text is
read once more by kal, awb or rms raised 300 to 600 cents by sox.  The
shipped set does not use it: 600 bit/s LSF families trained on it coded
the held-out f5 voice better on the judge's tune sentences but lost words
over all voices on its check sentences (and the other codebooks trained
on it gained nothing or lost words).

The male corpus (--male 1 --snrs 20) is what the shipped set's 600 bit/s
LSF families train on: the same plan, every flite text read twice more by
each of rms and kal (unshifted or lowered by up to 200 cents, at seeded
speeds), and only the 20 dB noisy copies beside the clean ones.  On the
ordinary corpus those families learnt mostly from noisy copies (six files
in seven) and from few low male readings, and left the first formants of
clean low male speech between their code vectors (rms's second to fourth
LSFs off by 130-220 Hz).  Families trained on clean copies alone quantise
clean speech best but noisy speech a fifth worse; with the 20 dB copies
they quantise noisy speech as well as before.  The copies left out by
--snrs still draw their noise, so the files kept are byte for byte those
of the full corpus.

The held-out material never enters: the sentences of make-speech-fixtures.sh
and its held-out voice variant are read from that script and excluded, and so
are the sentences of the MELPe judge (tools/melpe-judge/*.txt).

Usage:
  make_corpus.py --out DIR [--seed N] [--limit N] [--jobs N]   build (a manifest.tsv beside the files)
  make_corpus.py --self-test                        check the plan and the mixing
  make_corpus.py --out DIR --flite 0 ...            espeak-ng only (no flite utterances)
  make_corpus.py --out DIR --broad 1 ...            the broad corpus (600 bit/s LSF families; not shipped)
  make_corpus.py --out DIR --male 1 --snrs 20 ...   the corpus the shipped 600 bit/s LSF families train on
Needs python3 (standard library), espeak-ng, flite and sox.
"""

import argparse
import array
import math
import multiprocessing
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE_SCRIPT = os.path.join(HERE, "make-speech-fixtures.sh")
JUDGE_SETS = [os.path.join(HERE, "..", "melpe-judge", name) for name in ("tune.txt", "val.txt", "check.txt")]
HELD_OUT_VARIANT = "f5"

# Sentence list -> espeak-ng voice of the language.
LANGUAGES = {
    "en": "en-us", "de": "de", "fr": "fr-fr", "es": "es", "it": "it",
    "pt": "pt-br", "nl": "nl", "pl": "pl", "ru": "ru", "cmn": "cmn",
}
VARIANTS = ["m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "f1", "f2", "f3", "f4",
            "klatt", "klatt2", "klatt3", "klatt4", "croak", "grandma", "grandpa",
            "whisper", "whisperf", HELD_OUT_VARIANT]
SPEEDS = [110, 130, 150, 170, 190]
# flite's voices (kal16 is kal again at 16 kHz, awb_time speaks only times)
# and their duration stretches (1 is the voice's own speed).
FLITE_VOICES = ["kal", "slt", "rms", "awb"]
FLITE_STRETCHES = [0.8, 0.9, 1.0, 1.15, 1.3]
# The broad corpus (--broad): flite's one female voice is too little high
# speech, so each flite text is read once more by a male voice that sox
# raises (its formants move up with the pitch), in cents.
FLITE_RAISED_VOICES = ["kal", "awb", "rms"]
FLITE_RAISED_CENTS = [300, 450, 600]
FLITE_LANGUAGES = ["en", "de", "es", "fr", "it", "nl", "pl", "pt"]
# The male corpus (--male): flite's two low male voices code worst at
# 600 bit/s, their first formants falling between the LSF code vectors, so
# each flite text is read again by each of them, unshifted or lowered by sox
# (in cents), at seeded speeds.
FLITE_MALE_VOICES = ["rms", "kal"]
FLITE_MALE_READINGS = 2
FLITE_MALE_CENTS = [0, -100, -200]
PITCHES = [20, 35, 50, 65, 80]
FEMALE_VARIANTS = ["f1", "f2", "f3", "f4"]
# f1-f4 alone leave breathy, weakly voiced female speech (like the held-out
# f5) outside what the 600 bit/s LSF families learn: the broad corpus draws
# the raised readings from espeak-ng's other female variants as well.
BROAD_FEMALE_VARIANTS = FEMALE_VARIANTS + ["Alicia", "Andrea", "Annie", "belinda", "linda", "steph"]
HIGH_PITCHES = [50, 65, 80]
PHONEME_CONSONANTS = ["p", "t", "k", "b", "d", "g", "f", "v", "T", "D", "s", "z", "S", "Z",
                      "h", "m", "n", "N", "l", "r", "w", "j", "tS", "dZ"]
PHONEME_VOWELS = ["a", "E", "I", "i:", "O", "u:", "V", "@", "eI", "aI", "OI", "aU", "oU", "3:"]
NOISES = ["white", "pink", "babble"]
SNRS_DB = [20, 10]
RATE = 8000


def fixture_sentences():
    """The sentences of the test fixtures, as their script lists them."""
    sentences = set()
    with open(FIXTURE_SCRIPT, encoding="utf-8") as f:
        for line in f:
            m = re.match(r'\s*"[^|"]+\|[^|"]+\|\d+\|\d+\|(.*)"\s*$', line)
            if m:
                sentences.add(m.group(1).strip())
    return sentences


def judge_sentences():
    """The judge's sentences, compared without case or punctuation."""
    out = set()
    for path in JUDGE_SETS:
        with open(path, encoding="utf-8") as f:
            out.update(normal(line) for line in f if line.strip() and not line.lstrip().startswith("#"))
    return out


def normal(text):
    return " ".join(re.sub(r"[^\w' ]+", " ", text.lower()).split())


def sentences(held_out):
    out = []
    for lang in sorted(LANGUAGES):
        with open(os.path.join(HERE, "corpus", lang + ".txt"), encoding="utf-8") as f:
            for line in f:
                text = line.strip()
                if text and text not in held_out and normal(text) not in held_out:
                    out.append((lang, text))
    return out


def phoneme_string(rng):
    words = []
    for _ in range(rng.randint(3, 7)):
        syllables = []
        for _ in range(rng.randint(1, 3)):
            syllables.append(rng.choice(PHONEME_CONSONANTS) + rng.choice(PHONEME_VOWELS) +
                             (rng.choice(PHONEME_CONSONANTS) if rng.random() < 0.5 else ""))
        words.append("'" + "".join(syllables))
    return "[[" + " ".join(words) + "]]"


def plan(seed, phoneme_strings=100, flite=True, broad=False, male=False):
    """The utterances to speak: (id, language, text, voice, speed, pitch, level, band).
    espeak-ng's come first (--limit counts only them), then flite's; broad
    draws the female readings from more variants and adds raised flite ones."""
    rng = random.Random(seed)
    females = BROAD_FEMALE_VARIANTS if broad else FEMALE_VARIANTS
    held = fixture_sentences() | judge_sentences()
    variants = [v for v in VARIANTS if v != HELD_OUT_VARIANT]
    texts = sentences(held) + [("en", phoneme_string(rng)) for _ in range(phoneme_strings)]
    items = []
    for n, (lang, text) in enumerate(texts):
        for repeat in range(4):
            high = repeat == 3
            items.append({
                "id": "u%05d-%d" % (n, repeat),
                "language": lang,
                "text": text,
                "voice": LANGUAGES[lang] + "+" + rng.choice(females if high else variants),
                "speed": rng.choice(SPEEDS),
                "pitch": rng.choice(HIGH_PITCHES if high else PITCHES),
                "level": round(rng.uniform(-40.0, -6.0), 1),
                "telephone": rng.random() < 0.5,
            })
    if flite:
        items += flite_plan(seed, held, broad, male)
    return items


def flite_plan(seed, held, broad=False, male=False):
    """Each Latin-script sentence once per flite voice, at a seeded speed
    (and, when broad, once more by a raised male voice; when male, twice more
    by each low male voice)."""
    rng = random.Random(seed + 2)
    texts = [(lang, text) for lang, text in sentences(held) if lang in FLITE_LANGUAGES]
    items = [flite_item(rng, "f%05d-%s" % (n, voice), lang, text, voice)
             for n, (lang, text) in enumerate(texts) for voice in FLITE_VOICES]
    if broad:
        rng = random.Random(seed + 3)
        for n, (lang, text) in enumerate(texts):
            voice = rng.choice(FLITE_RAISED_VOICES)
            items.append(flite_item(rng, "f%05d-%s-up" % (n, voice), lang, text, voice, FLITE_RAISED_CENTS))
    if male:
        rng = random.Random(seed + 4)
        items += [flite_item(rng, "f%05d-%s-m%d" % (n, voice, reading), lang, text, voice, FLITE_MALE_CENTS)
                  for n, (lang, text) in enumerate(texts) for voice in FLITE_MALE_VOICES
                  for reading in range(FLITE_MALE_READINGS)]
    return items


def flite_item(rng, ident, language, text, voice, cents=None):
    """One flite reading; its draws come in a fixed order (speed, shift in
    cents when cents are given, level, band), which the seeded plan keeps."""
    return {
        "id": ident,
        "language": language,
        "text": text,
        "voice": "flite:" + voice,
        "speed": rng.choice(FLITE_STRETCHES),
        "pitch": rng.choice(cents) if cents else 0,
        "level": round(rng.uniform(-40.0, -6.0), 1),
        "telephone": rng.random() < 0.5,
    }


def speak(item, path, tmp):
    wav = os.path.join(tmp, "speech.wav")
    if item["voice"].startswith("flite:"):
        subprocess.run(["flite", "-voice", item["voice"][6:], "--setf", "duration_stretch=%g" % item["speed"],
                        "-t", item["text"], "-o", wav], check=True, stdout=subprocess.DEVNULL)
    else:
        subprocess.run(["espeak-ng", "-v", item["voice"], "-s", str(item["speed"]), "-p", str(item["pitch"]),
                        "-w", wav, item["text"]], check=True, stdout=subprocess.DEVNULL)
    # flite has no pitch of its own: a flite item's pitch is sox's shift in cents.
    effects = ["pitch", str(item["pitch"])] if item["voice"].startswith("flite:") and item["pitch"] else []
    effects += ["sinc", "300-3400"] if item["telephone"] else []
    subprocess.run(["sox", wav, "-D", "-t", "raw", "-e", "signed-integer", "-b", "16", "-c", "1",
                    "-r", str(RATE), "-L", path] + effects + ["norm", str(item["level"])], check=True)


def read_pcm(path):
    a = array.array("h")
    with open(path, "rb") as f:
        a.frombytes(f.read())
    if sys.byteorder != "little":
        a.byteswap()
    return a


def write_pcm(path, samples):
    a = array.array("h", (max(-32768, min(32767, int(round(v)))) for v in samples))
    if sys.byteorder != "little":
        a.byteswap()
    with open(path, "wb") as f:
        f.write(a.tobytes())


def noise(kind, n, rng, babble_sources, keep=True):
    """n samples of unit-power noise; with keep False only the generator's
    draws are made (a copy left out still moves the generator as its mix
    would, so the copies kept are the bytes of a full corpus)."""
    if not keep and kind != "white":
        if kind == "pink":
            for _ in range(n):
                rng.gauss(0.0, 1.0)
        else:
            for source in rng.sample(babble_sources, min(6, len(babble_sources))):
                if source:
                    rng.randrange(len(source))
        return None
    if kind == "white":
        v = [rng.gauss(0.0, 1.0) for _ in range(n)]
    elif kind == "pink":
        b = [0.0] * 7
        v = []
        for _ in range(n):
            w = rng.gauss(0.0, 1.0)
            b[0] = 0.99886 * b[0] + w * 0.0555179
            b[1] = 0.99332 * b[1] + w * 0.0750759
            b[2] = 0.96900 * b[2] + w * 0.1538520
            b[3] = 0.86650 * b[3] + w * 0.3104856
            b[4] = 0.55000 * b[4] + w * 0.5329522
            b[5] = -0.7616 * b[5] - w * 0.0168980
            v.append(sum(b[:6]) + b[6] + w * 0.5362)
            b[6] = w * 0.115926
    else:
        # Babble: several other talkers, each from a random offset, looped.
        v = [0.0] * n
        for source in rng.sample(babble_sources, min(6, len(babble_sources))):
            if not source:
                continue
            start = rng.randrange(len(source))
            for i in range(n):
                v[i] += source[(start + i) % len(source)]
    power = sum(x * x for x in v) / max(1, n)
    scale = 1.0 / math.sqrt(power) if power > 0 else 0.0
    return [x * scale for x in v]


def mix(speech, kind, snr_db, rng, babble_sources, keep=True):
    n = len(speech)
    if not keep:
        noise(kind, n, rng, babble_sources, keep=False)
        return None
    power = sum(float(x) * x for x in speech) / max(1, n)
    gain = math.sqrt(power / (10 ** (snr_db / 10.0)))
    return [s + gain * x for s, x in zip(speech, noise(kind, n, rng, babble_sources))]


def speak_clean(args):
    item, out = args
    path = os.path.join(out, item["id"] + "-clean.raw")
    with tempfile.TemporaryDirectory() as tmp:
        speak(item, path, tmp)
    return list(read_pcm(path))[:RATE * 4]


_BABBLE = []


def mix_noisy(args):
    """The noisy copies of one utterance, from its own seeded generator so the
    bytes do not depend on how the work is shared out."""
    index, item, out, seed, snrs = args
    rng = random.Random(seed * 1000003 + index)
    speech = read_pcm(os.path.join(out, item["id"] + "-clean.raw"))
    for kind in NOISES:
        for snr in SNRS_DB:
            mixed = mix(speech, kind, snr, rng, _BABBLE, keep=snr in snrs)
            if mixed is not None:
                write_pcm(os.path.join(out, "%s-%s-%ddb.raw" % (item["id"], kind, snr)), mixed)


def build(out, seed, limit, flite, jobs, broad, male, snrs=tuple(SNRS_DB)):
    for tool in ("espeak-ng", "sox") + (("flite",) if flite else ()):
        if shutil.which(tool) is None:
            sys.exit("make_corpus: %s is not installed (scripts/setup%s installs it)" % (
                tool, " --judge" if tool == "flite" else ""))
    os.makedirs(out, exist_ok=True)
    items = plan(seed, flite=False, broad=broad)
    if limit:
        items = items[:limit]
    if flite:
        items += flite_plan(seed, fixture_sentences() | judge_sentences(), broad, male)
    # Clean first, so babble draws on the corpus's own talkers.
    with multiprocessing.Pool(jobs) as pool:
        _BABBLE[:] = pool.map(speak_clean, [(item, out) for item in items])
    with multiprocessing.get_context("fork").Pool(jobs) as pool:
        pool.map(mix_noisy, [(n, item, out, seed, snrs) for n, item in enumerate(items)])
    with open(os.path.join(out, "manifest.tsv"), "w", encoding="utf-8") as manifest:
        manifest.write("file\tlanguage\tvoice\tspeed\tpitch\tlevel_dbfs\ttelephone\tnoise\tsnr_db\ttext\n")
        for item in items:
            for kind, snr in [("none", "-")] + [(k, str(s)) for k in NOISES for s in SNRS_DB if s in snrs]:
                name = item["id"] + ("-clean.raw" if kind == "none" else "-%s-%sdb.raw" % (kind, snr))
                manifest.write("%s\t%s\t%s\t%g\t%d\t%.1f\t%d\t%s\t%s\t%s\n" % (
                    name, item["language"], item["voice"], item["speed"], item["pitch"], item["level"],
                    item["telephone"], kind, snr, item["text"]))
    print("make_corpus: %d utterances, %d files in %s" % (len(items), len(items) * (1 + len(NOISES) * len(snrs)), out))


def self_test():
    held = fixture_sentences()
    assert len(held) >= 5, "the fixture sentences were not found in %s" % FIXTURE_SCRIPT
    judged = judge_sentences()
    assert len(judged) >= 120, "the judge's sentences were not found"
    items = plan(7)
    assert plan(7) == items, "the plan is not reproducible from its seed"
    texts = {i["text"] for i in items}
    assert not (held & texts), "a fixture sentence entered the corpus"
    assert not (judged & {normal(t) for t in texts}), "a judge sentence entered the corpus"
    # A judge sentence written with capitals and commas is still left out.
    assert normal("Say again, your LAST message!") == "say again your last message"
    flite_items = [i for i in items if i["voice"].startswith("flite:")]
    assert {i["voice"][6:] for i in flite_items} == set(FLITE_VOICES)
    assert {i["language"] for i in flite_items} == set(FLITE_LANGUAGES)
    assert len({i["speed"] for i in flite_items}) > 1
    assert items[:len(items) - len(flite_items)] == plan(7, flite=False), "flite's items moved espeak-ng's"
    assert not any(i["voice"].endswith("+" + HELD_OUT_VARIANT) for i in items), "the held-out voice entered"
    assert len({i["language"] for i in items}) == 10 and any(i["language"] == "cmn" for i in items)
    assert any("whisper" in i["voice"] for i in items)
    assert any(i["text"].startswith("[[") for i in items)
    # Every text has its female, raised-pitch reading beside the three drawn ones.
    espeak = items[:len(items) - len(flite_items)]
    for text in {i["text"] for i in espeak}:
        readings = [i for i in espeak if i["text"] == text]
        assert len(readings) == 4, text
        assert any(i["voice"].split("+")[1] in FEMALE_VARIANTS and i["pitch"] in HIGH_PITCHES for i in readings)
    # The broad corpus: the same texts, the raised readings drawn from more
    # female variants (never the held-out one), and each flite text once
    # more by a raised male voice.
    broad = plan(7, broad=True)
    broad_flite = [i for i in broad if i["voice"].startswith("flite:")]
    assert {i["text"] for i in broad} == texts, "the broad corpus reads other texts"
    assert broad_flite[:len(flite_items)] == flite_items, "the broad corpus moved flite's own readings"
    raised = broad_flite[len(flite_items):]
    assert len(raised) == len(flite_items) // len(FLITE_VOICES)
    assert all(i["voice"][6:] in FLITE_RAISED_VOICES and i["pitch"] in FLITE_RAISED_CENTS for i in raised)
    assert not any(i["voice"].endswith("+" + HELD_OUT_VARIANT) for i in broad), "the held-out voice entered"
    assert {i["voice"].split("+")[1] for i in broad if "+" in i["voice"] and i["pitch"] in HIGH_PITCHES} & (
        set(BROAD_FEMALE_VARIANTS) - set(FEMALE_VARIANTS)), "no added female variant was drawn"
    # The male corpus: the same texts again by the low male voices, unshifted
    # or lowered, and every other reading where it was.
    male = plan(7, male=True)
    male_flite = [i for i in male if i["voice"].startswith("flite:")]
    assert male[:len(items)] == items, "the male corpus moved the ordinary readings"
    added = male[len(items):]
    assert len(added) == len(flite_items) // len(FLITE_VOICES) * len(FLITE_MALE_VOICES) * FLITE_MALE_READINGS
    assert {i["voice"][6:] for i in added} == set(FLITE_MALE_VOICES)
    assert {i["pitch"] for i in added} == set(FLITE_MALE_CENTS) and all(i["pitch"] <= 0 for i in added)
    assert {i["text"] for i in added} == {i["text"] for i in male_flite}
    assert len({i["id"] for i in male}) == len(male), "two readings share a file name"
    assert all(-40.0 <= i["level"] <= -6.0 for i in items)
    assert {True, False} == {i["telephone"] for i in items}
    # Mixing reaches the SNR it is asked for, for every noise kind.
    rng = random.Random(3)
    speech = [3000.0 * math.sin(0.07 * i) for i in range(8000)]
    sources = [[rng.gauss(0, 1000) for _ in range(4000)] for _ in range(8)]
    for kind in NOISES:
        for snr in SNRS_DB:
            mixed = mix(speech, kind, snr, random.Random(5), sources)
            n = [m - s for m, s in zip(mixed, speech)]
            got = 10 * math.log10(sum(s * s for s in speech) / sum(x * x for x in n))
            assert abs(got - snr) < 0.01, (kind, snr, got)
            assert mixed == mix(speech, kind, snr, random.Random(5), sources), "noise is not seeded"
    # The noisy copies left out by --snrs still draw their noise: the copies
    # kept are byte for byte those of a full corpus.
    with tempfile.TemporaryDirectory() as tmp:
        _BABBLE[:] = sources
        item = {"id": "u0"}
        write_pcm(os.path.join(tmp, "u0-clean.raw"), speech)
        written = {}
        for snrs in [tuple(SNRS_DB)] + [(snr,) for snr in SNRS_DB]:
            for name in [n for n in os.listdir(tmp) if n.endswith("db.raw")]:
                os.remove(os.path.join(tmp, name))
            mix_noisy((4, item, tmp, 9, snrs))
            written[snrs] = {n: open(os.path.join(tmp, n), "rb").read() for n in os.listdir(tmp) if n.endswith("db.raw")}
        full = written[tuple(SNRS_DB)]
        assert len(full) == len(NOISES) * len(SNRS_DB), sorted(full)
        for snr in SNRS_DB:
            some = written[(snr,)]
            assert len(some) == len(NOISES) and all(name.endswith("-%ddb.raw" % snr) for name in some), sorted(some)
            assert all(full[name] == data for name, data in some.items()), "a kept copy differs from the full corpus's"
    print("make_corpus self-test: %d utterances planned, fixtures held out, mixing exact" % len(items))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out")
    parser.add_argument("--seed", type=int, default=2400)
    parser.add_argument("--limit", type=int, default=0, help="speak only the first N espeak-ng utterances")
    parser.add_argument("--flite", type=int, default=1, help="0: leave flite's utterances out")
    parser.add_argument("--jobs", type=int, default=4, help="processes (the output does not depend on it)")
    parser.add_argument("--broad", type=int, default=0,
                        help="1: more female variants and raised flite readings (a 600 bit/s LSF corpus, not shipped)")
    parser.add_argument("--male", type=int, default=0,
                        help="1: each flite text read again by its low male voices (the 600 bit/s LSF corpus)")
    parser.add_argument("--snrs", default=",".join(str(s) for s in SNRS_DB),
                        help="the noisy copies to write, by SNR in dB (of %s; the others are drawn and left out)" %
                        ",".join(str(s) for s in SNRS_DB))
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    snrs = tuple(int(v) for v in args.snrs.split(",") if v)
    if not set(snrs) <= set(SNRS_DB):
        parser.error("--snrs takes some of %s" % ",".join(str(s) for s in SNRS_DB))
    if args.self_test:
        self_test()
    elif args.out:
        build(args.out, args.seed, args.limit, bool(args.flite), args.jobs, bool(args.broad), bool(args.male), snrs)
    else:
        parser.error("--out or --self-test is needed")


if __name__ == "__main__":
    main()
