#!/usr/bin/env python3
"""Reference of a Whisper model's decoding after a text prompt (earlier text
after <|startofprev|>), from the Python implementation in transformers: the
prompt's token ids and the greedy text ids of one clip (its 30 s input). A
tool to check the C++ engine against, not part of the build or of CI:

  VENV/bin/python scripts/whisper-prompt-reference.py \\
      "$(scripts/fetch-models.sh --print-path openai/whisper-tiny)" \\
      tests/whisper/data/lights.wav "$(grep -v '^#' agents/asr/data/command-prompts/en-US.txt)" \\
      tests/whisper/data/prompt-expected.json

(VENV as in scripts/whisper-model-reference.py.)
"""
import argparse
import json

import numpy as np
import torch
from transformers import WhisperForConditionalGeneration, WhisperProcessor

from reference_wav import read_wav


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("model")
    parser.add_argument("clip")
    parser.add_argument("prompt")
    parser.add_argument("out")
    parser.add_argument("--language", default="en")
    args = parser.parse_args()

    text = " ".join(args.prompt.split())
    processor = WhisperProcessor.from_pretrained(args.model)
    model = WhisperForConditionalGeneration.from_pretrained(args.model).eval()
    mel = processor(read_wav(args.clip), sampling_rate=16000, return_tensors="pt").input_features
    prompt_ids = processor.get_prompt_ids(text, return_tensors="pt")
    start_of_previous = processor.tokenizer.convert_tokens_to_ids("<|startofprev|>")
    assert int(prompt_ids[0]) == start_of_previous
    with torch.no_grad():
        ids = model.generate(mel, language=args.language, task="transcribe", prompt_ids=prompt_ids,
                             max_new_tokens=100)[0].tolist()
    # Whatever the version returns before the start sequence is dropped.
    sot = model.generation_config.decoder_start_token_id
    if sot in ids:
        ids = ids[ids.index(sot):]
    text_ids = [i for i in ids if i < model.generation_config.eos_token_id]
    reference = {
        "prompt_text": text,
        "prompt_ids": prompt_ids.tolist()[1:],
        "text_ids": text_ids,
        "text": processor.tokenizer.decode(text_ids),
    }
    with open(args.out, "w") as f:
        json.dump(reference, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
