#!/usr/bin/env python3
"""Independent reference for PlaylistTests: playlist content identities and the seeded shuffle."""
import hashlib
import struct

def text(s):
    b = s.encode("utf-8")
    return struct.pack(">Q", len(b)) + b

def content_id(pid, rate, order, seed, edge, tracks):
    data = text("sorvanti.pcm-playlist.v1") + text(pid) + struct.pack(">Q", rate) + text(order)
    data += struct.pack(">Q", seed) + struct.pack(">Q", edge) + struct.pack(">Q", len(tracks))
    for tid, rev in tracks:
        data += text(tid) + text(rev)
    return hashlib.sha256(data).hexdigest()

M = (1 << 64) - 1

def shuffle_sequence(seed, ids, cycles):
    state, out, last = seed, [], None
    for _ in range(cycles):
        bag = list(range(len(ids)))
        for i in range(len(bag) - 1, 0, -1):
            state = (state + 0x9E3779B97F4A7C15) & M
            z = state
            z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M
            z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M
            j = (z ^ (z >> 31)) % (i + 1)
            bag[i], bag[j] = bag[j], bag[i]
        if last is not None and ids[bag[0]] == last:
            k = next(k for k in range(1, len(bag)) if ids[bag[k]] != last)
            bag[0], bag[k] = bag[k], bag[0]
        out += bag
        last = ids[bag[-1]]
    return out

print(content_id("lobby", 48000, "shuffle", 42, 480, [("t1", "r1"), ("t2", "t2"), ("t3", "r3")]))
print(content_id("bar-\u00e9vening \u03a9", 44100, "inOrder", 0, 0, [("\u00f1and\u00fa", "sha:ab"), ("p", "p")]))
print(shuffle_sequence(7, ["t0", "t1", "t2", "t3", "t4"], 3))
print(shuffle_sequence(1, ["x", "y"], 6))
