#!/usr/bin/env python3
"""Makes the expected values of the Whisper front end's tests from the
reference Python implementation (transformers' WhisperFeatureExtractor and
WhisperTokenizer), for tests/whisper/data/. A developer's tool, not run by
the build or CI.

Needs transformers (any 4.x that has WhisperTokenizer's split_special_tokens)
and numpy; torch for the cross-check of the features against torch.stft:

  python3 -m venv --system-site-packages ~/.cache/velmora/reference-venv
  ~/.cache/velmora/reference-venv/bin/pip install 'transformers==4.46.3' 'numpy<2'
  scripts/fetch-models.sh openai/whisper-tiny
  ~/.cache/velmora/reference-venv/bin/python scripts/whisper-reference.py \\
      --model "$(scripts/fetch-models.sh --print-path openai/whisper-tiny)" mel \\
      tests/whisper/data/turn-on-the-lights.wav > tests/whisper/data/log-mel-expected.json
  ... tokens tests/whisper/data/tokenizer-texts.txt > tests/whisper/data/tokenizer-expected.json
"""
import argparse
import json
import math
import sys

import numpy as np

from reference_wav import read_wav


def synthetic(name):
    """The synthetic signals the C++ test makes the same way."""
    if name == "tone-180":  # shorter than the 200-sample reflection
        n = np.arange(180, dtype=np.float64)
        return (0.5 * np.sin(2 * math.pi * 440.0 * n / 16000.0)).astype(np.float32)
    if name == "chirp-4001":  # not a whole number of hops
        n = np.arange(4001, dtype=np.float64)
        return (0.3 * np.sin(2 * math.pi * (200.0 + 0.5 * n) * n / 16000.0)).astype(np.float32)
    raise ValueError(name)


def features(extractor, audio, padded):
    """The extractor's features (its numpy path, in float64) of the audio,
    zero-padded to 30 s if padded, and how far its public call (the torch
    path where torch is installed) and torch.stft differ from them."""
    waveform = audio
    if padded:
        waveform = np.zeros(480000, dtype=np.float32)
        waveform[:len(audio)] = audio[:480000]
    f = extractor._np_extract_fbank_features(waveform[None, :], "cpu")[0].astype(np.float64)
    diffs = []
    if len(audio) > 200:  # torch.stft cannot reflect a shorter signal
        public = extractor(audio, sampling_rate=16000, return_tensors="np",
                           **({} if padded else {"padding": "longest"}))["input_features"][0]
        diffs.append(("public call", np.abs(f - public).max()))
        try:
            diffs.append(("torch.stft", np.abs(f - torch_features(audio, extractor.mel_filters, f.shape[1])).max()))
        except ImportError:
            pass
    return f, diffs


def torch_features(audio, mel_filters, frames):
    """The same features by torch.stft."""
    import torch
    x = torch.zeros(frames * 160, dtype=torch.float32)
    n = min(len(audio), frames * 160)
    x[:n] = torch.from_numpy(audio[:n])
    if len(audio) > frames * 160:
        x = torch.from_numpy(audio)
    stft = torch.stft(x, 400, 160, window=torch.hann_window(400), center=True, pad_mode="reflect",
                      return_complex=True)
    power = stft[..., :-1].abs() ** 2
    mel = torch.from_numpy(mel_filters.T.astype(np.float32)) @ power
    log = torch.clamp(mel, min=1e-10).log10()
    log = torch.maximum(log, log.max() - 8.0)
    return ((log + 4.0) / 4.0).numpy().astype(np.float64)


def summary(f, stride, mean_frames=None):
    """What the test compares: per-bin means, the means of the first
    mean_frames frames (all by default), and every stride-th value (as
    [bin, frame, value])."""
    bins, frames = f.shape
    picks = [[m, t, round(float(f[m, t]), 6)] for i, (m, t) in
             enumerate((m, t) for m in range(bins) for t in range(frames)) if i % stride == 0]
    return {
        "num_mel_bins": bins,
        "frames": frames,
        "max": round(float(f.max()), 6),
        "min": round(float(f.min()), 6),
        "bin_means": [round(float(v), 6) for v in f.mean(axis=1)],
        "frame_means": [round(float(v), 6) for v in f.mean(axis=0)[:mean_frames]],
        "values": picks,
    }


def mel_command(args):
    from transformers import WhisperFeatureExtractor
    audio = read_wav(args.wav)
    result = {"clip": args.wav.split("/")[-1], "cases": {}}
    for bins in (80, 128):
        extractor = WhisperFeatureExtractor.from_pretrained(args.model, feature_size=bins)
        for padded in (False, True):
            f, diffs = features(extractor, audio, padded)
            key = f"clip-{bins}" + ("-30s" if padded else "")
            print(f"{key}: {f.shape}; " + ", ".join(f"|reference - {n}| <= {d:.2e}" for n, d in diffs),
                  file=sys.stderr)
            # Of the padded features, the frames of the audio and a few after.
            result["cases"][key] = summary(f, 97 if not padded else 9973,
                                           len(audio) // 160 + 5 if padded else None)
            if padded:
                # The padded tail past the audio is one value.
                tail = f[:, (len(audio) + 400) // 160:]
                assert np.ptp(tail) == 0.0
                result["cases"][key]["silence"] = round(float(tail[0, 0]), 6)
    extractor = WhisperFeatureExtractor.from_pretrained(args.model)
    for name in ("tone-180", "chirp-4001"):
        f, diffs = features(extractor, synthetic(name), False)
        print(f"{name}: {f.shape}; " + ", ".join(f"|reference - {n}| <= {d:.2e}" for n, d in diffs),
              file=sys.stderr)
        result["cases"][name] = summary(f, 7)
    json.dump(result, sys.stdout, separators=(",", ":"))
    print()


def tokens_command(args):
    from transformers import WhisperTokenizer
    tok = WhisperTokenizer.from_pretrained(args.model)
    cases = []
    with open(args.texts, encoding="utf-8") as f:
        texts = [json.loads(line) for line in f if line.strip()]
    for text in texts:
        ids = tok.encode(text, add_special_tokens=False, split_special_tokens=True)
        back = tok.decode(ids, skip_special_tokens=True, clean_up_tokenization_spaces=False)
        if back != text:
            print(f"round trip changes {text!r} to {back!r}", file=sys.stderr)
        cases.append({"text": text, "ids": ids})
    special = {t: tok.convert_tokens_to_ids(t) for t in
               ("<|startoftranscript|>", "<|en|>", "<|ko|>", "<|transcribe|>", "<|translate|>",
                "<|notimestamps|>", "<|nocaptions|>", "<|endoftext|>", "<|startofprev|>", "<|0.00|>",
                "<|30.00|>")}
    # One case a line, for readable diffs.
    print('{"special": ' + json.dumps(special) + ',\n "cases": [')
    print(",\n".join("  " + json.dumps(c, ensure_ascii=False) for c in cases))
    print(" ]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", required=True, help="a Whisper model folder (a hub snapshot)")
    sub = parser.add_subparsers(dest="command", required=True)
    mel = sub.add_parser("mel", help="the log-mel features of a 16 kHz mono WAV and of synthetic signals")
    mel.add_argument("wav")
    tokens = sub.add_parser("tokens", help="the ids of texts (one JSON string a line)")
    tokens.add_argument("texts")
    args = parser.parse_args()
    mel_command(args) if args.command == "mel" else tokens_command(args)


if __name__ == "__main__":
    main()
