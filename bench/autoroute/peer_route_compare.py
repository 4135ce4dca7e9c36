#!/usr/bin/python3
"""Routes the KiCad demo boards with tesvo's router and with pcb-rnd's
autorouter, one route at a time, and grades both the same way.

  peer_route_compare.py [--bench PATH] [--label NAME] [--boards 0,5,16]
                        [--limit SECONDS] [--cpu N] [--out DIR]
                        [--no-tesvo] [--no-peer] [--table FILE] [--labels A,B,...]

tesvo: the route benchmark (autoroute_route_bench) at the router's default
setting (grid 0.25 mm, 25 rip-up passes), one process per board; its own
counters are kept: completion from pcbnew's connectivity, every error-level
kicad-cli DRC finding new against the unrouted board, the route's processor
time and the call's peak heap.

pcb-rnd: the same board, copied and stripped of its tracks, vias and zones by
the benchmark's oracle (route_drc_oracle.py --strip), is exported as Specctra
DSN by pcbnew (ExportSpecctraDSN; kicad-cli has no such export, and pcb-rnd's
own KiCad reader does not take KiCad 9 boards). Four things in KiCad's file
are mended for pcb-rnd's reader, which otherwise puts pads where the board
has none: a pin's "(rotate a)" (read as the pad's name, so the pad joins no
net) becomes a padstack turned already, and a footprint on the back takes the
opposite angle (the reader turns back-side parts the other way); a circle
without its centre, which the reader refuses with the whole file, gets (0, 0),
and a single quote in a quoted name, which stops the reader, becomes "_". Texts
and drawings on copper are not in KiCad's DSN (tesvo's request has them as
obstacles; added to the DSN as keep-outs they changed nothing in pcb-rnd's
route): the findings
against them are counted apart ("findings_with_copper_text"). pcb-rnd
loads the DSN in batch mode and saves it as its own board; the DSN's net
classes become route styles (track width, clearance, the class's via), each
net taking its class's style, none below the board's least track, clearance
and via (KiCad's DSN leaves the board's design rules out; tesvo's request
has them), as a user sets them before routing: pcb-rnd's DSN reader sets
none, and its router places no via without one. pcb-rnd then adds the rats
and routes them all (AutoRoute(AllRats)) and saves the routed board in
KiCad's format (which leaves out via drills: each via takes its style's) and
its own (whose pads are checked against the board's: "pads_misplaced" and
"pads_missing" in the results). pcbnew adds the tracks and vias to a copy of
the stripped board; each takes the net of the nearest pad along the copper
it joins (pcb-rnd's file gives no nets), so that copper joining two nets is
one net's copper touching the other's, and it is saved with the plain writer.
Both boards are graded by route_drc_oracle.py --grade, as the benchmark grades
its own. pcb-rnd's processor time and peak resident memory are those of its
route process less those of a process that loads the same board and adds the
rats without routing (tesvo's are the route call's processor time and peak
heap, as the benchmark measures them).

Each route runs alone, pinned to one core (--cpu, default 2), and is stopped
at --limit seconds (default 600), which the results say. Results go to
DIR/<label>/<board>.json (tesvo's label defaults to "tesvo", the peer's is
"pcb-rnd"); --table writes the markdown table of every result in DIR, in the
order --labels gives (default: every label found)."""
import argparse
import json
import math
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
ORACLE = os.path.join(SOURCE, "tests", "solvers", "autoroute", "route_drc_oracle.py")
BENCH_SOURCE = os.path.join(HERE, "autoroute_route_bench.cpp")
DEMOS = "/usr/share/kicad/demos"
PYTHON = "/usr/bin/python3"
KICAD_CLI = "/usr/bin/kicad-cli"
PEER = "pcb-rnd"


def boards():
    """The benchmark's boards, in its order: (folder, stem)."""
    with open(BENCH_SOURCE, encoding="utf-8") as f:
        text = f.read()
    block = text[text.index("kLadder[][2]"):text.index("kGrids")]
    return re.findall(r'\{"([^"]+)",\s*"([^"]+)"\}', block)


def run_limited(command, limit, cpu, env=None, stdin=None, stdout=None, memory_mb=0, cwd=None):
    """Runs `command` pinned to core `cpu` for at most `limit` seconds (and,
    with `memory_mb`, that much address space). Returns (exit status or None when the limit stopped it, wall seconds,
    processor seconds, peak resident MB)."""
    start = time.monotonic()
    proc = subprocess.Popen(["taskset", "-c", str(cpu)] + command, env=env, stdin=stdin, stdout=stdout, cwd=cwd,
                            stderr=subprocess.STDOUT if stdout is not None else subprocess.DEVNULL,
                            start_new_session=True, preexec_fn=(lambda: resource.setrlimit(
                                resource.RLIMIT_AS, (memory_mb << 20, memory_mb << 20))) if memory_mb else None)
    deadline = start + limit
    status = None
    while True:
        pid, raw, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            status = os.waitstatus_to_exitcode(raw)
            break
        if time.monotonic() > deadline:
            os.killpg(proc.pid, signal.SIGKILL)
            _, _, usage = os.wait4(proc.pid, 0)
            proc.returncode = -9
            break
        time.sleep(0.05)
    proc.returncode = status if status is not None else -9
    wall = time.monotonic() - start
    return status, wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


def python(args, capture=True, env=None):
    result = subprocess.run([PYTHON] + args, capture_output=capture, text=True, env=env)
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(args[:2]), (result.stderr or "")[-400:]))
    return result.stdout


def new_findings(grade, baseline):
    """Error-level findings new against the unrouted board, by type (open
    connections aside: they are the completion)."""
    added = {}
    old = baseline.get("errors_by_type", {})
    for kind, count in grade.get("errors_by_type", {}).items():
        if kind == "unconnected_items":
            continue
        if count - old.get(kind, 0) > 0:
            added[kind] = count - old.get(kind, 0)
    return added


def completion(grade, baseline):
    n = baseline.get("unconnected_connections", baseline.get("unconnected_items", 0))
    m = grade.get("unconnected_connections", grade.get("unconnected_items", 0))
    return n, m, (100.0 * (1.0 - m / n) if n > 0 else 100.0)


# --- tesvo, through the route benchmark --------------------------------------

def route_tesvo(bench, index, folder, limit, cpu, work):
    keep = os.path.join(work, "keep")
    os.makedirs(keep, exist_ok=True)
    env = dict(os.environ, TESVO_ROUTE_BENCH_KEEP=keep)
    out_path = os.path.join(work, "bench.json")
    command = [os.path.abspath(bench), "--benchmark_filter=^Route/%d/0/25/" % index,
               "--benchmark_format=json", "--benchmark_out=" + out_path, "--benchmark_out_format=json"]
    with open(os.path.join(work, "bench.log"), "w") as log:
        status, wall, _, _ = run_limited(command, limit, cpu, env=env, stdout=log)
    result = {"tool": "tesvo", "wall_s": round(wall, 2)}
    if status is None:
        result.update(limit_hit=True, error="stopped at the %d s limit" % limit)
        return result
    try:
        with open(out_path, encoding="utf-8") as f:
            runs = json.load(f)["benchmarks"]
    except (OSError, ValueError, KeyError):
        runs = []
    if not runs:
        result["error"] = "the benchmark gave no result (exit %s)" % status
        return result
    run = runs[0]
    if run.get("error_occurred"):
        result["error"] = run.get("error_message", "error")
        return result
    result.update(completion_pct=run.get("completion_pct"), N=run.get("N"), M=run.get("M"),
                  new_findings=run.get("new_findings", 0),
                  new_by_type={k[4:]: v for k, v in run.items() if k.startswith("new_") and k not in
                               ("new_findings", "new_errors")},
                  cpu_s=run.get("cpu_s"), peak_mb=run.get("peak_MB"), memory="heap peak of the route call",
                  vias=run.get("vias"), drc_violations=run.get("drc_violations"))
    return result


# --- pcb-rnd -------------------------------------------------------------------

def dsn_classes(dsn):
    """(unit in mm, default rule, [classes]) of a Specctra DSN file: each class
    {name, nets, width_mm, clearance_mm, via}; vias as {name: (size, drill)}
    from KiCad's via names ("Via[0-1]_800:400_um")."""
    with open(dsn, encoding="utf-8", errors="replace") as f:
        text = f.read()
    unit = re.search(r"\(unit (\w+)\)", text)
    scale = {"um": 0.001, "mm": 1.0, "mil": 0.0254, "inch": 25.4}.get(unit.group(1) if unit else "um", 0.001)

    def tokens(s):
        return re.findall(r'"[^"]*"|[^\s()]+', s)

    def rule(s):
        w = re.search(r"\(width ([\d.]+)\)", s)
        c = re.search(r"\(clearance ([\d.]+)\)", s)
        return (float(w.group(1)) * scale if w else None, float(c.group(1)) * scale if c else None)

    structure = text[text.find("(structure"):text.find("(placement")]
    default = rule(structure[structure.find("(rule"):])
    classes = []
    for m in re.finditer(r"\(class ", text):
        depth, i = 0, m.start()
        while True:
            if text[i] == "(":
                depth += 1
            elif text[i] == ")":
                depth -= 1
                if depth == 0:
                    break
            i += 1
        body = text[m.end():i]
        head = body[:min(x for x in (body.find("(circuit"), body.find("(rule"), len(body)) if x >= 0)]
        names = [t.strip('"') for t in tokens(head)]
        via = re.search(r'\(use_via\s+("[^"]*"|\S+?)\)', body)
        width, clearance = rule(body[body.find("(rule"):]) if "(rule" in body else (None, None)
        classes.append({"name": names[0], "nets": names[1:], "width_mm": width or default[0],
                        "clearance_mm": clearance or default[1], "via": via.group(1).strip('"') if via else None})
    return default, classes


def via_size(name):
    m = re.search(r"_([\d.]+):([\d.]+)_(um|mm)", name or "")
    if not m:
        return 0.6, 0.3
    scale = 0.001 if m.group(3) == "um" else 1.0
    return float(m.group(1)) * scale, float(m.group(2)) * scale


def balanced(text, start):
    """The end (one past the closing bracket) of the list opening at `start`."""
    depth, i, quoted = 0, start, False
    while i < len(text):
        ch = text[i]
        if ch == '"':
            quoted = not quoted
        elif not quoted and ch == "(":
            depth += 1
        elif not quoted and ch == ")":
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return len(text)


def turned(shape, angle):
    """A padstack shape turned by `angle` degrees (counter-clockwise, y up)."""
    c, s = round(math.cos(math.radians(angle)), 12), round(math.sin(math.radians(angle)), 12)

    def turn(x, y):
        return x * c - y * s, x * s + y * c

    def num(v):
        return ("%.4f" % v).rstrip("0").rstrip(".")

    m = re.match(r"\((rect|polygon|path|circle)\s+(\S+)\s+(.*)\)\s*$", shape.strip(), re.S)
    if not m:
        return shape
    kind, layer, rest = m.group(1), m.group(2), m.group(3).split()
    values = [float(v) for v in rest if re.match(r"^-?[\d.]+$", v)]
    if kind == "rect":
        pts = [turn(x, y) for x in (values[0], values[2]) for y in (values[1], values[3])]
        xs, ys = [p[0] for p in pts], [p[1] for p in pts]
        return "(rect %s %s %s %s %s)" % (layer, num(min(xs)), num(min(ys)), num(max(xs)), num(max(ys)))
    if kind == "circle":
        if len(values) >= 3:
            x, y = turn(values[1], values[2])
            return "(circle %s %s %s %s)" % (layer, num(values[0]), num(x), num(y))
        return shape
    width, pts = values[0], values[1:]
    out = []
    for k in range(0, len(pts) - 1, 2):
        out.extend(turn(pts[k], pts[k + 1]))
    return "(%s %s %s %s)" % (kind, layer, num(width), " ".join(num(v) for v in out))


def mend_dsn(text):
    """KiCad's Specctra file made readable for pcb-rnd's reader, which takes a
    pin's "(rotate a)" for its name (the pad is left out of the net) and
    turns footprints on the back the other way: each turned pin gets a
    padstack turned already, and back-side placements the opposite angle.
    Returns the text and what was changed."""
    stacks = {}
    for m in re.finditer(r"\(padstack ", text):
        end = balanced(text, m.start())
        name = re.match(r'\(padstack\s+("[^"]*"|\S+)', text[m.start():end]).group(1)
        stacks[name] = (m.start(), end)
    made = {}

    def pin(m):
        name, angle = m.group(1), float(m.group(2))
        if name not in stacks:
            return m.group(0)
        bare = name.strip('"')
        new = '"%s_turned_%s"' % (bare, ("%g" % angle).replace(".", "_"))
        if new not in made:
            body = text[stacks[name][0]:stacks[name][1]]
            body = body.replace(name, new, 1)
            body = re.sub(r"\(shape\s+(\((?:[^()]|\([^()]*\))*\))", lambda s: "(shape " + turned(s.group(1), angle), body)
            made[new] = body
        return "(pin %s" % new

    text = re.sub(r'\(pin\s+("[^"]*"|\S+)\s+\(rotate\s+(-?[\d.]+)\)', pin, text)
    if made:
        library_end = stacks[max(stacks, key=lambda n: stacks[n][1])][1]
        text = text[:library_end] + "\n    " + "\n    ".join(made.values()) + text[library_end:]
    back = [0]

    def place(m):
        back[0] += 1
        return m.group(1) + ("%g" % ((-float(m.group(2))) % 360))

    text = re.sub(r"(\(place\s+(?:\"[^\"]*\"|\S+)\s+\S+\s+\S+\s+back\s+)(-?[\d.]+)", place, text)
    # A quote inside a quoted name (KiCad's "unconnected-(IC66-QH'-Pad9)")
    # stops the reader there: it becomes "_" (nets are matched by their pins).
    text, quotes = re.subn(r'"[^"\n]*\'[^"\n]*"', lambda m: m.group(0).replace("'", "_"), text)
    # A circle without its centre (a keep-out's) is refused whole: give it (0, 0).
    text, centred = re.subn(r"\(circle\s+(\S+)\s+(-?[\d.]+)\)", r"(circle \1 \2 0 0)", text)
    return text, {"turned_padstacks": len(made), "back_placements": back[0], "circles_centred": centred,
                  "names_with_quotes": quotes}


def style_board(lht, styled, classes, default, dsn_text, least):
    """pcb-rnd's board from the DSN with one route style per net class (its
    via a padstack prototype of the board) and each net the style of its
    class; no size below the board's least ones (`least`, from its design
    rules, which KiCad's DSN leaves out). Returns the styles' via drills by
    via size."""
    with open(lht, encoding="utf-8", errors="surrogateescape") as f:
        text = f.read()
    if not classes:
        classes = [{"name": "default", "nets": [], "width_mm": default[0] or 0.25,
                    "clearance_mm": default[1] or 0.2, "via": None}]
    protos, styles, net_style, drills = [], [], {}, {}
    for k, c in enumerate(classes):
        size, drill = via_size(c["via"])
        drill = max(drill, least["via_drill"])
        size = max(size, least["via_size"], drill + 2 * least["annular_ring"])
        width = max(c["width_mm"], least["track_width"])
        clearance = max(c["clearance_mm"], least["clearance"])
        drills["%.4f" % size] = drill
        shapes = "".join(
            "       ha:ps_shape_v4 {\n        ha:ps_circ { x=0.0; y=0.0; dia=%.4fmm; }\n"
            "        ha:layer_mask { copper = 1; %s = 1; }\n        clearance=0.0\n       }\n" % (size, side)
            for side in ("top", "bottom", "intern"))
        protos.append("   ha:ps_proto_v6.%d {\n     hdia=%.4fmm; hplated=1; htop=0; hbottom=0;\n"
                      "     li:shape {\n%s     }\n   }\n" % (k, drill, shapes))
        name = "class%d" % k
        # A route style's clearance is twice the gap, as with every pcb-rnd object.
        styles.append("   ha:%s {\n    via_proto = %d\n    text_scale = 100\n    thickness = %.4fmm\n"
                      "    clearance = %.4fmm\n   }\n" % (name, k, width, 2 * clearance))
        for net in c["nets"]:
            net_style[net] = name
    board_protos = "  li:padstack_prototypes {\n"
    at = text.find(board_protos, text.find(" ha:data {"))
    if at < 0:
        raise RuntimeError("pcb-rnd's board has no padstack prototypes list")
    text = text[:at + len(board_protos)] + "".join(protos) + text[at + len(board_protos):]
    text = re.sub(r" li:styles \{\s*\}", " li:styles {\n" + "".join(styles) + " }", text, count=1)

    # pcb-rnd renames some nets (brackets become "_"): find each net by its pins.
    style_of_pins = {pins: net_style[net] for net, pins in dsn_nets(dsn_text).items() if net in net_style}

    def with_style(m):
        pins = frozenset(p.strip() for p in m.group(2).split(";") if p.strip())
        if pins in style_of_pins:
            return m.group(0).replace("    li:conn", "    ha:attributes { style = %s; }\n    li:conn" %
                                      style_of_pins[pins], 1)
        return m.group(0)

    start = text.find(" ha:netlists {")
    if start >= 0:
        text = text[:start] + re.sub(r"    ha:(\S+) \{\n    li:conn \{([^}]*)\}", with_style, text[start:])
    with open(styled, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(text)
    return drills


def dsn_nets(text):
    """{net name: frozenset of its pins} of a Specctra DSN's network."""
    nets = {}
    for m in re.finditer(r'\(net ("[^"]*"|\S+)\s+\(pins([^)]*)\)', text):
        nets[m.group(1).strip('"')] = frozenset(p.strip('"') for p in re.findall(r'"[^"]*"|\S+', m.group(2)))
    return nets


# pcb-rnd's router can take all the machine's memory (15 GB on one demo board
# before the kernel stopped it): its address space is bounded.
PEER_MEMORY_MB = 4096


def pcb_rnd(board_file, actions, limit, cpu, log, home):
    env = dict(os.environ, HOME=home)
    with open(log, "w") as out:
        # The actions come on standard input, as pcb-rnd's batch mode reads them.
        path = log + ".actions"
        with open(path, "w") as f:
            f.write("".join(a + "\n" for a in actions))
        with open(path) as stdin:
            return run_limited([PEER, "--gui", "batch", board_file], limit, cpu, env=env, stdin=stdin, stdout=out,
                               memory_mb=PEER_MEMORY_MB, cwd=os.path.dirname(log))


EXPORT = r'''
import json, sys, pcbnew
board = pcbnew.LoadBoard(sys.argv[1])
print(pcbnew.ExportSpecctraDSN(board, sys.argv[2]))
rules = board.GetDesignSettings()
print(json.dumps({"track_width": pcbnew.ToMM(rules.m_TrackMinWidth), "clearance": pcbnew.ToMM(rules.m_MinClearance),
                  "via_size": pcbnew.ToMM(rules.m_ViasMinSize), "via_drill": pcbnew.ToMM(rules.m_MinThroughDrill),
                  "annular_ring": pcbnew.ToMM(rules.m_ViasMinAnnularWidth)}))
'''

IMPORT = r'''
import collections, json, math, re, sys, pcbnew
baseline, routed, out, report, drills, native = sys.argv[1:7]
drill_of_size = {round(float(k), 4): float(v) for k, v in json.loads(drills).items()}
base = pcbnew.LoadBoard(baseline)
peer = pcbnew.LoadBoard(routed)

# Where pcb-rnd's KiCad file puts the footprints against the board: a
# translation, with y turned or not, from the footprints both hold.
ref = {fp.GetReference(): fp.GetPosition() for fp in base.GetFootprints()}
pairs = [(ref[fp.GetReference()], fp.GetPosition()) for fp in peer.GetFootprints() if fp.GetReference() in ref]
best = None
for flip in (1, -1):
    dx = sorted(a.x - b.x for a, b in pairs)[len(pairs) // 2] if pairs else 0
    dy = sorted(a.y - flip * b.y for a, b in pairs)[len(pairs) // 2] if pairs else 0
    err = sum(abs(a.x - b.x - dx) + abs(a.y - flip * b.y - dy) for a, b in pairs)
    if best is None or err < best[0]:
        best = (err, flip, dx, dy)
err, flip, dx, dy = best
to_base = dict(zip(peer.GetEnabledLayers().CuStack(), base.GetEnabledLayers().CuStack()))

def at(p):
    return pcbnew.VECTOR2I(int(p.x + dx), int(flip * p.y + dy))

# The new copper: (kind, layer or None for a through via, a, b, half width, item).
new = []
skipped = []
for item in peer.GetTracks():
    if item.GetClass() == "PCB_VIA":
        via = pcbnew.PCB_VIA(base)
        via.SetPosition(at(item.GetPosition()))
        size = item.GetWidth(pcbnew.F_Cu)
        via.SetWidth(size)
        # pcb-rnd's KiCad file leaves the drill out: the style's via has it.
        drill = drill_of_size.get(round(pcbnew.ToMM(size), 4))
        via.SetDrill(pcbnew.FromMM(drill) if drill else item.GetDrillValue())
        via.SetLayerPair(pcbnew.F_Cu, pcbnew.B_Cu)
        base.Add(via)
        p = via.GetPosition()
        new.append(("via", None, p, p, size / 2, via))
    elif item.GetClass() == "PCB_TRACK":
        if item.GetLayer() not in to_base:
            skipped.append(item.GetLayerName())
            continue
        track = pcbnew.PCB_TRACK(base)
        track.SetStart(at(item.GetStart()))
        track.SetEnd(at(item.GetEnd()))
        track.SetWidth(item.GetWidth())
        track.SetLayer(to_base[item.GetLayer()])
        base.Add(track)
        new.append(("track", track.GetLayer(), track.GetStart(), track.GetEnd(), track.GetWidth() / 2, track))

# Each new item takes the net of the nearest pad along the copper it joins
# (a breadth-first walk from the pads), so that a track joining two nets is
# one net's track touching the other's copper, as a router that knows the
# nets leaves it; copper that reaches no pad keeps no net.
CELL = pcbnew.FromMM(2.0)

def cells(x0, y0, x1, y1):
    for cx in range(int(min(x0, x1) // CELL), int(max(x0, x1) // CELL) + 1):
        for cy in range(int(min(y0, y1) // CELL), int(max(y0, y1) // CELL) + 1):
            yield cx, cy

grid = collections.defaultdict(list)
for k, (kind, layer, a, b, half, _) in enumerate(new):
    for c in cells(a.x - half, a.y - half, b.x + half, b.y + half):
        grid[c].append(k)
pad_grid = collections.defaultdict(list)
pads = [pad for fp in base.GetFootprints() for pad in fp.Pads() if pad.GetNetCode() > 0]
for k, pad in enumerate(pads):
    box = pad.GetBoundingBox()
    for c in cells(box.GetLeft(), box.GetTop(), box.GetRight(), box.GetBottom()):
        pad_grid[c].append(k)

def dist(p, a, b):
    vx, vy = b.x - a.x, b.y - a.y
    wx, wy = p.x - a.x, p.y - a.y
    length = vx * vx + vy * vy
    s = 0.0 if length == 0 else max(0.0, min(1.0, (wx * vx + wy * vy) / length))
    return math.hypot(wx - s * vx, wy - s * vy)

def shares(layer, other_layer):
    return layer is None or other_layer is None or layer == other_layer

def touches(i, j):
    ki, li, ai, bi, hi, _ = new[i]
    kj, lj, aj, bj, hj, _ = new[j]
    if not shares(li, lj):
        return False
    return (min(dist(ai, aj, bj), dist(bi, aj, bj)) <= hj + 1 or
            min(dist(aj, ai, bi), dist(bj, ai, bi)) <= hi + 1)

def pad_nets(i):
    kind, layer, a, b, half, _ = new[i]
    found = []
    for p in (a, b):
        for k in pad_grid.get((int(p.x // CELL), int(p.y // CELL)), []):
            pad = pads[k]
            if (layer is None or pad.IsOnLayer(layer)) and pad.HitTest(p, 0):
                found.append(pad.GetNetCode())
    return found

net = [0] * len(new)
queue = collections.deque()
for i in range(len(new)):
    found = pad_nets(i)
    if found:
        net[i] = collections.Counter(found).most_common(1)[0][0]
        queue.append(i)
while queue:
    i = queue.popleft()
    kind, layer, a, b, half, _ = new[i]
    seen = set()
    for c in cells(a.x - half, a.y - half, b.x + half, b.y + half):
        for j in grid.get(c, []):
            if j in seen or net[j]:
                continue
            seen.add(j)
            if touches(i, j):
                net[j] = net[i]
                queue.append(j)
for i, code in enumerate(net):
    if code:
        new[i][5].SetNetCode(code)
# pcb-rnd's own board: its pads where the board has them (what pcb-rnd
# routed to), matched by footprint and pad number (KiCad's "MP@1" is pad MP).
def mm(v):
    v = v.strip()
    for unit, scale in (("mm", 1.0), ("mil", 0.0254), ("in", 25.4), ("nm", 1e-6), ("um", 1e-3)):
        if v.endswith(unit):
            return float(v[:-len(unit)]) * scale
    return float(v) * 1e-6

peer_pads = collections.defaultdict(list)
text = open(native, encoding="utf-8", errors="replace").read()
for part in re.split(r"\n     ha:subc\.\d+ \{", text)[1:]:
    name = re.search(r"refdes=([^\n;]+)", part)
    if not name:
        continue
    for m in re.finditer(r"ha:padstack_ref\.\d+ \{\s*proto=\d+; x=([^;]+); y=([^;]+);.*?term=([^\n;]+)", part, re.S):
        peer_pads[(name.group(1).strip().strip("{}"), m.group(3).strip().strip("{}").split("@")[0])].append(
            at(pcbnew.VECTOR2I(pcbnew.FromMM(mm(m.group(1))), pcbnew.FromMM(mm(m.group(2))))))
compared = misplaced = missing = 0
for fp in base.GetFootprints():
    for pad in fp.Pads():
        places = peer_pads.get((fp.GetReference(), pad.GetNumber()))
        if not places:
            missing += 1
            continue
        compared += 1
        p = pad.GetPosition()
        if min(abs(q.x - p.x) + abs(q.y - p.y) for q in places) > pcbnew.FromMM(0.01):
            misplaced += 1
# The plain writer: pcbnew.SaveBoard would let the connectivity hand the
# copper other nets.
pcbnew.PCB_IO_KICAD_SEXPR().SaveBoard(out, base)
json.dump({"tracks": sum(1 for n in new if n[0] == "track"), "vias": sum(1 for n in new if n[0] == "via"),
           "without_net": net.count(0), "footprints_matched": len(pairs), "placement_error_nm": err,
           "flip_y": flip == -1, "pads_compared": compared, "pads_misplaced": misplaced,
           "pads_missing": missing, "layers_left_out": sorted(set(skipped))}, open(report, "w"))
'''


def route_peer(stem, folder, limit, cpu, work):
    result = {"tool": PEER}
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, HOME=home)
    base = os.path.join(work, stem + ".kicad_pcb")
    source = os.path.join(DEMOS, folder, stem + ".kicad_pcb")
    shutil.copyfile(source, base)
    if os.path.exists(source[:-len(".kicad_pcb")] + ".kicad_pro"):
        shutil.copyfile(source[:-len(".kicad_pcb")] + ".kicad_pro", base[:-len(".kicad_pcb")] + ".kicad_pro")
    python([ORACLE, "--strip", base], env=env)
    baseline = json.loads(python([ORACLE, "--grade", base, KICAD_CLI], env=env))
    result["baseline"] = {k: baseline[k] for k in ("unconnected_connections", "errors_by_type")}
    dsn = os.path.join(work, "board.dsn")
    out = python(["-c", EXPORT, base, dsn], env=env).strip().splitlines()
    if not out or out[0] != "True" or not os.path.exists(dsn):
        result["error"] = "pcbnew's Specctra export failed"
        return result
    with open(dsn, encoding="utf-8", errors="surrogateescape") as f:
        mended, result["dsn_mended"] = mend_dsn(f.read())
    dsn = os.path.join(work, "board-mended.dsn")
    with open(dsn, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(mended)
    loaded = os.path.join(work, "loaded.lht")
    status, _, _, _ = pcb_rnd(dsn, ["SaveTo(LayoutAs, %s, lihata)" % loaded], limit, cpu,
                              os.path.join(work, "load.log"), home)
    with open(os.path.join(work, "load.log"), errors="replace") as f:
        refused = [l[3:].strip() for l in f if l.startswith("E: ") and "boundary shall be a rect" not in l
                   and "terminal name" not in l]
    if status != 0 or not os.path.exists(loaded) or "ha:subc." not in open(loaded, errors="replace").read():
        result["error"] = "pcb-rnd could not read the Specctra file" + (": " + refused[0] if refused else "")
        return result
    default, classes = dsn_classes(dsn)
    styled = os.path.join(work, "styled.lht")
    least = json.loads(out[1])
    with open(dsn, encoding="utf-8", errors="replace") as f:
        drills = style_board(loaded, styled, classes, default, f.read(), least)
    result["styles"] = {"classes": len(classes) or 1, "least": least}
    # The same board with its rats and no route: what loading costs.
    status, _, load_cpu, load_rss = pcb_rnd(styled, ["AddRats(AllRats)"], limit, cpu,
                                            os.path.join(work, "rats.log"), home)
    routed = os.path.join(work, "routed.kicad_pcb")
    status, wall, cpu_s, rss = pcb_rnd(
        styled, ["AddRats(AllRats)", "AutoRoute(AllRats)", "SaveTo(LayoutAs, %s, kicad)" % routed,
                 "SaveTo(LayoutAs, %s, lihata)" % os.path.join(work, "routed.lht")],
        limit, cpu, os.path.join(work, "route.log"), home)
    result.update(wall_s=round(wall, 2), cpu_s=round(max(cpu_s - load_cpu, 0.0), 3),
                  process_cpu_s=round(cpu_s, 3), load_cpu_s=round(load_cpu, 3),
                  peak_mb=round(max(rss - load_rss, 0.0), 1), process_peak_mb=round(rss, 1),
                  load_peak_mb=round(load_rss, 1),
                  memory="peak resident memory of the route process less that of loading the board")
    with open(os.path.join(work, "route.log"), errors="replace") as f:
        log = f.read()
    result["peer_says"] = [l for l in log.splitlines() if "successfully routed" in l or "vias added" in l]
    if status is None:
        result.update(limit_hit=True, error="stopped at the %d s limit" % limit)
        return result
    if status != 0 or not os.path.exists(routed):
        result["error"] = "pcb-rnd's route ended with status %s and no routed board%s" % (
            status, " (its memory is bounded to %d MB)" % PEER_MEMORY_MB if status != 0 else "")
        return result
    graded = base[:-len(".kicad_pcb")] + "-routed.kicad_pcb"
    shutil.copyfile(base[:-len(".kicad_pcb")] + ".kicad_pro", graded[:-len(".kicad_pcb")] + ".kicad_pro") \
        if os.path.exists(base[:-len(".kicad_pcb")] + ".kicad_pro") else None
    info = os.path.join(work, "import.json")
    python(["-c", IMPORT, base, routed, graded, info, json.dumps(drills), os.path.join(work, "routed.lht")], env=env)
    with open(info) as f:
        result["import"] = json.load(f)
    grade = json.loads(python([ORACLE, "--grade", graded, KICAD_CLI], env=env))
    with open(graded + ".drc.json", encoding="utf-8") as f:
        result["findings_with_copper_text"] = sum(
            1 for v in json.load(f).get("violations", [])
            if any(i.get("description", "").startswith(("PCB text", "PCB graphic")) for i in v.get("items", [])))
    n, m, pct = completion(grade, baseline)
    added = new_findings(grade, baseline)
    result.update(N=n, M=m, completion_pct=round(pct, 2), new_by_type=added, new_findings=sum(added.values()),
                  vias=result["import"]["vias"])
    return result


# --- the table -----------------------------------------------------------------

def cell_errors(r):
    if "new_by_type" not in r:
        return "–"
    items = sorted(r["new_by_type"].items(), key=lambda kv: (-kv[1], kv[0]))
    return ", ".join("%s %d" % (k, v) for k, v in items) if items else "none"


def fmt(v, digits):
    return "–" if v is None else ("%.*f" % (digits, v))


def table(out, labels, names):
    rows = ["Completion: open connections closed, counted by pcbnew's connectivity. New errors: every "
            "error-level kicad-cli DRC finding new against the unrouted board, by type. CPU s and peak MB: "
            "tesvo's route call (processor time, peak heap); pcb-rnd's route process less one that only "
            "loads the board (processor time, peak resident memory). \"–\": no result (see the note).", "",
            "| board | router | completion % | new errors by type | CPU s | peak MB | note |",
            "|---|---|---|---|---|---|---|"]
    for folder, stem in names:
        for label in labels:
            path = os.path.join(out, label, stem + ".json")
            if not os.path.exists(path):
                continue
            with open(path) as f:
                r = json.load(f)
            note = r.get("error", "")
            if r.get("findings_with_copper_text"):
                note += " %d with a text or drawing on copper, which the DSN leaves out" % r["findings_with_copper_text"]
            if r.get("import", {}).get("layers_left_out"):
                note += " layers left out: " + ", ".join(r["import"]["layers_left_out"])
            rows.append("| %s | %s | %s | %s | %s | %s | %s |" % (
                stem, label, fmt(r.get("completion_pct"), 1), cell_errors(r), fmt(r.get("cpu_s"), 2),
                fmt(r.get("peak_mb"), 1), note.strip()))
    return "\n".join(rows) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", default=os.path.join(SOURCE, "build", "bench", "autoroute", "autoroute_route_bench"))
    parser.add_argument("--label", default="tesvo")
    parser.add_argument("--boards", default="")
    parser.add_argument("--limit", type=float, default=600)
    parser.add_argument("--cpu", type=int, default=2)
    parser.add_argument("--out", default=os.path.join(tempfile.gettempdir(), "tesvo-peer-routes"))
    parser.add_argument("--no-tesvo", action="store_true")
    parser.add_argument("--no-peer", action="store_true")
    parser.add_argument("--table", default="")
    parser.add_argument("--labels", default="")
    parser.add_argument("--keep-work", action="store_true", help="keep each route's working folder")
    args = parser.parse_args()
    names = boards()
    chosen = [int(x) for x in args.boards.split(",") if x.strip()] or list(range(len(names)))
    if not args.no_peer and shutil.which(PEER) is None:
        sys.exit("pcb-rnd is not installed (Debian: apt-get install pcb-rnd)")
    for index in chosen:
        folder, stem = names[index]
        jobs = ([] if args.no_tesvo else [(args.label, lambda w: route_tesvo(args.bench, index, folder, args.limit,
                                                                              args.cpu, w))]) + \
               ([] if args.no_peer else [(PEER, lambda w: route_peer(stem, folder, args.limit, args.cpu, w))])
        for label, job in jobs:
            work = os.path.join(args.out, label, stem + ".work")
            shutil.rmtree(work, ignore_errors=True)
            os.makedirs(work)
            try:
                result = job(work)
            except Exception as e:  # a board the chain cannot take is a row with its reason
                result = {"error": str(e)}
            result.update(board=stem, index=index, limit_s=args.limit)
            with open(os.path.join(args.out, label, stem + ".json"), "w") as f:
                json.dump(result, f, indent=1)
            if not args.keep_work:
                shutil.rmtree(work, ignore_errors=True)
            print("%-28s %-10s %s" % (stem, label, table_line(result)), flush=True)
    labels = [l for l in args.labels.split(",") if l] or sorted(
        d for d in os.listdir(args.out) if os.path.isdir(os.path.join(args.out, d)))
    text = table(args.out, labels, names)
    if args.table:
        with open(args.table, "w") as f:
            f.write(text)
    print(text)


def table_line(r):
    return "completion %s, new errors: %s, CPU %s s, peak %s MB%s" % (
        fmt(r.get("completion_pct"), 1), cell_errors(r), fmt(r.get("cpu_s"), 2), fmt(r.get("peak_mb"), 1),
        (" (" + r["error"] + ")") if r.get("error") else "")


if __name__ == "__main__":
    main()
