#!/usr/bin/env python3
# Computes the batch JSON and the event IDs pasted into ProducedBoundaryBatchTests.cpp,
# independently of our C++ code. Re-run: python3 Tests/SorvantiJournalTests/playback_evidence_id_vector.py
import hashlib
import json

hotel, device = "hotel-1", "device-1"
run = "11111111-2222-4333-8444-555555555555"
batch = {
    "epoch": "0000000E-0000-4000-8000-00000000000E",
    "generation": 3,
    "sequence": 0,
    "fromFrame": 4147199900,
    "throughFrame": 4147200380,
    "boundaries": [
        {"kind": "ended", "frame": 4147200000, "lane": "a", "assetID": "asset/one"},
        {"kind": "started", "frame": 4147200000, "lane": "b", "assetID": "asset-2"},
        {"kind": "paused", "frame": 4147200240, "lane": "b", "assetID": "asset-2", "reason": "chime"},
    ],
}
text = json.dumps(batch, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
print(text)
digest = hashlib.sha256(text.encode()).digest()
for index in range(len(batch["boundaries"])):
    prefix = "\0".join(["sorvanti.playback-evidence.v1", hotel, device, run, str(index), ""])
    b = bytearray(hashlib.sha256(prefix.encode() + digest).digest()[:16])
    b[6] = (b[6] & 0x0F) | 0x80
    b[8] = (b[8] & 0x3F) | 0x80
    h = b.hex().upper()
    print(index, f"{h[0:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:32]}")
