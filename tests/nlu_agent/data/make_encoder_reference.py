#!/usr/bin/env python3
# Writes encoder_reference.json (run by hand with transformers 4.x and torch;
# the output is committed):  python3 make_encoder_reference.py > encoder_reference.json
import json, sys, torch
from transformers import AutoTokenizer, AutoModel
repo = "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2"
texts = [
    "set an alarm for 7:30",
    "is it going to pour tomorrow",
    "will it rain on monday",
    "call mom",
    "text mike saying im on my way",
    "turn the volume down a little",
    "whats the weather like in san francisco",
    "내일 아침 일곱 시에 알람 맞춰 줘",
    "엄마한테 전화해",
    "오늘 날씨 어때",
    "play some jazz música por favor",
]
tok = AutoTokenizer.from_pretrained(repo)
model = AutoModel.from_pretrained(repo).eval()
out = []
with torch.no_grad():
    for t in texts:
        enc = tok(t, return_tensors="pt")
        h = model(**enc).last_hidden_state[0]
        mean = h.mean(0)
        mean = mean / mean.norm()
        out.append({"text": t, "ids": enc["input_ids"][0].tolist(),
                    "first_token": [round(float(v), 6) for v in h[1][:16]],
                    "vector": [round(float(v), 6) for v in mean]})
json.dump({"model": repo, "sentences": out}, sys.stdout, ensure_ascii=False, indent=0)
