#!/usr/bin/env python3
"""Reference figures of a Whisper model for one clip, from the Python
implementation in transformers: the log-mel statistics, the logits of the
first decoding step and the greedy token ids. A tool to check the C++ engine
against, not part of the build or of CI:

  /usr/bin/python3 -m venv --system-site-packages VENV     # Debian's python3-torch 1.13
  VENV/bin/pip install 'transformers==4.40.2'              # the last to run on torch 1.13
  VENV/bin/python scripts/whisper-model-reference.py \
      "$(scripts/fetch-models.sh --print-path openai/whisper-tiny)" \
      tests/whisper/data/lights.wav tests/whisper/data/model-expected.json
  (the same with openai/whisper-base.en gives model-expected-base-en.json)
"""
import argparse
import json

import numpy as np
import torch
from transformers import WhisperFeatureExtractor, WhisperForConditionalGeneration, WhisperTokenizer

from reference_wav import read_wav


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("model")
    parser.add_argument("clip")
    parser.add_argument("out")
    parser.add_argument("--mel", help="also write the 30 s log-mel as raw float32 [80, 3000]")
    parser.add_argument("--language", default="en")
    args = parser.parse_args()

    audio = read_wav(args.clip)
    extractor = WhisperFeatureExtractor.from_pretrained(args.model)
    mel = extractor(audio, sampling_rate=16000, return_tensors="pt").input_features  # [1, 80, 3000]
    model = WhisperForConditionalGeneration.from_pretrained(args.model).eval()
    gen = model.generation_config
    sot = gen.decoder_start_token_id
    # An English-only model (openai/whisper-*.en) takes no language or task.
    multilingual = getattr(gen, "is_multilingual", True)
    if multilingual:
        prompt = [sot, gen.lang_to_id["<|%s|>" % args.language], gen.task_to_id["transcribe"],
                  gen.no_timestamps_token_id]
        generate_args = {"language": args.language, "task": "transcribe"}
    else:
        prompt = [sot, gen.no_timestamps_token_id]
        generate_args = {}
    with torch.no_grad():
        encoded = model.model.encoder(mel).last_hidden_state
        out = model(encoder_outputs=(encoded,), decoder_input_ids=torch.tensor([prompt]))
        logits = out.logits[0]  # [prompt, vocab]
        ids = model.generate(mel, max_new_tokens=100, **generate_args)[0].tolist()
    first = logits[-1]
    tokenizer = WhisperTokenizer.from_pretrained(args.model)
    no_speech = tokenizer.convert_tokens_to_ids("<|nospeech|>")
    if no_speech is None or no_speech == tokenizer.unk_token_id:
        no_speech = tokenizer.convert_tokens_to_ids("<|nocaptions|>")
    text_ids = [i for i in ids if i < gen.eos_token_id]
    frames = len(audio) // 160
    top = torch.topk(first, 5)
    reference = {
        "samples": len(audio),
        "mel": {
            "frames": frames,
            "mean": float(mel[0, :, :frames].mean()),
            "max": float(mel[0, :, :frames].max()),
            "min": float(mel[0, :, :frames].min()),
            "probe": [[m, t, float(mel[0, m, t])] for m, t in ((0, 0), (10, frames // 3), (40, frames // 2),
                                                              (79, frames - 1))],
        },
        "prompt": prompt,
        "first_step": {
            "top_ids": top.indices.tolist(),
            "top_logits": top.values.tolist(),
            "probe": [[i, float(first[i])] for i in (0, 220, 1000, gen.eos_token_id, 50000)],
        },
        "no_speech_prob": float(torch.softmax(logits[0], -1)[no_speech]),
        "text_ids": text_ids,
        "text": tokenizer.decode(text_ids),
    }
    with open(args.out, "w") as f:
        json.dump(reference, f, indent=1)
        f.write("\n")
    if args.mel:
        mel[0].numpy().astype("<f4").tofile(args.mel)


if __name__ == "__main__":
    main()
