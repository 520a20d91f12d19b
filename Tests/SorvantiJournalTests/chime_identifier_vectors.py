#!/usr/bin/env python3
# Computes the chime occurrence and ledger record identifiers pasted into ChimeOccurrenceTests.cpp
# and ChimeExecutionLedgerTests.cpp, independently of our C++ code.
# Re-run: python3 Tests/SorvantiJournalTests/chime_identifier_vectors.py
import hashlib


def stable_id(key: bytes) -> str:
    b = bytearray(hashlib.sha256(key).digest()[:16])
    b[6] = (b[6] & 0x0F) | 0x80
    b[8] = (b[8] & 0x3F) | 0x80
    h = b.hex().upper()
    return f"{h[0:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:32]}"


def occurrence_id(hotel: str, rule: str, date: str) -> str:
    return stable_id(b"\0".join([b"occurrence-v1", hotel.encode(), rule.upper().encode(), date.encode()]))


def record_id(occurrence: str, revision: int) -> str:
    return stable_id(b"\0".join([b"chime-ledger-v1", occurrence.encode(), str(revision).encode()]))


for hotel, rule, date in [
    ("abc", "00000000-0000-0000-0000-000000000001", "2025-01-02"),
    ("h\u00f4tel-\u6771\u4eac", "8d2f4c1a-77b3-4e09-a5c2-1f0e9d8c7b6a", "2099-12-31"),
]:
    occurrence = occurrence_id(hotel, rule, date)
    print(repr(hotel), rule.upper(), date, occurrence)
    for revision in (1, 2, 32):
        print("  revision", revision, record_id(occurrence, revision))
