"""The evaluation sets of scripts/asr-quality.sh, made from the committed phrase
lists and from recordings of Debian packages, and the items to recognise.

An item is one line of items.tsv:
  group  condition  wav  reference  intent  mode  language  grammar
mode is "stream" (the client sends the file) or "voice-typing" (the agent
records it); grammar is a JSGF file or empty; an empty intent is not scored.
"""
import os
import re
import subprocess

ESPEAK_VOICES = ["en-us", "en-gb", "en-us+f3", "en-us+m3", "en-gb-x-rp", "en-us+klatt"]
ESPEAK_RATES = [140, 180]
PIPER_VOICES = {
    "en_US-ljspeech-medium": "en/en_US/ljspeech/medium",
    "en_US-john-medium": "en/en_US/john/medium",
    "en_GB-cori-high": "en/en_GB/cori/high",
}
GROUPS = ["espeak", "silence", "noise", "phone", "piper", "nonspeech", "korean", "jsgf", "real"]
NOISE_SNR_DB = 15
LEADING_SILENCE_S = 1.5
POCKETSPHINX_DATA = "/usr/share/pocketsphinx/test/data"
ALSA_SOUNDS = "/usr/share/sounds/alsa"
ALSA_NAMES = ["Front_Center", "Front_Left", "Front_Right", "Rear_Center", "Rear_Left", "Rear_Right",
              "Side_Left", "Side_Right"]
CHANNEL_GRAMMAR = """#JSGF V1.0;
grammar channels;
public <channel> = (front | rear | side) (left | right | center);
"""


def read_phrases(path):
    phrases = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            text, _, intent = line.partition("\t")
            phrases.append((text.strip(), intent.strip()))
    return phrases


def run(*command, stdin=None):
    subprocess.run(command, check=True, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def to_16k(src, dst):
    run("sox", "-R", src, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", dst)


def rms(path):
    out = subprocess.run(["sox", path, "-n", "stat"], check=True, capture_output=True, text=True).stderr
    return float(re.search(r"RMS\s+amplitude:\s+([0-9.e+-]+)", out).group(1))


def duration(path):
    return float(subprocess.run(["soxi", "-D", path], check=True, capture_output=True, text=True).stdout)


def add_noise(clean, dst, work):
    """White noise at NOISE_SNR_DB below the RMS of the whole (synthesised, tightly cut) utterance."""
    noise = os.path.join(work, os.path.basename(dst) + ".noise.wav")
    run("sox", "-R", "-n", "-r", "16000", "-c", "1", "-b", "16", noise, "synth", "%.4f" % duration(clean),
        "whitenoise", "vol", "0.5")
    gain = rms(clean) / (10 ** (NOISE_SNR_DB / 20.0)) / rms(noise)
    run("sox", "-R", "-m", "-v", "1", clean, "-v", "%.6f" % gain, noise, "-b", "16", dst)
    os.remove(noise)


class Maker:
    def __init__(self, work, en_phrases, ko_phrases, piper=None, piper_voices=None):
        self.work = work
        self.en = read_phrases(en_phrases)
        self.ko = read_phrases(ko_phrases)
        self.piper = piper
        self.piper_voices = piper_voices
        self.items = []
        os.makedirs(work, exist_ok=True)

    def add(self, group, condition, wav, ref, intent="", mode="stream", language="en-US", grammar=""):
        self.items.append((group, condition, wav, ref, intent, mode, language, grammar))

    def path(self, *parts):
        p = os.path.join(self.work, *parts)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        return p

    def espeak_clean(self, voice, rate, n, text):
        dst = self.path("espeak", "%s@%d" % (voice, rate), "%02d.wav" % n)
        if not os.path.exists(dst):
            raw = dst + ".raw.wav"
            run("espeak-ng", "-v", voice, "-s", str(rate), "-w", raw, text)
            to_16k(raw, dst)
            os.remove(raw)
        return dst

    def make(self, groups):
        degraded = [g for g in ("silence", "noise", "phone") if g in groups]
        if "espeak" in groups or degraded:
            for voice in ESPEAK_VOICES:
                for rate in ESPEAK_RATES:
                    name = "%s@%d" % (voice, rate)
                    for n, (text, intent) in enumerate(self.en, 1):
                        clean = self.espeak_clean(voice, rate, n, text)
                        if "espeak" in groups:
                            self.add("espeak", name, clean, text, intent)
                        for g in degraded:
                            dst = self.path(g, name, "%02d.wav" % n)
                            if not os.path.exists(dst):
                                if g == "silence":
                                    run("sox", "-R", clean, dst, "pad", str(LEADING_SILENCE_S), "0")
                                elif g == "noise":
                                    add_noise(clean, dst, self.work)
                                else:  # telephone band, kept at 8 kHz: the agent resamples
                                    run("sox", "-R", clean, "-r", "8000", "-b", "16", dst, "sinc", "300-3400")
                            self.add(g, name, dst, text, intent)
        if "piper" in groups:
            for voice in PIPER_VOICES:
                model = os.path.join(self.piper_voices, PIPER_VOICES[voice], voice + ".onnx")
                for n, (text, intent) in enumerate(self.en, 1):
                    dst = self.path("piper", voice, "%02d.wav" % n)
                    if not os.path.exists(dst):
                        raw = dst + ".raw.wav"
                        # No sampling noise: the same audio on every run.
                        subprocess.run([self.piper, "-m", model, "--noise-scale", "0", "--noise-w-scale", "0",
                                        "-f", raw], check=True, input=text.encode(), stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
                        to_16k(raw, dst)
                        os.remove(raw)
                    self.add("piper", voice, dst, text, intent)
        if "nonspeech" in groups:
            sounds = {"silence": ["trim", "0", "3"], "white-noise": ["synth", "3", "whitenoise", "vol", "0.1"],
                      "pink-noise": ["synth", "3", "pinknoise", "vol", "0.1"],
                      "tone-440hz": ["synth", "3", "sine", "440", "vol", "0.3"]}
            for name, effect in sounds.items():
                dst = self.path("nonspeech", name + ".wav")
                if not os.path.exists(dst):
                    run("sox", "-R", "-n", "-r", "16000", "-c", "1", "-b", "16", dst, *effect)
                self.add("nonspeech", "nonspeech", dst, "")
        if "korean" in groups:
            for n, (text, intent) in enumerate(self.ko, 1):
                dst = self.path("korean", "%02d.wav" % n)
                if not os.path.exists(dst):
                    raw = dst + ".raw.wav"
                    run("espeak-ng", "-v", "ko", "-s", "150", "-w", raw, text)
                    to_16k(raw, dst)
                    os.remove(raw)
                self.add("korean", "ko", dst, text, intent, mode="voice-typing", language="ko-KR")
        if "jsgf" in groups or "real" in groups:
            self.real_recordings(groups)
        return self.items

    def real_recordings(self, groups):
        """Recordings of people in Debian packages, read where they are installed (never copied)."""
        recordings = []  # (set, wav, text, grammar of its set)
        cards_gram = os.path.join(POCKETSPHINX_DATA, "cards", "cards.gram")
        for listing, grammar in ((os.path.join(POCKETSPHINX_DATA, "librivox", "transcription"), ""),
                                 (os.path.join(POCKETSPHINX_DATA, "cards", "cards.transcription"), cards_gram)):
            folder = os.path.dirname(listing)
            for line in open(listing, encoding="utf-8"):
                m = re.match(r"^<s> (.*) </s> \((.*)\)$", line.strip())
                if m:
                    recordings.append((os.path.basename(folder), os.path.join(folder, m.group(2) + ".wav"),
                                       " ".join(m.group(1).split()), grammar))
        goforward = self.path("real", "goforward.wav")
        if not os.path.exists(goforward):
            run("sox", "-t", "raw", "-r", "16000", "-e", "signed-integer", "-b", "16", "-c", "1",
                os.path.join(POCKETSPHINX_DATA, "goforward.raw"), goforward)
        recordings.append(("goforward", goforward, "go forward ten meters",
                           os.path.join(POCKETSPHINX_DATA, "goforward.gram")))
        channels = self.path("real", "channels.jsgf")
        with open(channels, "w") as f:
            f.write(CHANNEL_GRAMMAR)
        for name in ALSA_NAMES:
            dst = self.path("real", name + ".wav")
            if not os.path.exists(dst):
                to_16k(os.path.join(ALSA_SOUNDS, name + ".wav"), dst)
            recordings.append(("alsa", dst, name.lower().replace("_", " "), channels))
        for set_name, wav, text, grammar in recordings:
            if "real" in groups:
                self.add("real", "real", wav, text)
            if "jsgf" in groups and grammar:
                self.add("jsgf", "jsgf-real", wav, text, grammar=grammar)
