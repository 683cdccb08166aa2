#!/usr/bin/env python3
"""Writes the seed dumps of the hprof_parse fuzz target: two small, valid HPROF files (identifier
sizes 8 and 4) laid out as a JVM writes them, with strings, classes, a stack trace, GC roots,
class dumps, instances and both kinds of array, so that fuzzing starts past the header.

    tests/fuzz/hprof_seeds.py        # rewrites tests/fuzz/corpus/hprof_parse/*.hprof
"""
import os
import struct

# HPROF basic types and their widths (the object width is the identifier size).
OBJECT, BOOLEAN, CHAR, FLOAT, DOUBLE, BYTE, SHORT, INT, LONG = 2, 4, 5, 6, 7, 8, 9, 10, 11
WIDTH = {BOOLEAN: 1, CHAR: 2, FLOAT: 4, DOUBLE: 8, BYTE: 1, SHORT: 2, INT: 4, LONG: 8}


class Dump:
    def __init__(self, id_size, millis):
        self.id_size = id_size
        self.out = bytearray(b"JAVA PROFILE 1.0.2\0")
        self.out += struct.pack(">III", id_size, millis >> 32, millis & 0xFFFFFFFF)

    def ident(self, v):
        return v.to_bytes(self.id_size, "big")

    def value(self, type_code, v):
        if type_code == OBJECT:
            return self.ident(v)
        return v.to_bytes(WIDTH[type_code], "big", signed=True)

    def record(self, tag, body, offset=0):
        self.out += struct.pack(">BII", tag, offset, len(body)) + body

    def string(self, sid, text):
        self.record(0x01, self.ident(sid) + text.encode())

    def load_class(self, serial, cls, name_sid):
        self.record(0x02, struct.pack(">I", serial) + self.ident(cls) + struct.pack(">I", 1)
                    + self.ident(name_sid))

    def stack_trace(self, serial, thread_serial):
        self.record(0x05, struct.pack(">III", serial, thread_serial, 0))

    # Heap dump sub-records, returned as bytes for a segment.
    def root(self, tag, obj, extra=b""):
        return bytes([tag]) + self.ident(obj) + extra

    def class_dump(self, cls, super_cls, instance_size, statics=(), fields=()):
        b = bytearray([0x20]) + self.ident(cls) + struct.pack(">I", 1)
        b += self.ident(super_cls) + self.ident(0) * 5  # loader, signers, domain, two reserved
        b += struct.pack(">I", instance_size)
        b += struct.pack(">H", 1) + struct.pack(">HB", 7, INT) + self.value(INT, 3)  # a constant
        b += struct.pack(">H", len(statics))
        for name_sid, type_code, v in statics:
            b += self.ident(name_sid) + bytes([type_code]) + self.value(type_code, v)
        b += struct.pack(">H", len(fields))
        for name_sid, type_code in fields:
            b += self.ident(name_sid) + bytes([type_code])
        return bytes(b)

    def instance(self, obj, cls, field_bytes):
        return (bytes([0x21]) + self.ident(obj) + struct.pack(">I", 1) + self.ident(cls)
                + struct.pack(">I", len(field_bytes)) + field_bytes)

    def object_array(self, obj, array_cls, elements):
        return (bytes([0x22]) + self.ident(obj) + struct.pack(">II", 1, len(elements))
                + self.ident(array_cls) + b"".join(self.ident(e) for e in elements))

    def primitive_array(self, obj, type_code, data):
        n = len(data) // WIDTH[type_code]
        return bytes([0x23]) + self.ident(obj) + struct.pack(">IIB", 1, n, type_code) + data


def build(id_size, segment_tag):
    d = Dump(id_size, 1740819600250)  # 2025-03-01T09:00:00.250Z
    names = {
        0x10: "java/lang/Object", 0x11: "java/lang/String", 0x12: "[Ljava/lang/String;",
        0x13: "com/example/Alloc$Marker", 0x14: "value", 0x15: "hash", 0x16: "coder",
        0x17: "a", 0x18: "b", 0x19: "count", 0x1A: "java/lang/Thread", 0x1B: "main",
    }
    for sid, text in names.items():
        d.string(sid, text)
    obj, string, string_array, marker, thread = 0x100, 0x101, 0x102, 0x103, 0x104
    d.load_class(1, obj, 0x10)
    d.load_class(2, string, 0x11)
    d.load_class(3, string_array, 0x12)
    d.load_class(4, marker, 0x13)
    d.load_class(5, thread, 0x1A)
    d.stack_trace(1, 1)

    ref = lambda v: d.ident(v)
    sub = [
        d.root(0x05, obj), d.root(0x05, string),
        d.root(0x08, 0x500, struct.pack(">II", 1, 1)),  # thread object
        d.root(0x03, 0x400, struct.pack(">II", 1, 0)),  # java frame
        d.root(0x01, 0x401, ref(0x9000)),  # JNI global
        d.root(0xFF, 0x402),
        d.class_dump(obj, 0, 0),
        d.class_dump(string, obj, id_size + 5, fields=((0x14, OBJECT), (0x15, INT), (0x16, BYTE))),
        d.class_dump(string_array, obj, 0),
        d.class_dump(marker, obj, 12, statics=((0x19, INT, 3), (0x1B, OBJECT, 0x400)),
                     fields=((0x17, LONG), (0x18, INT))),
        d.class_dump(thread, obj, id_size),
        d.primitive_array(0x200, BYTE, b"hello"),
        d.primitive_array(0x201, BYTE, b"world"),
        d.instance(0x400, string, ref(0x200) + struct.pack(">iB", 99162322, 0)),
        d.instance(0x401, string, ref(0x201) + struct.pack(">iB", 0, 0)),
        d.object_array(0x402, string_array, [0x400, 0x401, 0]),
        d.instance(0x403, marker, struct.pack(">qi", 7, 8)),
        d.instance(0x404, marker, struct.pack(">qi", -1, 0)),
        d.instance(0x405, 0x999, b"\0" * 16),  # a class the dump never loaded
        d.instance(0x500, thread, ref(0x402)),
        d.primitive_array(0x600, INT, b"\0\0\0\1" * 300),  # 1200 bytes: among the biggest
        d.primitive_array(0x601, CHAR, "héllo".encode("utf-16-be")),
        d.primitive_array(0x602, LONG, struct.pack(">qq", 1, 2)),
        d.primitive_array(0x603, BOOLEAN, b""),
    ]
    if segment_tag == 0x1C:
        # Two segments, as a JVM splits a large heap, then the end of the dump.
        d.record(0x1C, b"".join(sub[:11]))
        d.record(0x1C, b"".join(sub[11:]))
        d.record(0x2C, b"")
    else:
        d.record(0x0C, b"".join(sub))  # the older form: one HEAP DUMP record
    return bytes(d.out)


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "hprof_parse")
    os.makedirs(folder, exist_ok=True)
    for name, data in (("id8-segments.hprof", build(8, 0x1C)),
                       ("id4-heap-dump.hprof", build(4, 0x0C))):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
