#!/usr/bin/env python3
# Computes the derived-UUID vectors pasted into UuidTests.cpp, independently of our C++ code.
# Re-run: python3 Tests/SorvantiSupportTests/derived_uuid_vector.py
import hashlib

for domain in [b"", b"sorvanti-journal:1F0C6A3E-8E2B-4C1D-9A77-3B5E2D4C6F10:42", "caf\u00e9\n".encode()]:
    b = bytearray(hashlib.sha256(domain).digest()[:16])
    b[6] = (b[6] & 0x0F) | 0x80
    b[8] = (b[8] & 0x3F) | 0x80
    h = b.hex().upper()
    print(repr(domain), f"{h[0:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:32]}")
