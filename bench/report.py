#!/usr/bin/env python3
"""Turns the JSON of bench-rpc (medians of repetitions) into the tables of
docs/performance.md, written between the generated-section markers, so the
hand-written analysis around them stays.

usage: report.py BENCH_JSON PERFORMANCE_MD [AGENTS_TXT [PAIRED_JSON]]

PAIRED_JSON comes from bench-rpc --paired_out: per-round times of each
ratio, measured in alternating rounds; it gives the ratios with their
spread.
"""
import json
import math
import re
import statistics
import sys

BEGIN = "<!-- generated:begin -->"
END = "<!-- generated:end -->"
PLACEMENTS = (("1", "pinned to one CPU"), ("0", "unpinned"))


def load(path):
    data = json.load(open(path))
    med = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if b.get("error_occurred"):
            continue
        name = b["run_name"]
        name = re.sub(r"/(real|manual)_time$", "", name)
        name = re.sub(r"/iterations:\d+$", "", name)
        unit = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
        med[name] = dict(b, us=b["real_time"] * unit)
    return data.get("context", {}), med


def median_ci(values, level=0.95):
    """Median of values and a distribution-free confidence interval of it
    (order statistics of the binomial(n, 1/2) distribution)."""
    v = sorted(values)
    n = len(v)
    tail = (1 - level) / 2
    k, cum = 0, 0.0
    while k < n:
        p = math.comb(n, k) / 2 ** n
        if cum + p > tail:
            break
        cum += p
        k += 1
    lo, hi = v[max(0, k - 1)], v[min(n - 1, n - k)]
    return statistics.median(v), lo, hi


# Paired ratios: name -> (label, "time" or "rate", target, pinned-only target)
PAIRED = (
    ("round_trip_vs_raw_ecore", "invoke_send round trip / raw, Ecore-answered", "time", "≤", 1.05),
    ("round_trip_vs_raw_blocking", "invoke_send round trip / raw, blocking", "time", "≤", 1.4),
    ("get_intent_vs_raw_ecore", "velmora_ai_nlu_get_intent / raw, Ecore-answered, same bytes", "time", "≤", 1.1),
    ("events_vs_raw_frames", "event rate (64-byte text) / raw one-way frames, Ecore fd handler", "rate", "≥", 0.7),
    ("audio_160_vs_raw_writes", "send_audio_streaming 160 samples (320 B) rate / raw writes", "rate", "≥", 0.7),
    ("audio_16384_vs_raw_writes", "send_audio_streaming 16384 samples (32 KiB) rate / raw writes", "rate", "≥", 0.7),
    ("size_262144_vs_raw_ecore", "invoke_send, 256 KiB value / raw, Ecore-answered", "time", "≤", 1.3),
    ("size_1048576_vs_raw_ecore", "invoke_send, 1 MiB value / raw, Ecore-answered", "time", "≤", 1.3),
)


def paired_section(path):
    data = json.load(open(path))
    pairs = {(p["name"], p["pinned"]): p for p in data["pairs"]}
    out = [f"### Ratios in alternating rounds ({data.get('rounds', '?')} rounds each)", "",
           "Each round times a batch of velmora-ai calls and a batch of the baseline's, one right after the "
           "other (which goes first alternates); the ratio is taken round by round. Median of the rounds, "
           "the 95% confidence interval of that median (order statistics), and the smallest and largest "
           "round. The target is judged on the median; size targets are for the pinned placement.", "",
           "| Ratio | placement | velmora-ai | baseline | ratio | 95% CI | min–max | target | |",
           "|---|---|---|---|---|---|---|---|---|"]
    for name, label, kind, op, target in PAIRED:
        for arg, placement in PLACEMENTS:
            p = pairs.get((name, int(arg)))
            if p is None:
                continue
            v, b = p["velmora_us"], p["baseline_us"]
            if kind == "time":
                ratios = [x / y for x, y in zip(v, b)]
            else:
                ratios = [y / x for x, y in zip(v, b)]
            med, lo, hi = median_ci(ratios)
            judged = not (name.startswith("size_") and arg == "0")
            ok = (med <= target if op == "≤" else med >= target) if judged else None
            tgt = f"{op} {target}×" if judged else "—"
            out.append(f"| {label} | {placement} | {fmt_us(statistics.median(v))} | {fmt_us(statistics.median(b))} "
                       f"| {med:.3f}× | {lo:.3f}–{hi:.3f} | {min(ratios):.3f}–{max(ratios):.3f} | {tgt} | {verdict(ok)} |")
    out.append("")
    out.append("Times are per call, per event or per audio block.")
    out.append("")
    return out


def fmt_us(v):
    return "—" if v is None else (f"{v:.1f} µs" if v < 1000 else f"{v / 1000:.2f} ms")


def fmt_rate(v):
    return "—" if v is None else (f"{v / 1e3:.0f} k/s" if v < 1e6 else f"{v / 1e6:.2f} M/s")


def verdict(ok):
    return "—" if ok is None else ("met" if ok else "**missed**")


def main():
    ctx, m = load(sys.argv[1])
    doc_path = sys.argv[2]
    agents = open(sys.argv[3]).read().strip() if len(sys.argv) > 3 else ""
    paired = sys.argv[4] if len(sys.argv) > 4 else ""

    def us(name):
        return m[name]["us"] if name in m else None

    def rate(name):
        return m[name].get("items_per_second") if name in m else None

    out = []
    out.append(f"Run on {ctx.get('host_name', '?')}, {ctx.get('cpus', '?')} CPUs, "
               f"pinned runs on CPU {ctx.get('pinned_cpu', '?')}; {ctx.get('date', '')}. "
               f"Request frame {ctx.get('request_frame', '?')} B, reply frame {ctx.get('reply_frame', '?')} B. "
               "Medians of the repetitions; every ratio compares two figures of the same run and placement.")
    out.append("")
    if paired:
        out += paired_section(paired)
    for arg, label in PLACEMENTS:
        out.append(f"### Figures, {label}")
        out.append("")
        out.append("| Figure | velmora-ai | Baseline (same run) | Ratio | Target | |")
        out.append("|---|---|---|---|---|---|")
        v = us(f"BM_RoundTrip_Velmora/pinned:{arg}")
        e = us(f"BM_RoundTrip_RawEcore/pinned:{arg}")
        r = us(f"BM_RoundTrip_RawBlocking/pinned:{arg}")
        g = us(f"BM_RoundTrip_GDBus/pinned:{arg}")
        if v and e:
            out.append(f"| invoke_send round trip | {fmt_us(v)} | raw, Ecore-answered {fmt_us(e)} | {v / e:.3f}× | ≤ 1.05× | {verdict(v / e <= 1.05)} |")
        if v and r:
            out.append(f"| invoke_send round trip | {fmt_us(v)} | raw, blocking {fmt_us(r)} | {v / r:.2f}× | ≤ 1.4× | {verdict(v / r <= 1.4)} |")
        if v and g:
            want = 8.0 if arg == "1" else 4.5
            out.append(f"| invoke_send round trip | {fmt_us(v)} | GDBus a{{ss}}→i {fmt_us(g)} | {g / v:.1f}× faster | ≥ {want}× faster | {verdict(g / v >= want)} |")
        n = us(f"BM_NluGetIntent/pinned:{arg}")
        ne = us(f"BM_NluGetIntent_RawEcore/pinned:{arg}")
        if n and ne:
            out.append(f"| velmora_ai_nlu_get_intent | {fmt_us(n)} | raw, Ecore-answered, same bytes {fmt_us(ne)} | {n / ne:.3f}× | ≤ 1.1× | {verdict(n / ne <= 1.1)} |")
        ev = rate(f"BM_Events_Velmora/text:64/pinned:{arg}")
        er = rate(f"BM_Events_Raw/text:64/pinned:{arg}")
        if ev and er:
            out.append(f"| events to an application callback (64-byte text) | {fmt_rate(ev)} | raw one-way frames, Ecore fd handler {fmt_rate(er)} | {ev / er:.2f}× the rate | ≥ 0.7× | {verdict(ev / er >= 0.7)} |")
        for samples, want in ((160, 0.7), (16384, 0.7)):
            av = rate(f"BM_Audio_Velmora/samples:{samples}/pinned:{arg}")
            ar = rate(f"BM_Audio_Raw/samples:{samples}/pinned:{arg}")
            if av and ar:
                out.append(f"| send_audio_streaming, {samples} samples ({samples * 2} B) | {fmt_rate(av)} | raw writes, same frames {fmt_rate(ar)} | {av / ar:.3f}× the rate | ≥ {want}× | {verdict(av / ar >= want)} |")
        h1 = us(f"BM_Handles/handles:1/pinned:{arg}")
        h100 = us(f"BM_Handles/handles:100/pinned:{arg}")
        if h1 and h100:
            out.append(f"| get_intent with 100 live handles | {fmt_us(h100)} | with one handle {fmt_us(h1)} | {h100 / h1:.3f}× | ≤ 1.1× | {verdict(h100 / h1 <= 1.1)} |")
        out.append("")

    heap = m.get("BM_HeapPerHandle")
    if heap:
        out.append("### Heap per live handle")
        out.append("")
        out.append("| Handle | Heap in use per connected handle (mallinfo2, 100 handles) | Target | |")
        out.append("|---|---|---|---|")
        for key, label in (("asr_bytes", "ASR"), ("nlu_bytes", "NLU")):
            v = heap.get(key)
            if v is not None:
                out.append(f"| {label} | {v / 1024:.2f} KiB | ≤ 16 KiB | {verdict(v <= 16 * 1024)} |")
        out.append("")

    out.append("### Cost against message size (invoke_send, value of the given size)")
    out.append("")
    out.append("| Bytes | velmora-ai pinned | raw pinned | ratio | velmora-ai unpinned | raw unpinned | ratio |")
    out.append("|---|---|---|---|---|---|---|")
    for size in (64, 1024, 16384, 262144, 1048576):
        row = [str(size)]
        for arg, _ in PLACEMENTS:
            v = us(f"BM_Size_Velmora/bytes:{size}/pinned:{arg}")
            r = us(f"BM_Size_RawEcore/bytes:{size}/pinned:{arg}")
            row += [fmt_us(v), fmt_us(r), f"{v / r:.2f}×" if v and r else "—"]
        out.append("| " + " | ".join(row) + " |")
    out.append("")

    out.append("### Cost against the number of live handles (get_intent on one of them)")
    out.append("")
    out.append("| Handles | pinned | vs one | unpinned | vs one |")
    out.append("|---|---|---|---|---|")
    for n in (1, 10, 100, 1000):
        row = [str(n)]
        for arg, _ in PLACEMENTS:
            v = us(f"BM_Handles/handles:{n}/pinned:{arg}")
            one = us(f"BM_Handles/handles:1/pinned:{arg}")
            row += [fmt_us(v), f"{v / one:.2f}×" if v and one else "—"]
        out.append("| " + " | ".join(row) + " |")
    out.append("")

    out.append("### One agent, many clients (each client process makes 200 round trips at once)")
    out.append("")
    out.append("| Clients | placement | round trips per second, all clients | mean round trip seen by a client |")
    out.append("|---|---|---|---|")
    for n in (1, 50):
        for arg, label in PLACEMENTS:
            b = m.get(f"BM_Concurrent/clients:{n}/pinned:{arg}")
            if b:
                out.append(f"| {n} | {label} | {fmt_rate(b.get('items_per_second'))} | {fmt_us(b.get('client_call_us'))} |")
    out.append("")
    if agents:
        out.append("### Reference agents")
        out.append("")
        out.append(agents)
        out.append("")

    generated = "\n".join(out)
    doc = open(doc_path).read() if _exists(doc_path) else f"# Performance\n\n{BEGIN}\n{END}\n"
    if BEGIN not in doc or END not in doc:
        doc = doc.rstrip() + f"\n\n{BEGIN}\n{END}\n"
    head, rest = doc.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    open(doc_path, "w").write(head + BEGIN + "\n" + generated + "\n" + END + tail)


def _exists(path):
    try:
        open(path).close()
        return True
    except OSError:
        return False


if __name__ == "__main__":
    main()
