#!/usr/bin/env python3
"""A small SQL Server stand-in speaking TDS 7.4 over loopback, for tests.

Usage: fake_tds.py SCRIPT.json LOG.jsonl [PORT]

It listens on 127.0.0.1 on PORT (default: a free port) and prints the port on standard output when ready.
Clients get PRELOGIN (encryption not supported), LOGIN7, SQL batches and RPC calls (by name or
by procedure number) with typed parameters. Answers come from the script, keyed by statement
text with runs of white space folded to one blank:

  {"results": [{"match": "SELECT 1", "delay": 0.5,
                "error": {"number": 208, "message": "Invalid object name 'x'."},
                "sets": [{"columns": [{"name": "id", "type": "int"}], "rows": [[1]]}],
                "rowcount": 3}]}

Column types: int, bigint, bit, float, decimal (with precision and scale), nvarchar (with
optional length, 0 = max), datetime2, datetimeoffset, date, uniqueidentifier, varbinary,
binary. Values are JSON; date-times as ISO text, uniqueidentifier as its 16 bytes in hex,
binaries as hex. With "stall_login": true the server accepts connections but never answers
their PRELOGIN. An entry with "prefix" instead of "match" answers every statement that starts
with it, after all exact matches were tried. For an RPC the key is its first parameter (the statement of sp_executesql)
or, when it has none, the procedure name. Unscripted statements succeed with no rows.

Every received item is appended to LOG as one JSON line: logins (user and database, never the
password), batches, RPC calls with each parameter's name, wire type and value, attentions.
"""
import asyncio
import datetime
import json
import re
import struct
import sys

PKT_BATCH, PKT_RPC, PKT_REPLY, PKT_ATTN, PKT_LOGIN7, PKT_PRELOGIN = 0x01, 0x03, 0x04, 0x06, 0x10, 0x12
PACKET_SIZE = 4096
COLLATION = b"\x09\x04\xd0\x00\x34"  # Latin1_General_CI_AS
DONE_MORE, DONE_ERROR, DONE_COUNT, DONE_ATTN = 0x1, 0x2, 0x10, 0x20


def norm(text):
    return re.sub(r"\s+", " ", text).strip()


def b_varchar(s):
    e = s.encode("utf-16-le")
    return bytes([len(s)]) + e


def us_varchar(s):
    e = s.encode("utf-16-le")
    return struct.pack("<H", len(s)) + e


class Log:
    def __init__(self, path):
        self.f = open(path, "a", encoding="utf-8")

    def write(self, obj):
        self.f.write(json.dumps(obj) + "\n")
        self.f.flush()


# ---------------------------------------------------------------- result encoding

def days_since_0001(d):
    return d.toordinal() - 1


def parse_dt(text):
    """ISO date-time with up to 7 fraction digits and optional zone; returns
    (date, ticks of 100 ns since midnight, offset minutes or None)."""
    m = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d)(?:[T ](\d\d):(\d\d):(\d\d)(?:\.(\d{1,7}))?)?\s*(Z|[+-]\d\d:\d\d)?", text)
    if not m:
        raise ValueError("bad date-time %r" % text)
    y, mo, d, hh, mm, ss, frac, zone = m.groups()
    date = datetime.date(int(y), int(mo), int(d))
    ticks = ((int(hh or 0) * 60 + int(mm or 0)) * 60 + int(ss or 0)) * 10**7 + int((frac or "").ljust(7, "0"))
    off = None
    if zone:
        off = 0 if zone == "Z" else (1 if zone[0] == "+" else -1) * (int(zone[1:3]) * 60 + int(zone[4:6]))
    return date, ticks, off


def dec_len(precision):
    return 5 if precision <= 9 else 9 if precision <= 19 else 13 if precision <= 28 else 17


def type_info(col):
    t = col["type"]
    if t == "int":
        return b"\x26\x04"
    if t == "bigint":
        return b"\x26\x08"
    if t == "bit":
        return b"\x68\x01"
    if t == "float":
        return b"\x6d\x08"
    if t == "decimal":
        p, s = col.get("precision", 18), col.get("scale", 0)
        return bytes([0x6A, dec_len(p), p, s])
    if t == "nvarchar":
        n = col.get("length", 4000)
        return b"\xe7" + struct.pack("<H", 0xFFFF if n == 0 else n * 2) + COLLATION
    if t == "datetime2":
        return b"\x2a\x07"
    if t == "datetimeoffset":
        return b"\x2b\x07"
    if t == "date":
        return b"\x28"
    if t == "uniqueidentifier":
        return b"\x24\x10"
    if t in ("varbinary", "binary"):
        code = 0xA5 if t == "varbinary" else 0xAD
        return bytes([code]) + struct.pack("<H", col.get("length", 8000))
    raise ValueError("unknown column type %r" % t)


def encode_value(col, v):
    t = col["type"]
    plp = t == "nvarchar" and col.get("length", 4000) == 0
    if v is None:
        if t in ("nvarchar", "varbinary", "binary"):
            return b"\xff" * 8 if plp else b"\xff\xff"
        return b"\x00"
    if t == "int":
        return b"\x04" + struct.pack("<i", v)
    if t == "bigint":
        return b"\x08" + struct.pack("<q", v)
    if t == "bit":
        return b"\x01" + bytes([1 if v else 0])
    if t == "float":
        return b"\x08" + struct.pack("<d", v)
    if t == "decimal":
        s = col.get("scale", 0)
        text = str(v)
        neg = text.startswith("-")
        whole, _, frac = text.lstrip("-").partition(".")
        n = int(whole + frac.ljust(s, "0")[:s])
        ln = dec_len(col.get("precision", 18))
        return bytes([ln, 0 if neg else 1]) + n.to_bytes(ln - 1, "little")
    if t == "nvarchar":
        e = v.encode("utf-16-le")
        if plp:
            return struct.pack("<Q", len(e)) + (struct.pack("<I", len(e)) + e if e else b"") + b"\x00\x00\x00\x00"
        return struct.pack("<H", len(e)) + e
    if t in ("datetime2", "datetimeoffset", "date"):
        date, ticks, off = parse_dt(v)
        if t == "date":
            return b"\x03" + days_since_0001(date).to_bytes(3, "little")
        if t == "datetimeoffset":  # stored as UTC plus the offset
            total = days_since_0001(date) * 864000000000 + ticks - (off or 0) * 600000000
            days, utc = divmod(total, 864000000000)
            body = utc.to_bytes(5, "little") + days.to_bytes(3, "little") + struct.pack("<h", off or 0)
            return bytes([len(body)]) + body
        body = ticks.to_bytes(5, "little") + days_since_0001(date).to_bytes(3, "little")
        return bytes([len(body)]) + body
    if t == "uniqueidentifier":
        return b"\x10" + bytes.fromhex(v)
    if t in ("varbinary", "binary"):
        b = bytes.fromhex(v)
        return struct.pack("<H", len(b)) + b
    raise ValueError(t)


def encode_set(rs):
    cols = rs["columns"]
    out = bytearray(b"\x81" + struct.pack("<H", len(cols)))
    for c in cols:
        flags = 0x0001 if c.get("nullable", True) else 0
        out += struct.pack("<IH", 0, flags) + type_info(c) + b_varchar(c["name"])
    for row in rs["rows"]:
        if any(v is None for v in row):
            bitmap = bytearray((len(cols) + 7) // 8)
            for i, v in enumerate(row):
                if v is None:
                    bitmap[i // 8] |= 1 << (i % 8)
            out += b"\xd2" + bitmap
            for c, v in zip(cols, row):
                if v is not None:
                    out += encode_value(c, v)
        else:
            out += b"\xd1"
            for c, v in zip(cols, row):
                out += encode_value(c, v)
    return bytes(out)


def done(token, status, count=0, cmd=0xC1):
    return bytes([token]) + struct.pack("<HHQ", status, cmd, count)


def error_token(number, message, cls=16):
    body = struct.pack("<iBB", number, 1, cls) + us_varchar(message) + b_varchar("fake") + b_varchar("") + struct.pack("<i", 1)
    return b"\xaa" + struct.pack("<H", len(body)) + body


def env_change(kind, new, old):
    body = bytes([kind]) + b_varchar(new) + b_varchar(old)
    return b"\xe3" + struct.pack("<H", len(body)) + body


# ---------------------------------------------------------------- request decoding

class Reader:
    def __init__(self, data, pos=0):
        self.d, self.p = data, pos

    def take(self, n):
        b = self.d[self.p:self.p + n]
        if len(b) != n:
            raise ValueError("truncated request")
        self.p += n
        return b

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def done(self):
        return self.p >= len(self.d)


def skip_all_headers(r):
    total = struct.unpack("<I", r.d[r.p:r.p + 4])[0]
    r.take(total)


def read_plp(r):
    total = struct.unpack("<Q", r.take(8))[0]
    if total == 0xFFFFFFFFFFFFFFFF:
        return None
    out = bytearray()
    while True:
        n = r.u32()
        if n == 0:
            return bytes(out)
        out += r.take(n)


def read_param(r):
    name = r.take(r.u8() * 2).decode("utf-16-le")
    r.u8()  # status flags
    t = r.u8()
    if t in (0x26, 0x6D, 0x68):  # INTN, FLTN, BITN
        r.u8()
        n = r.u8()
        raw = r.take(n)
        if n == 0:
            return name, {0x26: "intn", 0x6D: "floatn", 0x68: "bitn"}[t], None
        if t == 0x26:
            return name, "intn", int.from_bytes(raw, "little", signed=True)
        if t == 0x6D:
            return name, "floatn", struct.unpack("<d" if n == 8 else "<f", raw)[0]
        return name, "bitn", bool(raw[0])
    if t in (0x7F, 0x38, 0x34, 0x30, 0x32, 0x3E):  # fixed-size integers, bit, float
        size = {0x7F: 8, 0x38: 4, 0x34: 2, 0x30: 1, 0x32: 1, 0x3E: 8}[t]
        raw = r.take(size)
        if t == 0x3E:
            return name, "float", struct.unpack("<d", raw)[0]
        return name, "int", int.from_bytes(raw, "little", signed=True)
    if t in (0xE7, 0xA7, 0xEF, 0xAF):  # NVARCHAR, VARCHAR, NCHAR, CHAR
        maxlen = r.u16()
        r.take(5)
        wide = t in (0xE7, 0xEF)
        if maxlen == 0xFFFF:
            raw = read_plp(r)
        else:
            n = r.u16()
            raw = None if n == 0xFFFF else r.take(n)
        kind = "nvarchar" if wide else "varchar"
        return name, kind, None if raw is None else raw.decode("utf-16-le" if wide else "latin-1")
    if t in (0x63, 0x23):  # NTEXT, TEXT
        r.u32()
        r.take(5)
        n = struct.unpack("<i", r.take(4))[0]
        raw = None if n < 0 else r.take(n)
        wide = t == 0x63
        return name, "ntext" if wide else "text", None if raw is None else raw.decode("utf-16-le" if wide else "latin-1")
    raise ValueError("unsupported parameter type 0x%02x" % t)


# ---------------------------------------------------------------- server

class Server:
    def __init__(self, script, log):
        self.results = script.get("results", [])
        self.stall_login = script.get("stall_login", False)
        self.log = log

    def lookup(self, text):
        key = norm(text)
        for res in self.results:
            if "match" in res and norm(res["match"]) == key:
                return res
        for res in self.results:
            if "prefix" in res and key.startswith(norm(res["prefix"])):
                return res
        if key.upper() == "SELECT 1":
            return {"sets": [{"columns": [{"name": "", "type": "int"}], "rows": [[1]]}]}
        return {}

    async def handle(self, reader, writer):
        queue = asyncio.Queue()
        attention = asyncio.Event()

        async def pump():
            try:
                while True:
                    ptype, payload = await read_message(reader)
                    if ptype == PKT_ATTN:
                        self.log.write({"kind": "attention"})
                        attention.set()
                    else:
                        await queue.put((ptype, payload))
            except (asyncio.IncompleteReadError, ConnectionError):
                await queue.put((None, None))

        task = asyncio.create_task(pump())
        try:
            while True:
                ptype, payload = await queue.get()
                if ptype is None:
                    break
                reply = await self.dispatch(ptype, payload, attention)
                if attention.is_set():
                    attention.clear()
                    reply = done(0xFD, DONE_ATTN)
                send(writer, reply)
                await writer.drain()
        finally:
            task.cancel()
            writer.close()

    async def dispatch(self, ptype, payload, attention):
        if ptype == PKT_PRELOGIN:
            if self.stall_login:
                self.log.write({"kind": "stalled login"})
                await asyncio.Event().wait()  # never answers; the client gives up
            return prelogin_reply()
        if ptype == PKT_LOGIN7:
            return self.login(payload)
        if ptype == PKT_BATCH:
            r = Reader(payload)
            skip_all_headers(r)
            text = r.d[r.p:].decode("utf-16-le")
            self.log.write({"kind": "batch", "text": text})
            return await self.answer(self.lookup(text), attention, rpc=False)
        if ptype == PKT_RPC:
            return await self.rpc(payload, attention)
        return error_token(50000, "unsupported packet type %d" % ptype) + done(0xFD, DONE_ERROR)

    def login(self, payload):
        def field(off):
            o, n = struct.unpack("<HH", payload[off:off + 4])
            return payload[o:o + n * 2].decode("utf-16-le")
        user, database = field(40), field(68)
        self.log.write({"kind": "login", "user": user, "database": database})
        db = database or "master"
        ack = struct.pack("<B", 1) + bytes([0x74, 0x00, 0x00, 0x04]) + b_varchar("fake") + bytes([15, 0, 0, 0])
        return (env_change(1, db, "master") + env_change(4, str(PACKET_SIZE), str(PACKET_SIZE))
                + b"\xad" + struct.pack("<H", len(ack)) + ack + done(0xFD, 0))

    async def rpc(self, payload, attention):
        r = Reader(payload)
        skip_all_headers(r)
        n = r.u16()
        entry = {"kind": "rpc"}
        if n == 0xFFFF:
            entry["proc_id"] = r.u16()
        else:
            entry["name"] = r.take(n * 2).decode("utf-16-le")
        r.u16()  # option flags
        params = []
        while not r.done() and r.d[r.p] not in (0x80, 0xFF, 0xFE):
            name, kind, value = read_param(r)
            params.append({"name": name, "type": kind, "value": value})
        entry["params"] = params
        self.log.write(entry)
        key = params[0]["value"] if params and isinstance(params[0]["value"], str) else entry.get("name", "")
        return await self.answer(self.lookup(key), attention, rpc=True)

    async def answer(self, res, attention, rpc):
        delay = res.get("delay", 0)
        if delay:
            try:
                await asyncio.wait_for(attention.wait(), delay)
                return b""  # the caller answers the attention
            except asyncio.TimeoutError:
                pass
        out = bytearray()
        last = 0xFF if rpc else 0xFD
        if "error" in res:
            e = res["error"]
            out += error_token(e.get("number", 50000), e["message"], e.get("class", 16))
            out += done(last, DONE_ERROR)
        else:
            for rs in res.get("sets", []):
                out += encode_set(rs) + done(last, DONE_COUNT | DONE_MORE, len(rs["rows"]))
            if "rowcount" in res:
                out += done(last, DONE_COUNT | DONE_MORE, res["rowcount"])
        if rpc:
            out += b"\x79" + struct.pack("<i", 0) + done(0xFE, 0)
        else:
            out += done(0xFD, 0)
        return bytes(out)


def prelogin_reply():
    opts = [(0, bytes([15, 0, 0x07, 0xD0, 0, 0])), (1, b"\x02"), (2, b"\x00"), (3, b""), (4, b"\x00")]
    head_len = 5 * len(opts) + 1
    head, body = bytearray(), bytearray()
    for token, data in opts:
        head += struct.pack(">BHH", token, head_len + len(body), len(data))
        body += data
    return bytes(head) + b"\xff" + bytes(body)


async def read_message(reader):
    payload = bytearray()
    while True:
        header = await reader.readexactly(8)
        ptype, status, length = header[0], header[1], struct.unpack(">H", header[2:4])[0]
        payload += await reader.readexactly(length - 8)
        if status & 0x01:
            return ptype, bytes(payload)


def send(writer, data):
    room = PACKET_SIZE - 8
    chunks = [data[i:i + room] for i in range(0, len(data), room)] or [b""]
    for i, chunk in enumerate(chunks):
        status = 0x01 if i == len(chunks) - 1 else 0x00
        writer.write(struct.pack(">BBHHBB", PKT_REPLY, status, len(chunk) + 8, 0, (i + 1) % 256, 0) + chunk)


async def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        script = json.load(f)
    server = Server(script, Log(sys.argv[2]))
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    srv = await asyncio.start_server(server.handle, "127.0.0.1", port)
    print(srv.sockets[0].getsockname()[1], flush=True)
    async with srv:
        await srv.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
