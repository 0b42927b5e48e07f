"""Text normalisation and error rates of scripts/asr-quality.sh.

English (word error rate): lower case; digits written as words with one
mapping applied to the reference and the hypothesis alike ("10" -> "ten",
"7:30" -> "seven thirty", "7:00" -> "seven", "2.5" -> "two point five",
"3rd" -> "third", "%" -> "percent", "&" -> "and"); hyphens and other
punctuation become spaces, apostrophes are dropped ("what's" -> "whats");
"mr", "mrs", "dr", "ok" are written "mister", "missus", "doctor", "okay".

Korean (character error rate): digits written as Sino-Korean numerals
("5" -> "오", "30" -> "삼십"), then punctuation and all spaces removed; the
characters left (Hangul syllables, mostly) are compared.
"""
import re
import unicodedata

_ONES = "zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen " \
        "sixteen seventeen eighteen nineteen".split()
_TENS = "_ _ twenty thirty forty fifty sixty seventy eighty ninety".split()
_ORDINAL = {"one": "first", "two": "second", "three": "third", "five": "fifth", "eight": "eighth",
            "nine": "ninth", "twelve": "twelfth"}


def number_words(n):
    """English words of a whole number 0..999999999."""
    if n < 20:
        return _ONES[n]
    if n < 100:
        return _TENS[n // 10] + ("" if n % 10 == 0 else " " + _ONES[n % 10])
    if n < 1000:
        return _ONES[n // 100] + " hundred" + ("" if n % 100 == 0 else " " + number_words(n % 100))
    for size, name in ((10**6, "million"), (1000, "thousand")):
        if n >= size:
            rest = n % size
            return number_words(n // size) + " " + name + ("" if rest == 0 else " " + number_words(rest))
    raise ValueError(n)


def ordinal_words(n):
    words = number_words(n).split()
    last = words[-1]
    if last in _ORDINAL:
        words[-1] = _ORDINAL[last]
    elif last.endswith("y"):
        words[-1] = last[:-1] + "ieth"
    else:
        words[-1] = last + "th"
    return " ".join(words)


def _english_number(match):
    text = match.group(0)
    if ":" in text:
        hours, minutes = (int(part) for part in text.split(":"))
        if minutes == 0:
            return number_words(hours)
        return number_words(hours) + (" oh " if minutes < 10 else " ") + number_words(minutes)
    if re.fullmatch(r"\d+(st|nd|rd|th)", text):
        return ordinal_words(int(re.match(r"\d+", text).group(0)))
    if "." in text:
        whole, fraction = text.split(".")
        return number_words(int(whole)) + " point " + " ".join(_ONES[int(d)] for d in fraction)
    return number_words(int(text.replace(",", "")))


# Written forms said as one word.
_SPOKEN = {"mr": "mister", "mrs": "missus", "dr": "doctor", "ok": "okay"}


def normalise_english(text):
    text = unicodedata.normalize("NFKC", text).lower()
    text = text.replace("%", " percent ").replace("&", " and ")
    text = re.sub(r"\d{1,3}(,\d{3})+(?!\d)|\d+:\d\d|\d+\.\d+|\d+(st|nd|rd|th)\b|\d+",
                  lambda m: " " + _english_number(m) + " ", text)
    text = re.sub(r"['\u2019]", "", text)
    text = re.sub(r"[^\w\s]|_", " ", text)
    return [_SPOKEN.get(word, word) for word in text.split()]


_KO_DIGITS = ["", "일", "이", "삼", "사", "오", "육", "칠", "팔", "구"]


def sino_korean(n):
    """Sino-Korean numeral of a whole number 0..99999999 (10 -> 십, 15 -> 십오)."""
    if n == 0:
        return "영"
    out = ""
    if n >= 10000:
        out += ("" if n // 10000 == 1 else sino_korean(n // 10000)) + "만"
        n %= 10000
    for value, unit in ((1000, "천"), (100, "백"), (10, "십")):
        digit = n // value
        if digit:
            out += ("" if digit == 1 else _KO_DIGITS[digit]) + unit
        n %= value
    return out + _KO_DIGITS[n]


def normalise_korean(text):
    text = unicodedata.normalize("NFKC", text).lower()
    text = re.sub(r"\d+", lambda m: sino_korean(int(m.group(0))), text)
    text = re.sub(r"[^\w]|_", "", text)
    return list(text)


def edit_distance(ref, hyp):
    row = list(range(len(hyp) + 1))
    for i in range(1, len(ref) + 1):
        diagonal, row[0] = row[0], i
        for j in range(1, len(hyp) + 1):
            diagonal, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] != hyp[j - 1]))
    return row[len(hyp)]
