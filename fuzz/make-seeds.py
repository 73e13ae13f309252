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

# fuzz_connection steps: HELLO (name "Pixel", capabilities 6), LISTEN (8 bytes, options 0), 48 ms of audio.
hello_step = b"\x01\x05Pixel\x06"
listen_step = b"\x0a\x08" + struct.pack(">II", 0, 0)
audio_step = b"\x09\x30\x20"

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
    # The first byte 1 asks for a real handshake first; the rest is a script of steps after it.
    "tls_session_scripts": {
        "after_handshake_data": b"\x01" + b"\x00\x04ping\x00" + b"\x00\x08chunked!\x03",
        "after_handshake_key_update": b"\x01" + b"\x0b" + b"12345678" + b"\x00\x02ok\x00",
        "after_handshake_close": b"\x01" + b"\x00\x02hi\x00" + b"\x04",
        "after_handshake_server_write": b"\x01" + b"\x06\x02" + bytes(range(129)),
        "after_handshake_damaged": b"\x01" + b"\x01\x05hello\x09\x40",
        "after_handshake_cut": b"\x01" + b"\x02\x10" + bytes(range(17)) + b"\x07",
        "after_handshake_large": b"\x01" + b"\x07\x03\x61",
        "after_handshake_raw": b"\x01" + b"\x05\x05\x17\x03\x03\x00\x10\x00",
    },
    # Scripts of steps for one phone's connection (fuzz_connection.cpp): each step a byte and its arguments.
    "connection": {
        "auth_listen_stream": hello_step + b"\x02" + listen_step + audio_step * 6 + b"\x0b" + b"\x08\x3f" + b"\x0b",
        "pair_by_qr": b"\x06" + hello_step + b"\x04\x01\x04Ipad" + listen_step + audio_step * 3 + b"\x0b",
        "pair_by_code_approved": b"\x06" + hello_step + b"\x05\x02\x05Pixel" + b"\xc7" + b"\x0b",
        "pair_by_code_declined": b"\x06" + hello_step + b"\x05\x02\x05Pixel" + b"\x47" + b"\x0b",
        "wrong_codes": b"\x06" + hello_step + (b"\x85\x06999999\x03\x00") * 6,
        "forgotten_while_listening": hello_step + b"\x02" + listen_step + b"\xce" + b"\x0b",
        "slow_reader": hello_step + b"\x02" + listen_step + b"\x8c" + audio_step * 4 + b"\x08\x3f" * 3,
        "time_limits": b"\x88\x02" + hello_step + b"\x88\x01" + b"\x88\x03",
        "surround_fold_down": hello_step.replace(b"\x06", b"\x02", 1) + b"\x02" + listen_step
        + b"\x89\x06\x03" + audio_step * 4 + b"\x0b",
        "ping_pong_and_garbage": b"\x0f" + bytes(8) + b"\x8f" + bytes(range(8)) + b"\x0d\x05abcde",
    },
}

for name, files in seeds.items():
    folder = os.path.join(root, "tls_session" if name == "tls_session_scripts" else name)
    os.makedirs(folder, exist_ok=True)
    for file, data in files.items():
        with open(os.path.join(folder, file), "wb") as f:
            f.write(data)
