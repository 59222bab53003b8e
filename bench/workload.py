#!/usr/bin/env python3
"""Helpers of scripts/bench for the fleet workload on PostgreSQL.

  workload.py seed DIR N        writes DIR/seed.sql (one organisation with N
                                displays in zones of four, each zone with a
                                published default program, and N version-1
                                screens with a playlist) and the wrk scripts
                                DIR/{v2-manifest,v2-heartbeat,v1-manifest,
                                v1-heartbeat}.lua that cycle through them,
                                and DIR/pg-{v2,v1}-heartbeat-one.sql: the
                                one-row statement each heartbeat was written
                                with before heartbeats were written together,
                                as pgbench scripts over the same displays
  workload.py capture LOG FROM TO OUT N
                                turns the statements the server logged
                                between byte offsets FROM and TO of LOG
                                (log_statement = all) into a pgbench script
                                OUT, each parameter put in as its literal;
                                the first display's or screen's ID becomes
                                one of the N drawn per transaction, as the
                                wrk clients cycle through them
  workload.py wrk FILE          requests/s, p99 in ms and errors of a wrk report
  workload.py merge OUT FILE... one wrk report OUT of the reports of slices
                                of one measure (taken in turn with another):
                                the mean of their requests/s and of their
                                p99s, their errors added up
  workload.py table DIR         prints the table of figures
"""
import hashlib
import json
import os
import re
import sys

ORG = "org_bench"


def q(s):
    return "'" + s.replace("'", "''") + "'"


def seed(out, n):
    zones = (n + 3) // 4
    sql = ["BEGIN;",
           f"INSERT INTO organizations (id, name, status) VALUES ({q(ORG)}, 'Bench', 'active');",
           f"INSERT INTO tenants (id, name, created_at) VALUES ({q(ORG)}, 'Bench', now());",
           f"INSERT INTO site (id, org_id, name) VALUES ('site_bench', {q(ORG)}, 'Main');"]
    canvas = json.dumps({"columns": 2, "rows": 2, "slots": [
        {"no": i + 1, "col": i % 2, "row": i // 2, "colSpan": 1, "rowSpan": 1} for i in range(4)]})
    media = []
    for m in range(6):
        mid = f"med_bench{m:011d}"
        media.append(mid)
        sql.append(
            "INSERT INTO media (id, org_id, name, type, file_url, checksum, mime, bytes, moderation_status) "
            f"VALUES ({q(mid)}, {q(ORG)}, 'item {m}', 'image', 'https://cdn.example/bench/{m}.png', "
            f"'sha256:{hashlib.sha256(mid.encode()).hexdigest()}', 'image/png', {100000 + m}, 'approved');")
    displays, nodes = [], []
    for z in range(zones):
        zid, pid = f"zone_bench{z:010d}", f"prg_bench{z:011d}"
        sql.append(f"INSERT INTO zone (id, org_id, site_id, name, canvas) VALUES ({q(zid)}, {q(ORG)}, 'site_bench', "
                   f"'Zone {z}', {q(canvas)});")
        sql.append(f"INSERT INTO program (id, org_id, zone_id, title, status, slot_count) VALUES ({q(pid)}, {q(ORG)}, "
                   f"{q(zid)}, 'Program {z}', 'published', 4);")
        for s in range(3):
            sid = f"scn_bench{z:08d}{s:03d}"
            sql.append(f"INSERT INTO scene (id, org_id, program_id, seq, duration_sec) VALUES ({q(sid)}, {q(ORG)}, "
                       f"{q(pid)}, {s + 1}, 10);")
            for slot in range(4):
                sql.append("INSERT INTO placement (id, org_id, scene_id, slot_no, media_id, fit) VALUES "
                           f"('pl_bench{z:08d}{s:03d}{slot}', {q(ORG)}, {q(sid)}, {slot + 1}, "
                           f"{q(media[(s + slot) % len(media)])}, 'fit');")
        sql.append(f"UPDATE zone SET default_program_id = {q(pid)} WHERE id = {q(zid)};")
        # The version-1 side: a zone with an active playlist of three items.
        vz, pl = f"zn1_bench{z:010d}", f"pls_bench{z:010d}"
        items = json.dumps([{"contentId": f"cnt_bench{i:010d}", "durationSec": 10, "fit": "cover"} for i in range(3)])
        sql.append(f"INSERT INTO playlists (id, tenant_id, name, zone_id, items, created_at, updated_at) VALUES "
                   f"({q(pl)}, {q(ORG)}, 'Playlist {z}', {q(vz)}, {q(items)}, now(), now());")
        sql.append(f"INSERT INTO zones (id, tenant_id, name, active_playlist_id, manifest_version) VALUES "
                   f"({q(vz)}, {q(ORG)}, 'Zone {z}', {q(pl)}, 1);")
        for slot in range(4):
            i = z * 4 + slot
            if i >= n:
                break
            did, key = f"disp_bench{i}", f"key{i:045d}"
            sql.append("INSERT INTO display (id, org_id, zone_id, slot_no, device_id, status, key_hash) VALUES "
                       f"({q(did)}, {q(ORG)}, {q(zid)}, {slot + 1}, 'dev{i}', 'bound', "
                       f"{q(hashlib.sha256(key.encode()).hexdigest())});")
            displays.append((did, key))
            nid, nkey = f"node_bench{i}", f"nkey{i:044d}"
            sql.append("INSERT INTO nodes (id, tenant_id, key, name, role, zone_id, created_at, status) VALUES "
                       f"({q(nid)}, {q(ORG)}, {q(nkey)}, 'Screen {i}', 'player', {q(vz)}, now(), 'active');")
            nodes.append((nid, nkey))
    for i in range(3):
        sql.append("INSERT INTO content (id, tenant_id, name, type, mime, url, checksum, bytes, duration_sec, created_at) "
                   f"VALUES ('cnt_bench{i:010d}', {q(ORG)}, 'item {i}', 'image', 'image/png', '/assets/{ORG}/{i}.png', "
                   f"'{hashlib.sha256(str(i).encode()).hexdigest()}', 1000, 0, now());")
    sql.append("COMMIT;")
    with open(os.path.join(out, "seed.sql"), "w") as f:
        f.write("\n".join(sql) + "\n")

    beat2 = json.dumps({"manifestVersion": "v-0000000000000000", "sceneSeq": 1, "cacheStatus": "ok",
                        "freeBytes": 1 << 30, "lastError": ""})
    beat1 = json.dumps({"online": True, "manifestVersion": 1, "currentItemId": "cnt_bench0000000000"})

    def lua(name, ids, method, path, headers, body):
        rows = ",\n".join("{%s, %s}" % (json.dumps(a), json.dumps(b)) for a, b in ids)
        with open(os.path.join(out, name), "w") as f:
            f.write(f"local ids = {{\n{rows}\n}}\n")
            f.write("local i = 0\nrequest = function()\n  i = i % #ids + 1\n  local id, key = ids[i][1], ids[i][2]\n")
            f.write(f"  return wrk.format({json.dumps(method)}, {path}, {headers}, {json.dumps(body) if body else 'nil'})\nend\n")

    lua("v2-manifest.lua", displays, "GET", '"/api/v2/displays/" .. id .. "/manifest"', '{["X-Display-Key"] = key}', None)
    lua("v2-heartbeat.lua", displays, "POST", '"/api/v2/displays/" .. id .. "/heartbeat"',
        '{["X-Display-Key"] = key, ["Content-Type"] = "application/json"}', beat2)
    lua("v1-manifest.lua", nodes, "GET", '"/api/v1/nodes/" .. id .. "/manifest"',
        '{["X-Node-Key"] = key, ["X-Tenant-Id"] = "%s"}' % ORG, None)
    lua("v1-heartbeat.lua", nodes, "POST", '"/api/v1/nodes/" .. id .. "/status"',
        '{["X-Node-Key"] = key, ["X-Tenant-Id"] = "%s", ["Content-Type"] = "application/json"}' % ORG, beat1)
    # One request of each kind for the statement capture (curl arguments).
    d, k = displays[0]
    nd, nk = nodes[0]
    with open(os.path.join(out, "requests.txt"), "w") as f:
        f.write(f"v2-manifest GET /api/v2/displays/{d}/manifest X-Display-Key:{k}\n")
        f.write(f"v2-heartbeat POST /api/v2/displays/{d}/heartbeat X-Display-Key:{k} {beat2}\n")
        f.write(f"v1-manifest GET /api/v1/nodes/{nd}/manifest X-Node-Key:{nk}|X-Tenant-Id:{ORG}\n")
        f.write(f"v1-heartbeat POST /api/v1/nodes/{nd}/status X-Node-Key:{nk}|X-Tenant-Id:{ORG} {beat1}\n")
    one_row(out, n)


# The one-row statement of a version-2 display heartbeat and of a version-1
# status report as the server ran them for each request before concurrent
# heartbeats were written together (the report of the wrk scripts, display
# or screen drawn per transaction): the measure the shared writes are held to.
V2_HEARTBEAT_ONE = (
    "WITH d AS (SELECT id, org_id FROM display WHERE id = ('disp_bench' || :i::text) AND key_hash <> '' "
    "AND key_hash = encode(sha256(convert_to('key' || lpad(:i::text, 45, '0'), 'UTF8')), 'hex') "
    "AND ('' = '' OR EXISTS (SELECT 1 FROM halvo_device b JOIN halvo_device_zone bz ON bz.halvo_device_id = b.id "
    "WHERE b.id = '' AND b.key_hash <> '' AND b.key_hash = '' AND b.status = 'active' "
    "AND b.org_id = display.org_id AND bz.zone_id = display.zone_id))), "
    "w AS (INSERT INTO device_heartbeat (display_id, org_id, manifest_version, scene_seq, cache_status, free_bytes, "
    "last_error, detected_resolution, detected_orientation, capabilities, via_halvo, seen_at) "
    "SELECT d.id, d.org_id, 'v-0000000000000000', 1, 'ok', 1073741824, '', '', '', '', false, now() FROM d "
    "ON CONFLICT (display_id) DO UPDATE SET manifest_version = EXCLUDED.manifest_version, "
    "scene_seq = EXCLUDED.scene_seq, cache_status = EXCLUDED.cache_status, free_bytes = EXCLUDED.free_bytes, "
    "last_error = EXCLUDED.last_error, "
    "detected_resolution = CASE WHEN EXCLUDED.detected_resolution <> '' THEN EXCLUDED.detected_resolution "
    "ELSE device_heartbeat.detected_resolution END, "
    "detected_orientation = CASE WHEN EXCLUDED.detected_orientation <> '' THEN EXCLUDED.detected_orientation "
    "ELSE device_heartbeat.detected_orientation END, "
    "capabilities = CASE WHEN EXCLUDED.capabilities <> '' THEN EXCLUDED.capabilities "
    "ELSE device_heartbeat.capabilities END, via_halvo = EXCLUDED.via_halvo, seen_at = now() "
    "WHERE device_heartbeat.org_id = EXCLUDED.org_id RETURNING display_id), "
    "p AS (SELECT t.id, t.job_id, COALESCE(t.display_id, '') AS display_id, "
    "COALESCE(t.halvo_device_id, '') AS halvo_device_id, t.state, t.error_code, t.updated_at, j.org_id, j.action, "
    "j.reason, j.defer_until_idle, j.expires_at FROM operator_job_target t JOIN operator_job j ON j.id = t.job_id "
    "WHERE t.display_id = (SELECT display_id FROM w) AND t.state IN ('queued', 'sent') AND j.expires_at > now() "
    "ORDER BY t.updated_at, j.created_at, t.id LIMIT 1), "
    "s AS (UPDATE operator_job_target u SET state = 'sent', updated_at = now() FROM p "
    "WHERE u.id = p.id AND p.state = 'queued' AND u.state = 'queued' "
    "RETURNING u.state AS sent_state, u.updated_at AS sent_at) "
    "SELECT (SELECT count(*) FROM w) AS written, p.*, s.* FROM d LEFT JOIN p ON true LEFT JOIN s ON true;")
V1_HEARTBEAT_ONE = (
    "UPDATE nodes SET online = true, last_seen = now(), current_item_id = 'cnt_bench0000000000', ip = '127.0.0.1', "
    "manifest_version = COALESCE(1, manifest_version), os_version = COALESCE(NULL, os_version), "
    "orientation = COALESCE(NULL, orientation), mac = COALESCE(NULL, mac) "
    "WHERE id = ('node_bench' || :i::text) AND ('%s'::text = '' OR tenant_id = '%s') AND enabled AND key <> '' "
    "AND sha256(convert_to(key, 'UTF8')) = sha256(convert_to(('nkey' || lpad(:i::text, 44, '0'))::text, 'UTF8'));"
    % (ORG, ORG))


def one_row(out, n):
    for name, sql in (("v2-heartbeat", V2_HEARTBEAT_ONE), ("v1-heartbeat", V1_HEARTBEAT_ONE)):
        with open(os.path.join(out, f"pg-{name}-one.sql"), "w") as f:
            f.write(f"\\set i random(0, {n - 1})\n{sql}\n")


RECORD = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:\.\d+)? \S+ \[(\d+)\] (\w+):  (.*)$")
PARAM = re.compile(r"\$(\d+) = (NULL|'(?:[^']|'')*')")


def zpad(var, width):
    return f"lpad(:{var}::text, {width}, '0')"


# What the first display and screen (and their zone) are known by in the
# statements, and the same of the one drawn per transaction (i, zone z = i / 4):
# identifiers, the display key's digest and the screen key.
DRAWN = [
    ("'disp_bench0'", "('disp_bench' || :i::text)"),
    ("'node_bench0'", "('node_bench' || :i::text)"),
    (q(hashlib.sha256(("key" + "0" * 45).encode()).hexdigest()),
     f"encode(sha256(convert_to('key' || {zpad('i', 45)}, 'UTF8')), 'hex')"),
    (q("nkey" + "0" * 44), f"('nkey' || {zpad('i', 44)})"),
    (q("zone_bench" + "0" * 10), f"('zone_bench' || {zpad('z', 10)})"),
    (q("prg_bench" + "0" * 11), f"('prg_bench' || {zpad('z', 11)})"),
    (q("zn1_bench" + "0" * 10), f"('zn1_bench' || {zpad('z', 10)})"),
    (q("pls_bench" + "0" * 10), f"('pls_bench' || {zpad('z', 10)})"),
] + [(q(f"scn_bench{0:08d}{s:03d}"), f"('scn_bench' || {zpad('z', 8)} || '{s:03d}')") for s in range(3)]


def capture(log, start, end, out, n):
    with open(log, "rb") as f:
        f.seek(start)
        text = f.read(end - start).decode("utf-8", "replace")
    records = []
    for line in text.splitlines():
        m = RECORD.match(line)
        if m:
            records.append([m.group(2), m.group(3)])
        elif records and line.startswith("\t"):
            records[-1][1] += "\n" + line[1:]
    statements = []
    for kind, body in records:
        if kind == "LOG":
            m = re.match(r"(?:statement|execute [^:]*): (.*)", body, re.S)
            if m:
                statements.append([m.group(1).strip(), {}])
        elif kind == "DETAIL" and body.startswith("parameters: ") and statements:
            statements[-1][1] = {int(n): v for n, v in PARAM.findall(body)}
    lines = [f"\\set i random(0, {n - 1})", "\\set z :i / 4"]
    for sqltext, params in statements:
        for n in sorted(params, reverse=True):
            sqltext = re.sub(r"\$%d(?!\d)" % n, lambda _: params[n], sqltext)
        sqltext = " ".join(sqltext.split()).rstrip(";") + ";"
        # pgbench takes ":name" for one of its variables even inside quotes
        # ('HH24:MI'): such a literal is split where its colon is.
        sqltext = re.sub(r"'(?:[^']|'')*'", lambda m: re.sub(r":(?=[A-Za-z_])", ":' || '", m.group(0)), sqltext)
        # The first display or screen in an array of IDs.
        for first, prefix in (("disp_bench0", "disp_bench"), ("node_bench0", "node_bench")):
            sqltext = re.sub(r"'\{\"?%s\"?\}'" % first, "('{' || '%s' || :i::text || '}')" % prefix, sqltext)
        for literal, expr in DRAWN:
            # Alone, or as the one item of an array (heartbeats written
            # together take their values as arrays).
            sqltext = sqltext.replace("'{\"%s\"}'" % literal[1:-1], "('{' || %s || '}')" % expr)
            sqltext = sqltext.replace(literal, expr)
        lines.append(sqltext)
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")
    return len(lines) - 2


def rate_and_p99(text):
    """Requests/s and the p99 in ms of a wrk report."""
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
    return rps, float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]


def wrk(path):
    text = open(path).read()
    rps, p99 = rate_and_p99(text)
    errs = [l.strip().replace(" ", "_") for l in text.splitlines() if "Non-2xx" in l or "Socket errors" in l]
    return f"{rps:.0f} {p99:.3f} {' '.join(errs)}"


def merge(out, paths):
    rps, p99s, non2xx = [], [], 0
    socket = [0, 0, 0, 0]  # connect, read, write, timeout
    for path in paths:
        text = open(path).read()
        r, p = rate_and_p99(text)
        rps.append(r)
        p99s.append(p)
        m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
        non2xx += int(m.group(1)) if m else 0
        m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
        if m:
            socket = [a + int(b) for a, b in zip(socket, m.groups())]
    with open(out, "w") as f:
        f.write(f"{len(paths)} slices taken in turn with another measure: requests/s and p99 the means of theirs\n")
        f.write(f"  Latency Distribution\n     99%   {sum(p99s) / len(p99s):.3f}ms\n")
        if any(socket):
            f.write("  Socket errors: connect {}, read {}, write {}, timeout {}\n".format(*socket))
        if non2xx:
            f.write(f"  Non-2xx or 3xx responses: {non2xx}\n")
        f.write(f"Requests/sec: {sum(rps) / len(rps):.2f}\n")


# The rows of the fleet table, in order: a label, the figure (wrk requests/s
# of "wrk.<name>", or pgbench transactions/s of "pg.<name>"), what it is
# compared with (another such key), and the least ratio of the two that meets
# the target (None: shown without one). A row of another part adds one line
# here, with its figures written to figures.txt under their keys.
FLEET_ROWS = [
    ("v2 display manifest", "wrk.v2-manifest", "wrk.healthz.v2-manifest", 0.5),
    ("", "wrk.v2-manifest", "pg.v2-manifest-full", 10),
    ("", "wrk.v2-manifest", "pg.v2-manifest", None),
    ("v1 node manifest", "wrk.v1-manifest", "wrk.healthz.v1-manifest", 0.5),
    ("", "wrk.v1-manifest", "pg.v1-manifest-full", 10),
    ("", "wrk.v1-manifest", "pg.v1-manifest", None),
    ("v2 heartbeat", "wrk.v2-heartbeat", "wrk.healthz.v2-heartbeat", None),
    ("", "wrk.v2-heartbeat", "pg.v2-heartbeat", 0.5),
    ("", "wrk.v2-heartbeat", "pg.v2-heartbeat-one", 3),
    ("v1 status report", "wrk.v1-heartbeat", "wrk.healthz.v1-heartbeat", None),
    ("", "wrk.v1-heartbeat", "pg.v1-heartbeat", 0.5),
    ("", "wrk.v1-heartbeat", "pg.v1-heartbeat-one", 3),
]


def table(d):
    fig = {}
    with open(os.path.join(d, "figures.txt")) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2:
                fig[parts[0]] = parts[1:]

    def num(key, i=0):
        try:
            return float(fig[key][i])
        except (KeyError, IndexError, ValueError):
            return float("nan")

    def named(key):
        if key.startswith("wrk.healthz"):
            return "/healthz req/s, in turn"
        if key.startswith("pg."):
            n = fig.get(key, ["", "?"])[1]
            what = ("full computation" if key.endswith("-full") else
                    "one-row statement before" if key.endswith("-one") else "statements now")
            return f"pgbench tps, {what} ({n})"
        return key + " req/s"

    ok = True
    notes = []
    clients = fig.get("clients", ["?"])[0]
    print(f"\nfleet workload on PostgreSQL, {clients} keep-alive clients (wrk) and {clients} pgbench clients, "
          f"{fig.get('displays', ['?'])[0]} displays and screens cycled; load average "
          f"{' '.join(fig.get('loadavg.start', ['?'])[:3])} before, {' '.join(fig.get('loadavg.end', ['?'])[:3])} after")
    print(f"{'figure':<20} {'req/s':>8} {'p99 ms':>7} | {'against':<36} {'value':>8} {'ratio':>7}  target")
    for label, key, against, target in FLEET_ROWS:
        value, p99 = num(key), num(key, 1)
        head = f"{label:<20} {value:8.0f} {p99:7.2f}" if label else " " * 37
        if fig.get(against, [""])[0] == "none":
            print(f"{head} | {named(against):<36} {'-':>8} {'-':>7}  (no statement: answered from memory)")
            continue
        ref = num(against)
        ratio = value / ref if ref else float("nan")
        line = f"{head} | {named(against):<36} {ref:8.0f} {ratio:7.3f}"
        if target is not None:
            good = ratio >= target
            ok = ok and good
            line += f"  {'met' if good else 'MISSED'} (>= {target:g})"
        print(line)
        if label:
            notes += [f"{label}: wrk: {e.replace('_', ' ')}" for e in fig.get(key, [])[2:]]
    for n in notes:
        print(n)
    print("/healthz of the same server, taken in turn with each route: " + ", ".join(
        f"{label} {num(against):.0f} req/s (p99 {num(against, 1):.2f} ms)"
        for label, _, against, _ in FLEET_ROWS if label and against.startswith("wrk.healthz.")))
    # Heartbeats recorded: the answered ones (2xx), whatever else wrk saw.
    duration = num("duration")
    for name, label in (("v2-heartbeat", "v2 heartbeats"), ("v1-heartbeat", "v1 status reports")):
        refused = sum(int(e.rsplit(":_", 1)[1]) for e in fig.get(f"wrk.{name}", [])[2:]
                      if e.startswith("Non-2xx") and e.rsplit(":_", 1)[1].isdigit())
        recorded = num(f'wrk.{name}') - refused / duration
        one = num(f'pg.{name}-one')
        ratio = recorded / one if one else float("nan")
        good = ratio >= 3
        ok = ok and good
        print(f"{label} recorded per second: {recorded:.0f} / pgbench of the one-row statement {one:.0f} = {ratio:.2f}  "
              f"{'met' if good else 'MISSED'} (>= 3)" + (f" ({refused} answers were not 2xx)" if refused else ""))
    return ok


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "seed":
        seed(sys.argv[2], int(sys.argv[3]))
    elif cmd == "capture":
        print(capture(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], int(sys.argv[6])))
    elif cmd == "wrk":
        print(wrk(sys.argv[2]))
    elif cmd == "merge":
        merge(sys.argv[2], sys.argv[3:])
    elif cmd == "table":
        sys.exit(0 if table(sys.argv[2]) else 1)
