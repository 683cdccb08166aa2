#!/usr/bin/env python3
"""A scripted SQL Server (TDS 7.4) on 127.0.0.1 for tests: tds_fake.sh starts it.

It answers PRELOGIN without encryption and LOGIN7 for one user whose password it checks, then
serves the exchanges of DIR/script.json (read again for every connection) in order, each one request and its scripted reply:

  {"user": "sa", "password": "...",
   "exchanges": [{"expect": {"kind": "batch", "text": "SELECT 1"}, "reply": [...]},
                 {"expect": {"kind": "rpc", "proc": "sp_executesql",
                             "params": ["SELECT ...", "@p1 nvarchar(max)", "x"]}, "reply": [...]}]}

A reply is a list of tokens: {"columns": [{"name": "n", "type": "int"}, ...], "rows": [[...]]},
{"error": "text", "number": 208}, {"done": rows} or {"hang": true} (nothing until the client
sends an attention, which is then acknowledged). Every request received is appended to
DIR/requests.jsonl; a request other than the next expected one is answered with an error and
written to DIR/unexpected.jsonl, which a test checks to be empty.
"""
import datetime
import decimal
import json
import os
import socket
import struct
import sys
import threading
import uuid

DIR = sys.argv[1]
# Decimals of up to 38 digits are encoded exactly.
decimal.DefaultContext.prec = 60
LOCK = threading.Lock()
STATE = {"next": 0}


def ucs2(s):
    return s.encode("utf-16-le")


def b_varchar(s):
    return bytes([len(s)]) + ucs2(s)


def packet(payload, typ=4):
    out = b""
    size = 4096 - 8
    chunks = [payload[i:i + size] for i in range(0, len(payload), size)] or [b""]
    for i, chunk in enumerate(chunks):
        status = 1 if i == len(chunks) - 1 else 0
        out += struct.pack(">BBHHBB", typ, status, len(chunk) + 8, 0, (i + 1) % 256, 0) + chunk
    return out


def read_message(conn):
    data = b""
    while True:
        head = recv_exact(conn, 8)
        if head is None:
            return None, None
        typ, status, length = head[0], head[1], struct.unpack(">H", head[2:4])[0]
        body = recv_exact(conn, length - 8)
        if body is None:
            return None, None
        data += body
        if status & 1:
            return typ, data


def recv_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def done(status=0, rows=0):
    return b"\xfd" + struct.pack("<HHQ", status, 0xC1, rows)


def error_token(text, number=50000, state=1, cls=16):
    body = struct.pack("<iBB", number, state, cls) + struct.pack("<H", len(text)) + ucs2(text)
    body += b_varchar("fake") + b_varchar("") + struct.pack("<i", 1)
    return b"\xaa" + struct.pack("<H", len(body)) + body


# Column type descriptions: TYPE_INFO bytes and a value encoder.
def type_info(t):
    if t == "int":
        return b"\x26\x04"
    if t == "bigint":
        return b"\x26\x08"
    if t == "bit":
        return b"\x68\x01"
    if t.startswith("decimal"):
        p, s = [int(x) for x in t[8:-1].split(",")]
        return b"\x6a\x11" + bytes([p, s])
    if t == "nvarchar":
        return b"\xe7" + struct.pack("<H", 8000) + b"\x09\x04\xd0\x00\x34"
    if t == "datetime2":
        return b"\x2a\x07"
    if t == "datetimeoffset":
        return b"\x2b\x07"
    if t == "uniqueidentifier":
        return b"\x24\x10"
    if t == "varbinary":
        return b"\xa5" + struct.pack("<H", 8000)
    raise ValueError(t)


def days_and_ticks(dt):
    days = (dt.date() - datetime.date(1, 1, 1)).days
    micros = ((dt.hour * 60 + dt.minute) * 60 + dt.second) * 1000000 + dt.microsecond
    return days, micros * 10  # scale 7: 100 ns units


def encode(t, v):
    if v is None:
        if t in ("nvarchar", "varbinary"):
            return b"\xff\xff"
        return b"\x00"
    if t == "int":
        return b"\x04" + struct.pack("<i", v)
    if t == "bigint":
        return b"\x08" + struct.pack("<q", int(v))
    if t == "bit":
        return b"\x01" + bytes([1 if v else 0])
    if t.startswith("decimal"):
        s = int(t[8:-1].split(",")[1])
        d = decimal.Decimal(v).scaleb(s).to_integral_value()
        sign = 1 if d >= 0 else 0
        return b"\x11" + bytes([sign]) + int(abs(d)).to_bytes(16, "little")
    if t == "nvarchar":
        return struct.pack("<H", len(ucs2(v))) + ucs2(v)
    if t == "varbinary":
        b = bytes.fromhex(v)
        return struct.pack("<H", len(b)) + b
    if t == "uniqueidentifier":
        return b"\x10" + uuid.UUID(v).bytes_le
    if t == "datetime2":
        dt = datetime.datetime.fromisoformat(v)
        days, ticks = days_and_ticks(dt)
        return b"\x08" + ticks.to_bytes(5, "little") + days.to_bytes(3, "little")
    if t == "datetimeoffset":
        dt = datetime.datetime.fromisoformat(v)
        off = int(dt.utcoffset().total_seconds() // 60)
        utc = (dt - dt.utcoffset()).replace(tzinfo=None)
        days, ticks = days_and_ticks(utc)
        return b"\x0a" + ticks.to_bytes(5, "little") + days.to_bytes(3, "little") + struct.pack("<h", off)
    raise ValueError(t)


def result_set(tok):
    cols = tok["columns"]
    out = b"\x81" + struct.pack("<H", len(cols))
    for c in cols:
        out += struct.pack("<IH", 0, 0x0001) + type_info(c["type"]) + b_varchar(c["name"])
    for row in tok.get("rows", []):
        out += b"\xd1" + b"".join(encode(c["type"], v) for c, v in zip(cols, row))
    return out + done(0x10, len(tok.get("rows", [])))


# Request decoding: SQL batch text, or an RPC's procedure and parameter values.
def skip_all_headers(data):
    total = struct.unpack("<I", data[:4])[0]
    return data[total:]


def read_type_and_value(data, i):
    t = data[i]
    i += 1
    if t in (0xE7, 0xEF, 0xA7, 0xAF):  # n/var char: maxlen, collation
        maxlen = struct.unpack("<H", data[i:i + 2])[0]
        i += 7
        if maxlen == 0xFFFF:  # PLP
            total = struct.unpack("<Q", data[i:i + 8])[0]
            i += 8
            if total == 0xFFFFFFFFFFFFFFFF:
                return None, i
            raw = b""
            while True:
                n = struct.unpack("<I", data[i:i + 4])[0]
                i += 4
                if n == 0:
                    break
                raw += data[i:i + n]
                i += n
        else:
            n = struct.unpack("<H", data[i:i + 2])[0]
            i += 2
            if n == 0xFFFF:
                return None, i
            raw = data[i:i + n]
            i += n
        return (raw.decode("utf-16-le") if t in (0xE7, 0xEF) else raw.decode("utf-8")), i
    if t in (0x26, 0x68, 0x6D):  # intn, bitn, fltn
        i += 1
        n = data[i]
        i += 1
        raw = data[i:i + n]
        i += n
        if n == 0:
            return None, i
        if t == 0x6D:
            return struct.unpack("<d" if n == 8 else "<f", raw)[0], i
        if t == 0x68:
            return bool(raw[0]), i
        return int.from_bytes(raw, "little", signed=True), i
    if t == 0x32:  # bit (fixed)
        return bool(data[i]), i + 1
    if t == 0x3E:  # float (fixed)
        return struct.unpack("<d", data[i:i + 8])[0], i + 8
    if t in (0x38, 0x7F, 0x30, 0x34):  # int4, int8, int1, int2 (fixed)
        n = {0x38: 4, 0x7F: 8, 0x30: 1, 0x34: 2}[t]
        return int.from_bytes(data[i:i + n], "little", signed=t != 0x30), i + n
    if t == 0xA5:  # varbinary
        i += 2
        n = struct.unpack("<H", data[i:i + 2])[0]
        i += 2
        if n == 0xFFFF:
            return None, i
        return "0x" + data[i:i + n].hex(), i + n
    if t == 0x1F:  # null type
        return None, i
    raise ValueError("parameter type 0x%02x" % t)


def decode_request(typ, data):
    if typ == 1:
        return {"kind": "batch", "text": skip_all_headers(data).decode("utf-16-le")}
    if typ == 3:
        d = skip_all_headers(data)
        n = struct.unpack("<H", d[:2])[0]
        i = 2
        if n == 0xFFFF:
            proc = {10: "sp_executesql"}.get(struct.unpack("<H", d[i:i + 2])[0], "?")
            i += 2
        else:
            proc = d[i:i + 2 * n].decode("utf-16-le")
            i += 2 * n
        i += 2  # option flags
        params = []
        while i < len(d):
            ln = d[i]
            i += 1 + 2 * ln
            i += 1  # status
            v, i = read_type_and_value(d, i)
            params.append(v)
        return {"kind": "rpc", "proc": proc, "params": params}
    return {"kind": "type %d" % typ}


def log(name, obj):
    with LOCK:
        with open(os.path.join(DIR, name), "a") as f:
            f.write(json.dumps(obj) + "\n")


def serve(conn):
    # Each connection reads the script afresh and starts at its first exchange.
    with open(os.path.join(DIR, "script.json")) as f:
        script = json.load(f)
    with LOCK:
        STATE["next"] = 0
    typ, data = read_message(conn)
    if typ != 0x12:
        return
    opts = bytes([0]) + struct.pack(">HH", 11, 6) + bytes([1]) + struct.pack(">HH", 17, 1) + b"\xff"
    conn.sendall(packet(opts + bytes([16, 0, 0x07, 0xD0, 0, 0]) + bytes([2])))
    typ, data = read_message(conn)
    if typ != 0x10:
        return

    def field(off):
        ib, cch = struct.unpack("<HH", data[off:off + 4])
        return data[ib:ib + 2 * cch]

    user = field(40).decode("utf-16-le")
    password = bytes((((b ^ 0xA5) >> 4) | (((b ^ 0xA5) & 0xF) << 4)) for b in field(44)).decode("utf-16-le")
    database = field(68).decode("utf-16-le") or "master"
    log("requests.jsonl", {"kind": "login", "user": user, "database": database})
    if user != script["user"] or password != script["password"]:
        msg = "Login failed for user '%s'." % user
        conn.sendall(packet(error_token(msg, 18456, 1, 14) + done(0x02)))
        return
    env = bytes([1]) + b_varchar(database) + b_varchar("master")
    login_ack = bytes([1]) + struct.pack(">I", 0x74000004) + b_varchar("Microsoft SQL Server") + bytes([16, 0, 0, 0])
    conn.sendall(packet(b"\xe3" + struct.pack("<H", len(env)) + env +
                        b"\xad" + struct.pack("<H", len(login_ack)) + login_ack + done()))
    while True:
        typ, data = read_message(conn)
        if typ is None:
            return
        if typ == 6:  # an attention after a reply the client stopped reading
            log("requests.jsonl", {"kind": "attention"})
            conn.sendall(packet(done(0x20)))
            continue
        req = decode_request(typ, data)
        log("requests.jsonl", req)
        with LOCK:
            n = STATE["next"]
            ex = script["exchanges"][n] if n < len(script["exchanges"]) else None
            if ex is not None and ex["expect"] == req:
                STATE["next"] = n + 1
            else:
                ex = None
        if ex is None:
            log("unexpected.jsonl", req)
            conn.sendall(packet(error_token("unexpected request") + done(0x02)))
            continue
        out = b""
        for tok in ex["reply"]:
            if "columns" in tok:
                out += result_set(tok)
            elif "error" in tok:
                out += error_token(tok["error"], tok.get("number", 50000)) + done(0x02)
            elif "done" in tok:
                out += done(0x10, tok["done"])
            elif "hang" in tok:
                conn.sendall(packet(out)) if out else None
                out = b""
                typ, _ = read_message(conn)
                if typ == 6:
                    log("requests.jsonl", {"kind": "attention"})
                    conn.sendall(packet(done(0x20)))
                break
        if out:
            # A client that stopped reading sends an attention, acknowledged after the rows.
            conn.sendall(packet(out))


def serve_logged(conn):
    # A request the fake cannot read is a failure of the test, never a silent hang.
    try:
        serve(conn)
    except Exception as e:  # noqa: BLE001
        log("unexpected.jsonl", {"kind": "fake error", "error": repr(e)})
    finally:
        conn.close()


def main():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    with open(os.path.join(DIR, "port.tmp"), "w") as f:
        f.write(str(s.getsockname()[1]))
    os.rename(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve_logged, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
