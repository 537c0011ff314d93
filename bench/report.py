"""The tables of bench/proxy_load.sh: "row <results file>" prints one row's figures and its
ratios against the peers, "summary <results file>..." the summary of the rows run."""
import sys
# Result lines: family|label|requests/s|p99 ms|requests|errors|busy%|upstream busy%|cpu µs/request,
# in some rows followed by |connect|read|write|timeout|non-2xx|listen overflows|listen drops|
# SYN retransmits|bytes/s; the reload row's lines are
# reload|label|answered|requests/s|connect|read|write|timeout|non-2xx|p99 ms|max ms.
def rows(path):
    """One line per configuration: the median of its rounds' rates, p99s and busy figures, the
    sums of their requests and errors (and of the error kinds and kernel counters, with the
    median of the bytes a second, after the count of rounds)."""
    lines = [l.rstrip("\n").split("|") for l in open(path) if l.count("|") in (8, 17) and not l.startswith("reload|")]
    out = []
    for key in dict.fromkeys((l[0], l[1]) for l in lines):
        runs = [l for l in lines if (l[0], l[1]) == key]
        def median(i):
            vs = sorted(float(l[i]) for l in runs)
            return vs[len(vs) // 2] if len(vs) % 2 else (vs[len(vs) // 2 - 1] + vs[len(vs) // 2]) / 2
        total = lambda i: str(sum(int(l[i]) for l in runs))
        out.append([key[0], key[1], str(median(2)), str(median(3)), total(4), total(5),
                    str(round(median(6))), str(round(median(7))), str(round(median(8))), len(runs)])
        if all(len(l) == 18 for l in runs):
            out[-1] += [total(i) for i in range(9, 17)] + [str(median(17))]
    return out
def reloads(path):
    return [l.rstrip("\n").split("|") for l in open(path) if l.startswith("reload|")]
def lost(l):
    return sum(int(v or 0) for v in l[4:9])
def ratios(lines):
    """(family, best line, throughput ratio, p99 ratio, cpu ratio) for each peer family, against
    travine; the cpu ratio is travine's CPU a request over the peer's (below 1: travine spends less)."""
    travine = next((l for l in lines if l[0] == "travine"), None)
    out = []
    for family in dict.fromkeys(l[0] for l in lines if l[0] != "travine"):
        best = max((l for l in lines if l[0] == family), key=lambda l: float(l[2]))
        # A run without a single answer has no latency to compare.
        t = travine and float(best[2]) and float(travine[2]) / float(best[2])
        p = travine and int(travine[4]) and float(best[3]) and float(travine[3]) / float(best[3])
        c = travine and float(best[8]) and float(travine[8]) / float(best[8])
        out.append((family, best, t, p, c))
    return travine, out
fmt = lambda v: f"{v:.2f}" if v else "n/a"
if sys.argv[1] == "row":
    lines = rows(sys.argv[2])
    if lines:
        print(f'  {"":<22}{"requests/s":>12}{"p99 ms":>10}{"requests":>10}{"errors":>8}{"busy%":>7}{"upstream%":>10}{"cpu us/req":>12}')
    for l in lines:
        p99 = f"{float(l[3]):.2f}" if int(l[4]) else "-"
        print(f"  {l[1]:<22}{float(l[2]):>12.0f}{p99:>10}{l[4]:>10}{l[5]:>8}{l[6]:>7}{l[7]:>10}{l[8]:>12}")
    extended = [l for l in lines if len(l) > 10]
    if extended:
        print(f'  {"":<22}{"wrk errors: connect":>20}{"read":>7}{"write":>7}{"timeout":>9}{"non-2xx":>9}'
              f'   {"kernel: overflows":>17}{"drops":>7}{"SYN retrans":>12}{"MB/s":>9}')
        for l in extended:
            print(f"  {l[1]:<22}{l[10]:>20}{l[11]:>7}{l[12]:>7}{l[13]:>9}{l[14]:>9}   {l[15]:>17}{l[16]:>7}{l[17]:>12}{float(l[18]) / 1e6:>9.1f}")
    reload = reloads(sys.argv[2])
    if reload:
        print(f'  {"":<40}{"answered":>10}{"requests/s":>12}{"p99 ms":>10}{"max ms":>10}{"connect":>9}{"read":>7}{"write":>7}{"timeout":>9}{"non-2xx":>9}{"lost":>8}')
        for l in reload:
            print(f"  {l[1]:<40}{l[2] or 0:>10}{float(l[3] or 0):>12.0f}{float(l[9]):>10.2f}{float(l[10]):>10.2f}"
                  f"{l[4]:>9}{l[5]:>7}{l[6]:>7}{l[7]:>9}{l[8]:>9}{lost(l):>8}")
    travine, peers = ratios(lines)
    for family, best, t, p, c in peers:
        print(f"  travine / {best[1]} (the faster {family}): throughput {fmt(t)}, p99 {fmt(p)}, cpu a request {fmt(c)}")
else:
    print(f'{"row":<10}{"travine r/s":>12}{"p99 ms":>9}   {"peer (faster configuration)":<22}{"r/s":>9}{"p99 ms":>9}{"r/s ratio":>11}{"p99 ratio":>11}{"cpu ratio":>11}')
    for path in sys.argv[2:]:
        name = path.rsplit("/", 1)[-1]
        if reloads(path):
            for l in reloads(path):
                print(f"{name:<10}{l[1]:<40} answered {l[2] or 0}, lost {lost(l)} (connect {l[4]}, read {l[5]},"
                      f" write {l[6]}, timeout {l[7]}, non-2xx {l[8]}), max {float(l[10]):.0f} ms")
            continue
        travine, peers = ratios(rows(path))
        if not travine:
            print(f"{name:<10}  no figures"); continue
        for family, best, t, p, c in peers:
            p99 = f"{float(travine[3]):.2f}" if int(travine[4]) else "-"
            print(f"{name:<10}{float(travine[2]):>12.0f}{p99:>9}   {best[1]:<22}{float(best[2]):>9.0f}{float(best[3]):>9.2f}{fmt(t):>11}{fmt(p):>11}{fmt(c):>11}")
