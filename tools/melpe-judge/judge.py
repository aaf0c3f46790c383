#!/usr/bin/python3
"""The MELPe judge: how intelligible MELPe is beside Codec 2 at the nearest
rate, on sentences and voices its codebook training never saw.

A listening test outside the test command (it speaks, codes and recognises a
few hundred utterances: a few minutes with four jobs).  Every sentence of the
set is spoken by each voice (flite's and espeak-ng's, brought to 8000 Hz),
run through MELPe at 2400, 1200 and 600 bit/s (melpe-judge-codec: the
encoder and decoder as the media wrappers call them, pre-processor and
post-filter on) and through Codec 2 at 2400, 1200, 700C and 450 with its own
c2enc/c2dec, and recognised by pocketsphinx (its US English model, 16 kHz
after resampling, with a bigram of the set's own sentences).  Per rate and
voice it prints the word error rate of each codec, the paired bootstrap over
utterances of the difference (MELPe minus Codec 2, 95% interval) and the
log-spectral distance of the LPC envelopes of decoded against input speech.

Three disjoint sentence sets sit beside this script: tune.txt and val.txt, the
ones to look at while changing the codec or its tables, and check.txt, which
only confirms.  A change counts only when it helps on both tune and val: the
codec's earlier choices were all made on tune, so a change that only
reshuffles which of tune's words are lost tends to look worse there and better
on val.  An independent set kept outside the tree is used as well, so nothing
here may be tuned to the test material.  No set, nor the voice variants marked
held out, ever enters the training corpus (tools/melpe-tables/make_corpus.py
reads them to leave them out).

Where MELPe loses, three options help to find out: --rates judges only some
rates (with their Codec 2 partners), --variants adds MELPe with the
pre-processor or the post-filter off (a second table, paired against MELPe
as shipped), and --worst N lists per rate the utterances on which MELPe
loses the most words to Codec 2, with both transcripts.

--baseline FILE judges a second table set beside the first on the same
utterances: MELPe with FILE is a condition of its own, with its own table
against Codec 2, and the paired difference between the two sets (the
baseline minus the set under judgement: above zero, the new set loses fewer
words) has its own table.  A retrained set is compared with the one it would
replace this way, without the noise of two runs.  --baseline-tool PATH does
the same for a second build of the codec runner (an encoder changed in one of
them), with the same tables unless --baseline names others.

Usage:
  judge.py [--set tune|val|check] [--tables FILE] [--codec-tool PATH]
           [--work DIR] [--jobs N] [--voices V,V,...] [--limit N]
           [--rates R,R,...] [--variants no-preprocess,no-postfilter] [--worst N]
           [--baseline FILE] [--baseline-tool PATH]
Needs flite, pocketsphinx, pocketsphinx-en-us and python3-numpy
(`scripts/setup --judge` installs them), espeak-ng, sox and codec2.
"""

import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
MODEL = "/usr/share/pocketsphinx/model/en-us"
RATE = 8000

# "engine:name".  espeak-ng's f5 variant is never spoken into the training
# corpus; flite has only these four voices, so the corpus has them too, but
# only with other sentences.
VOICES = ["flite:kal", "flite:slt", "flite:rms", "flite:awb", "espeak:en-us+f5", "espeak:en-gb+f5"]
HELD_OUT_VOICES = {"espeak:en-us+f5", "espeak:en-gb+f5"}

# Condition -> how to run it.  MELPe rates pair with Codec 2's nearest mode.
MELPE = {"melpe2400": "2400", "melpe1200": "1200", "melpe600": "600"}
CODEC2 = {"c2-2400": "2400", "c2-1200": "1200", "c2-700C": "700C", "c2-450": "450"}
PAIRS = [("2400", "melpe2400", "c2-2400"), ("1200", "melpe1200", "c2-1200"),
         ("600", "melpe600", "c2-700C"), ("600", "melpe600", "c2-450")]
# Variant -> the codec runner's option: MELPe with one of its two optional
# stages off, judged beside MELPe as shipped.
VARIANTS = {"no-preprocess": "--no-preprocess", "no-postfilter": "--no-postfilter"}
# The condition suffix of MELPe with the --baseline table set.
BASELINE = "baseline"
JUDGE_PACKAGES = ["flite", "pocketsphinx", "pocketsphinx-en-us", "python3-numpy"]


def read_sentences(path):
    with open(path, encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip() and not line.lstrip().startswith("#")]


def judge_sentences():
    """Every sentence of both judge sets: the corpus builder leaves them out."""
    out = set()
    for name in ("tune.txt", "val.txt", "check.txt"):
        out.update(read_sentences(os.path.join(HERE, name)))
    return out


def ensure_tools():
    need = ["flite", "espeak-ng", "sox", "c2enc", "c2dec", "pocketsphinx_batch"]
    missing = [t for t in need if shutil.which(t) is None] or ([] if os.path.isdir(MODEL) else ["model"])
    try:
        import numpy  # noqa: F401
    except ImportError:
        # Debian's numpy serves Debian's python3, which another python3
        # first on PATH does not see.
        if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and \
                os.path.exists("/usr/bin/python3"):
            os.execv("/usr/bin/python3", ["/usr/bin/python3", os.path.abspath(__file__)] + sys.argv[1:])
        missing.append("numpy")
    if missing:
        print("judge: %s missing; installing the judge's packages" % ", ".join(missing), file=sys.stderr)
        subprocess.run(["bash", os.path.join(ROOT, "scripts", "setup"), "--judge"], check=True)


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def speak(voice, text, out_raw, tmp):
    engine, name = voice.split(":", 1)
    wav = os.path.join(tmp, "speech.wav")
    if engine == "flite":
        run(["flite", "-voice", name, "-t", text, "-o", wav])
    else:
        run(["espeak-ng", "-v", name, "-w", wav, text])
    # A fixed level with a short lead-in of silence, as a talker keying up.
    run(["sox", wav, "-D", "-t", "raw", "-e", "signed-integer", "-b", "16", "-c", "1", "-r", str(RATE), "-L",
         out_raw, "norm", "-6", "pad", "0.2", "0.3"])


def melpe_condition(condition):
    """(rate, runner options, baseline tables?) of a MELPe condition
    ("melpe2400", "melpe2400-no-postfilter" or "melpe2400-baseline"), or None
    for another codec."""
    base, _, variant = condition.partition("-")
    if base not in MELPE or (variant and variant not in VARIANTS and variant != BASELINE):
        return None
    return MELPE[base], [VARIANTS[variant]] if variant in VARIANTS else [], variant == BASELINE


def code(condition, src, dst, codec_tool, baseline_tool, env, baseline_env):
    melpe = melpe_condition(condition)
    if melpe is not None:
        rate, options, baseline = melpe
        tool = baseline_tool if baseline else codec_tool
        subprocess.run([tool] + options + [rate, src, dst], check=True, env=baseline_env if baseline else env)
    else:
        bits = dst + ".bit"
        run(["c2enc", CODEC2[condition], src, bits])
        run(["c2dec", CODEC2[condition], bits, dst])
        os.remove(bits)


def to16k(src, dst):
    # -D: sox's dither is random, and the recogniser's result moves with it.
    run(["sox", "-D", "-t", "raw", "-e", "signed-integer", "-b", "16", "-c", "1", "-r", str(RATE), "-L", src,
         "-t", "raw", "-e", "signed-integer", "-b", "16", "-c", "1", "-r", "16000", "-L", dst, "rate", "-v"])


def arpa_bigram(sentences, path):
    """A back-off bigram of the sentences (absolute discounting, D = 0.5)."""
    import math
    from collections import Counter
    uni, bi, hist = Counter(), Counter(), Counter()
    for s in sentences:
        words = ["<s>"] + s.split() + ["</s>"]
        uni.update(words[1:])
        for a, b in zip(words, words[1:]):
            bi[(a, b)] += 1
            hist[a] += 1
    total = sum(uni.values())
    p_uni = {w: c / total for w, c in uni.items()}
    d = 0.5
    p_bi, alpha = {}, {}
    for (a, b), c in bi.items():
        p_bi[(a, b)] = (c - d) / hist[a]
    for a in hist:
        seen = [b for (x, b) in bi if x == a]
        left = 1.0 - sum(p_bi[(a, b)] for b in seen)
        base = 1.0 - sum(p_uni[b] for b in seen)
        alpha[a] = left / base if base > 0 else 1.0
    vocab = sorted(set(uni) | {"<s>"})
    with open(path, "w", encoding="utf-8") as f:
        f.write("\\data\\\nngram 1=%d\nngram 2=%d\n\n\\1-grams:\n" % (len(vocab), len(bi)))
        for w in vocab:
            lp = math.log10(p_uni[w]) if w in p_uni else -99.0
            bo = " %.4f" % math.log10(alpha[w]) if w in alpha and alpha[w] > 0 else ""
            f.write("%.4f %s%s\n" % (lp, w, bo))
        f.write("\n\\2-grams:\n")
        for (a, b) in sorted(bi):
            f.write("%.4f %s %s\n" % (math.log10(p_bi[(a, b)]), a, b))
        f.write("\n\\end\\\n")


def recognise(cond_dir, ids, lm, log):
    ctl = os.path.join(cond_dir, "ctl")
    with open(ctl, "w") as f:
        f.write("".join(i + "\n" for i in ids))
    hyp = os.path.join(cond_dir, "hyp")
    run(["pocketsphinx_batch", "-hmm", os.path.join(MODEL, "en-us"), "-dict",
         os.path.join(MODEL, "cmudict-en-us.dict"), "-lm", lm, "-adcin", "yes", "-cepdir", cond_dir,
         "-cepext", ".16k.raw", "-ctl", ctl, "-hyp", hyp, "-logfn", log])
    out = {}
    with open(hyp) as f:
        for line in f:
            line = line.strip()
            # "words words (id score)"
            head, _, tail = line.rpartition("(")
            out[tail.split()[0]] = head.split()
    return out


def word_errors(ref, hyp):
    prev = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        cur = [i] + [0] * len(hyp)
        for j, h in enumerate(hyp, 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r != h))
        prev = cur
    return prev[-1]


def read_pcm(path):
    import numpy as np
    return np.fromfile(path, dtype="<i2").astype(np.float64)


def envelopes(x, order=10, frame=256, hop=80, bins=129):
    """dB LPC envelopes (gain included) of the frames of x, and frame energies."""
    import numpy as np
    win = np.hanning(frame)
    n = max(0, (len(x) - frame) // hop + 1)
    env = np.zeros((n, bins))
    energy = np.zeros(n)
    for k in range(n):
        seg = x[k * hop:k * hop + frame] * win
        r = np.correlate(seg, seg, "full")[frame - 1:frame + order]
        energy[k] = r[0]
        if r[0] <= 1e-3:
            env[k] = -100.0
            continue
        r[0] *= 1.0 + 1e-9
        a = np.zeros(order + 1)
        a[0] = 1.0
        err = r[0]
        for i in range(1, order + 1):
            kk = -(r[i] + np.dot(a[1:i], r[i - 1:0:-1])) / err
            a[1:i] = a[1:i] + kk * a[i - 1:0:-1]
            a[i] = kk
            err *= 1.0 - kk * kk
        spectrum = np.abs(np.fft.rfft(a, 2 * (bins - 1)))
        env[k] = 10.0 * np.log10(max(err, 1e-9) / frame) - 20.0 * np.log10(np.maximum(spectrum, 1e-9))
    return env, energy


def lsd(ref_path, dec_path):
    """Mean envelope log-spectral distance (dB) over the input's speech frames,
    after aligning the decoded signal by its delay."""
    import numpy as np
    x, y = read_pcm(ref_path), read_pcm(dec_path)
    n = min(len(x), len(y))
    size = 1 << (2 * n).bit_length()
    # cross[lag] = sum of x[i] y[i + lag]: the decoded speech lags the input.
    cross = np.fft.irfft(np.conj(np.fft.rfft(x[:n], size)) * np.fft.rfft(y[:n], size), size)
    best = int(np.argmax(cross[:min(801, n)]))
    y = y[best:best + n]
    m = min(len(x), len(y))
    ex, energy = envelopes(x[:m])
    ey, _ = envelopes(y[:m])
    if len(energy) == 0:
        return 0.0
    speech = energy > energy.max() * 10 ** (-3.5)  # within 35 dB of the loudest frame
    diff = ex[speech] - ey[speech]
    return float(np.mean(np.sqrt(np.mean(diff * diff, axis=1))))


def bootstrap(errs_a, errs_b, words, rounds, rng):
    n = len(words)
    diffs = []
    for _ in range(rounds):
        pick = [rng.randrange(n) for _ in range(n)]
        w = sum(words[i] for i in pick)
        diffs.append(100.0 * (sum(errs_a[i] for i in pick) - sum(errs_b[i] for i in pick)) / max(1, w))
    diffs.sort()
    return diffs[int(0.025 * rounds)], diffs[int(0.975 * rounds) - 1]


SHIPPED_TABLES = os.path.join(ROOT, "engine", "codecs", "melpe", "tables", "corvel-1.melpe-tables")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--set", default="tune", choices=["tune", "val", "check"])
    # The tree's file, not the set compiled into the runner: a runner built
    # before the tables were retrained would judge the old set.
    parser.add_argument("--tables", default=SHIPPED_TABLES,
                        help="a table file for MELPe (default: the tree's shipped set)")
    parser.add_argument("--codec-tool", default=os.path.join(ROOT, "build", "train", "tools", "melpe-judge-codec"))
    parser.add_argument("--work", help="keep the audio here (default: a temporary folder)")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--voices", default=",".join(VOICES))
    parser.add_argument("--limit", type=int, default=0, help="only the first N sentences")
    parser.add_argument("--bootstrap", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=76)
    parser.add_argument("--rates", default="2400,1200,600", help="the MELPe rates to judge")
    parser.add_argument("--variants", default="", help="also judge MELPe with: " + ", ".join(VARIANTS))
    parser.add_argument("--worst", type=int, default=0, help="list the N utterances MELPe loses most on, per rate")
    parser.add_argument("--baseline", help="a second table file, judged beside --tables on the same utterances")
    parser.add_argument("--baseline-tool",
                        help="a second build of the codec runner, judged beside --codec-tool on the same utterances")
    args = parser.parse_args()
    rates = args.rates.split(",")
    variants = [v for v in args.variants.split(",") if v]
    if any(r not in MELPE.values() for r in rates):
        parser.error("--rates takes %s" % ", ".join(MELPE.values()))
    if any(v not in VARIANTS for v in variants):
        parser.error("--variants takes %s" % ", ".join(VARIANTS))
    if not os.access(args.codec_tool, os.X_OK):
        parser.error("no codec runner at %s (build the melpe-judge-codec target)" % args.codec_tool)
    if not os.path.isfile(args.tables):
        parser.error("no table file at %s" % args.tables)
    if args.baseline and not os.path.isfile(args.baseline):
        parser.error("no table file at %s" % args.baseline)
    if args.baseline_tool and not os.access(args.baseline_tool, os.X_OK):
        parser.error("no codec runner at %s" % args.baseline_tool)
    has_baseline = bool(args.baseline or args.baseline_tool)
    baseline_tool = args.baseline_tool or args.codec_tool
    ensure_tools()
    sentences = read_sentences(os.path.join(HERE, args.set + ".txt"))
    if args.limit:
        sentences = sentences[:args.limit]
    voices = args.voices.split(",")
    env = dict(os.environ)
    env["CORVEL_MELPE_TABLES"] = os.path.abspath(args.tables) if args.tables else ""
    baseline_env = dict(env)
    if args.baseline:
        baseline_env["CORVEL_MELPE_TABLES"] = os.path.abspath(args.baseline)

    work = args.work or tempfile.mkdtemp(prefix="melpe-judge-")
    pairs = [p for p in PAIRS if p[0] in rates]
    melpe = [m for m in MELPE if MELPE[m] in rates]
    baselines = ["%s-%s" % (m, BASELINE) for m in melpe] if has_baseline else []
    conditions = ["input"] + melpe + ["%s-%s" % (m, v) for m in melpe for v in variants] + baselines + \
        sorted({c for _, _, c in pairs}, key=list(CODEC2).index)
    for c in conditions:
        os.makedirs(os.path.join(work, c), exist_ok=True)
    items = [(v, s, "u%02d-%s" % (s, v.replace(":", "_").replace("+", "_")))
             for v in voices for s in range(len(sentences))]

    def prepare(item):
        voice, s, uid = item
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(work, "input", uid + ".raw")
            speak(voice, sentences[s], src, tmp)
        to16k(src, os.path.join(work, "input", uid + ".16k.raw"))
        for c in conditions[1:]:
            dst = os.path.join(work, c, uid + ".raw")
            code(c, src, dst, args.codec_tool, baseline_tool, env, baseline_env)
            to16k(dst, os.path.join(work, c, uid + ".16k.raw"))
        return uid

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        list(pool.map(prepare, items))
    lm = os.path.join(work, "task.arpa")
    arpa_bigram(sentences, lm)
    ids = [uid for _, _, uid in items]
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        hyps = dict(zip(conditions, pool.map(
            lambda c: recognise(os.path.join(work, c), ids, lm, os.path.join(work, c + ".log")), conditions)))
    # The distances are numpy work under the interpreter lock: processes,
    # not threads, run them side by side.
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        coded = [(c, u) for c in conditions[1:] for u in ids]
        distances = list(pool.map(lsd, [os.path.join(work, "input", u + ".raw") for _, u in coded],
                                  [os.path.join(work, c, u + ".raw") for c, u in coded], chunksize=16))
    lsds = {c: distances[k * len(ids):(k + 1) * len(ids)] for k, c in enumerate(conditions[1:])}

    refs = {uid: sentences[s].split() for _, s, uid in items}
    errs = {c: [word_errors(refs[u], hyps[c].get(u, [])) for u in ids] for c in conditions}
    words = [len(refs[u]) for u in ids]
    rng = random.Random(args.seed)

    def wer(c, sel):
        return 100.0 * sum(errs[c][i] for i in sel) / max(1, sum(words[i] for i in sel))

    tables = args.tables or "shipped set"
    print("MELPe judge: set %s, %d sentences x %d voices, tables: %s" % (args.set, len(sentences), len(voices), tables))
    print("(* voice never in the training corpus; input WER is the uncoded speech's)\n")
    def against_codec2(suffix):
        print("| rate | voice | WER input | WER MELPe | WER Codec 2 | diff [95% CI] | LSD MELPe dB | LSD Codec 2 dB |")
        print("|---|---|---|---|---|---|---|---|")
        for rate, m, c in pairs:
            m += suffix
            for voice in voices + ["all"]:
                sel = [i for i, (v, _, _) in enumerate(items) if voice in ("all", v)]
                lo, hi = bootstrap([errs[m][i] for i in sel], [errs[c][i] for i in sel], [words[i] for i in sel],
                                   args.bootstrap, rng)
                mark = "*" if voice in HELD_OUT_VOICES else ""
                print("| %s vs %s | %s%s | %.1f | %.1f | %.1f | %+.1f [%+.1f, %+.1f] | %.2f | %.2f |" % (
                    rate, c[3:], voice, mark, wer("input", sel), wer(m, sel), wer(c, sel), wer(m, sel) - wer(c, sel),
                    lo, hi, sum(lsds[m][i] for i in sel) / len(sel), sum(lsds[c][i] for i in sel) / len(sel)))

    against_codec2("")
    # The baseline goes last, so the tables above draw the same bootstrap
    # samples as a run without it.
    compared = variants + ([BASELINE] if has_baseline else [])
    if compared:
        print("\n| rate | voice | MELPe variant | WER variant | WER MELPe | diff [95% CI] | LSD variant dB |")
        print("|---|---|---|---|---|---|---|")
        for m in melpe:
            for v in compared:
                mv = "%s-%s" % (m, v)
                for voice in voices + ["all"]:
                    sel = [i for i, (vo, _, _) in enumerate(items) if voice in ("all", vo)]
                    lo, hi = bootstrap([errs[mv][i] for i in sel], [errs[m][i] for i in sel],
                                       [words[i] for i in sel], args.bootstrap, rng)
                    mark = "*" if voice in HELD_OUT_VOICES else ""
                    print("| %s | %s%s | %s | %.1f | %.1f | %+.1f [%+.1f, %+.1f] | %.2f |" % (
                        MELPE[m], voice, mark, v, wer(mv, sel), wer(m, sel), wer(mv, sel) - wer(m, sel), lo, hi,
                        sum(lsds[mv][i] for i in sel) / len(sel)))
    if has_baseline:
        print("\nBaseline (tables %s, codec runner %s) against Codec 2:\n" % (
            args.baseline or args.tables or "shipped", baseline_tool))
        against_codec2("-" + BASELINE)
    if args.worst:
        for rate, m, c in pairs:
            loss = sorted(range(len(ids)), key=lambda i: (errs[c][i] - errs[m][i], ids[i]))[:args.worst]
            print("\nWords MELPe %s loses to Codec 2 %s (worst %d):" % (rate, c[3:], args.worst))
            for i in loss:
                print("  %+d %s\n    ref:     %s\n    MELPe:   %s\n    Codec 2: %s" % (
                    errs[m][i] - errs[c][i], ids[i], " ".join(refs[ids[i]]), " ".join(hyps[m].get(ids[i], [])),
                    " ".join(hyps[c].get(ids[i], []))))
    if not args.work:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
