"""Driver of scripts/asr-quality.sh (see there for use).

  run.py make WORK EN_LIST KO_LIST GROUPS [PIPER PIPER_VOICES]   -> WORK/items.tsv
  run.py dictate WORK DICTATE JOBS                               -> WORK/results.tsv
  run.py reference WORK MODEL [SHARD/SHARDS]                     -> WORK/results.tsv
  run.py score WORK [GROUPS [ALSO_IN...]]                        table on stdout, details in WORK/details.txt

results.tsv holds the items' fields, the hypothesis, the intent found and the
seconds the recogniser took; a run that is cut short can be scored as it is,
and a new run goes on where it stopped.
"""
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import conditions  # noqa: E402
import text_norm  # noqa: E402

FIELDS = 8  # group condition wav reference intent mode language grammar
NOT_LOOKED_UP = "-"  # the intent column of a recogniser without the NLU agent


def read_tsv(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def write_items(work, items):
    with open(os.path.join(work, "items.tsv"), "w", encoding="utf-8") as f:
        for item in items:
            f.write("\t".join(item) + "\n")


def round_of(item):
    """Items in rounds: each round of the espeak-ng groups gives every voice and rate two phrases and covers
    every phrase once per group, so that a run cut short has measured every condition on all the phrases."""
    group, condition, wav = item[0], item[1], item[2]
    phrase = int(os.path.splitext(os.path.basename(wav))[0]) if os.path.basename(wav)[:2].isdigit() else 0
    if group in ("espeak", "silence", "noise", "phone"):
        voice, rate = condition.split("@")
        index = conditions.ESPEAK_VOICES.index(voice) * len(conditions.ESPEAK_RATES) + \
            conditions.ESPEAK_RATES.index(int(rate))
        return (phrase + index) % (len(conditions.ESPEAK_VOICES) * len(conditions.ESPEAK_RATES))
    if group == "piper":
        return (phrase + list(conditions.PIPER_VOICES).index(condition)) % len(conditions.PIPER_VOICES)
    return 0


def pending(work):
    done = {tuple(r[:FIELDS]) for r in read_tsv(os.path.join(work, "results.tsv"))}
    items = [i for i in read_tsv(os.path.join(work, "items.tsv")) if tuple(i) not in done]
    # Within a round the groups come in this order, so that a short run has the main conditions.
    priority = ["espeak", "piper", "real", "korean", "nonspeech", "noise", "phone", "silence", "jsgf"]
    return sorted(items, key=lambda i: (round_of(i), priority.index(i[0])))


class Results:
    def __init__(self, work):
        self.file = open(os.path.join(work, "results.tsv"), "a", encoding="utf-8")
        self.lock = threading.Lock()

    def add(self, item, hyp, intent, seconds):
        clean = lambda s: " ".join(s.replace("\t", " ").split())  # noqa: E731
        with self.lock:
            self.file.write("\t".join(list(item) + [clean(hyp), intent, "%.3f" % seconds]) + "\n")
            self.file.flush()


def dictate(work, program, jobs):
    """Every worker has a runtime folder of its own, so its own agents: the items run in parallel."""
    items = pending(work)
    results = Results(work)
    env_base = dict(os.environ, VELMORA_AGENT_IDLE_TIMEOUT_MS="10000", VELMORA_LOG_LEVEL="E",
                    ECORE_NO_SYSTEM_MODULES="1")
    local = threading.local()
    runtimes = []

    def runtime():
        if not hasattr(local, "dir"):
            local.dir = tempfile.mkdtemp(prefix="velmora-asr-quality-rt.")
            runtimes.append(local.dir)
        return local.dir

    def one(item):
        group, condition, wav, ref, intent, mode, language, grammar = item
        command = [program, "--json"]
        if mode == "voice-typing":
            command.append("--voice-typing")
        if language != "en-US":
            command += ["--language", language]
        if grammar:
            command += ["--grammar", grammar]
        command.append(wav)
        start = time.monotonic()
        out = subprocess.run(command, env=dict(env_base, VELMORA_RUNTIME_DIR=runtime()), capture_output=True,
                             text=True, errors="replace").stdout
        seconds = time.monotonic() - start
        texts, found = [], ""
        for line in out.splitlines():
            try:
                result = json.loads(line)
            except ValueError:
                continue
            if not isinstance(result, dict) or result.get("type") == "partial":
                continue
            texts.append(str(result.get("text") or ""))
            intent = result.get("intent")
            if not found and isinstance(intent, dict):
                found = str(intent.get("intent") or "")
        results.add(item, " ".join(texts), found, seconds)

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        list(pool.map(one, items))
    for d in runtimes:
        subprocess.run(["rm", "-rf", d])


def reference(work, model_name, shard=0, shards=1):
    """The model's Python reference (transformers): greedy decoding, language forced, one file at a time."""
    import torch
    from transformers import WhisperForConditionalGeneration, WhisperProcessor
    torch.set_num_threads(len(os.sched_getaffinity(0)))
    processor = WhisperProcessor.from_pretrained(model_name)
    model = WhisperForConditionalGeneration.from_pretrained(model_name).eval()
    results = Results(work)
    for item in pending(work)[shard::shards]:
        group, condition, wav, ref, intent, mode, language, grammar = item
        if grammar:
            continue  # a reference model takes no grammar
        audio = read_16k(wav)
        start = time.monotonic()
        features = processor(audio, sampling_rate=16000, return_tensors="pt").input_features
        with torch.inference_mode():
            ids = model.generate(features, language=language[:2], task="transcribe", num_beams=1,
                                 do_sample=False)
        text = processor.batch_decode(ids, skip_special_tokens=True)[0]
        results.add(item, text, NOT_LOOKED_UP, time.monotonic() - start)


def read_16k(wav):
    """Mono float samples at 16 kHz (sox resamples, as the agent does with libsamplerate)."""
    import numpy
    raw = subprocess.run(["sox", "-R", wav, "-t", "raw", "-r", "16000", "-e", "float", "-b", "32", "-c", "1", "-"],
                         check=True, capture_output=True).stdout
    return numpy.frombuffer(raw, dtype=numpy.float32).copy()


def condition_order(key):
    condition = key[1]
    if "@" in condition:
        voice, rate = condition.split("@")
        return (conditions.ESPEAK_VOICES.index(voice), int(rate))
    if condition in conditions.PIPER_VOICES:
        return (list(conditions.PIPER_VOICES).index(condition), 0)
    return (0, 0)


def score(work, groups=None, also_in=()):
    """also_in: other work folders; only the items that each of them has a result for are scored, so that
    runs cut short at different points are compared on the same files."""
    common = None
    for other in also_in:
        wavs = {tuple(r[:FIELDS]) for r in read_tsv(os.path.join(other, "results.tsv"))}
        common = wavs if common is None else common & wavs
    rows = {}
    order = []
    details = []
    seconds = audio = 0.0
    for r in read_tsv(os.path.join(work, "results.tsv")):
        group, condition, wav, ref, intent, mode, language, grammar, hyp, found, took = (r + [""] * 11)[:11]
        if groups and group not in groups or common is not None and tuple(r[:FIELDS]) not in common:
            continue
        key = (group, condition)
        if key not in rows:
            rows[key] = dict(errors=0, units=0, right=0, asked=0, files=0, texts=0, seconds=0.0, audio=0.0)
            order.append(key)
        row = rows[key]
        korean = language.startswith("ko")
        norm = text_norm.normalise_korean if korean else text_norm.normalise_english
        r_units, h_units = norm(ref), norm(hyp)
        errors = text_norm.edit_distance(r_units, h_units)
        row["errors"] += errors
        row["units"] += len(r_units)
        row["files"] += 1
        row["texts"] += bool(h_units)
        row["seconds"] += float(took or 0)
        row["audio"] += conditions.duration(wav)
        if intent and found != NOT_LOOKED_UP:
            row["asked"] += 1
            row["right"] += found == intent
        details.append("%s %s | %d | %s -> %s%s" % (group, condition, errors, ref, hyp,
                                                    "  [%s / %s]" % (found or "none", intent) if intent else ""))
    with open(os.path.join(work, "details.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(details) + "\n")

    def line(name, parts, measure):
        errors = sum(p["errors"] for p in parts)
        units = sum(p["units"] for p in parts)
        right, asked = sum(p["right"] for p in parts), sum(p["asked"] for p in parts)
        files, texts = sum(p["files"] for p in parts), sum(p["texts"] for p in parts)
        took, heard = sum(p["seconds"] for p in parts), sum(p["audio"] for p in parts)
        rate = "%.1f%% (%d/%d)" % (100.0 * errors / units, errors, units) if units else "-"
        return "| %s | %d | %s %s | %s | %d | %.2f |" % (
            name, files, measure, rate, "%d/%d" % (right, asked) if asked else "-", texts,
            took / heard if heard else 0.0)

    print("| condition | files | error rate | intents | files with text | time / audio |")
    print("|---|---|---|---|---|---|")
    for group in conditions.GROUPS:
        keys = sorted((k for k in order if k[0] == group), key=condition_order)
        if not keys:
            continue
        measure = "CER" if group == "korean" else "WER"
        if len(keys) > 1:
            for k in keys:
                print(line("%s %s" % k, [rows[k]], measure))
        print(line(group + (" (all)" if len(keys) > 1 else ""), [rows[k] for k in keys], measure))
        if group in ("espeak", "silence", "noise", "phone"):
            for voice in conditions.ESPEAK_VOICES:
                parts = [rows[k] for k in keys if k[1].split("@")[0] == voice]
                if parts and len(keys) > len(parts):
                    print(line("%s %s (both rates)" % (group, voice), parts, measure))


def main():
    command, work = sys.argv[1], sys.argv[2]
    if command == "make":
        en, ko, groups = sys.argv[3], sys.argv[4], sys.argv[5].split(",")
        piper = sys.argv[6] if len(sys.argv) > 6 else None
        voices = sys.argv[7] if len(sys.argv) > 7 else None
        write_items(work, conditions.Maker(work, en, ko, piper, voices).make(groups))
    elif command == "dictate":
        dictate(work, sys.argv[3], int(sys.argv[4]))
    elif command == "reference":
        shard, shards = (int(n) for n in (sys.argv[4] if len(sys.argv) > 4 else "0/1").split("/"))
        reference(work, sys.argv[3], shard, shards)
    elif command == "score":
        score(work, sys.argv[3].split(",") if len(sys.argv) > 3 and sys.argv[3] else None, sys.argv[4:])
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
