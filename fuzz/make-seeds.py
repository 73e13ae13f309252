#!/usr/bin/env python3
"""Writes the few small seed inputs of the fuzzers into fuzz/seeds/<name>/."""
import os
import struct

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds")


def frame(msg_type, payload, epoch=0, sender=2, version=1, magic=b"BVNL", length=None):
    n = len(payload) if length is None else length
    return magic + bytes([version, sender, msg_type, 0]) + struct.pack(">II", epoch, n) + payload


device = bytes(range(16))
hello = frame(1, struct.pack(">BBHI", 2, 0, 5, 6) + b"Pixel")
pair = frame(16, struct.pack(">BBH", 2, 6, 4) + device + b"123456" + b"Ipad")
auth = frame(20, device + bytes(range(32, 64)))
listen = frame(2, struct.pack(">II", 0, 3))
ping = frame(6, bytes(range(1, 9)))

seeds = {
    "frame_parser": {
        "hello_auth_listen": hello + auth + listen,
        "pair_request_ping": pair + ping,
        "partial_frame": hello + ping[:20],
        "ping_then_bad_magic": ping + frame(6, bytes(8), magic=b"BVNX"),
        "too_large": frame(4, b"", length=65537),
    },
    "messages": {
        "hello": b"\x00" + hello[16:],
        "pair_request": b"\x01" + pair[16:],
        "auth": b"\x02" + auth[16:],
        "cut_utf8": b"\x03\x05" + "a€b€".encode(),
        "encode_hello": b"\x04" + "Studio €".encode(),
        "encode_notice": b"\x0d" + b"Wrong code.",
        "audio_float": b"\x06\x02" + struct.pack("<4f", 1.0, -1.0, 0.5, float("nan")),
        "audio_int24": b"\x07\x02" + struct.pack("<4f", 1.0, -3.0, 0.99999994, float("inf")),
    },
}

for name, files in seeds.items():
    folder = os.path.join(root, name)
    os.makedirs(folder, exist_ok=True)
    for file, data in files.items():
        with open(os.path.join(folder, file), "wb") as f:
            f.write(data)
