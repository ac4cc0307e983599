#!/usr/bin/env python3
"""Tensor operations through the stable interface against the same operations through torch's
Python API, and the container bytes against plain copies, in one run.

    .venv/bin/python bench/tensor_vs_torch.py [--build build]

Runs bench/tensor_ops (cmake --build <dir> --target tensor_ops) on the libtorch of this
interpreter's torch for the native side, then times in this process:
- cat, equal, to (int64) and size on [60, 80] and [1200, 80] uint8 tensors through torch's
  Python API (the per-call cost a Python caller pays), against the native per-call cost;
- the container writer and reader of a [1200, 80] uint8 and a 1M-element float32 tensor, as
  multiples of a plain memory copy of their bytes (both measured natively);
- _dmel_to_tensor_container_bytes on [1200, 80] uint8 and int64 tensors against
  t.numpy().tobytes(), both called from Python.
Timings are the best of 5 rounds of at least 50 ms each.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

# One thread on both sides: libtorch's intra-op threads would measure the machine's load.
os.environ["OMP_NUM_THREADS"] = "1"
import torch  # noqa: E402

torch.set_num_threads(1)
ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))

from ossel_renderers._ossel_renderers import _dmel_to_tensor_container_bytes  # noqa: E402


def ns_per_call(body) -> float:
    best = float("inf")
    for _ in range(5):
        calls = 0
        start = time.perf_counter_ns()
        while True:
            for _ in range(16):
                body()
            calls += 16
            elapsed = time.perf_counter_ns() - start
            if elapsed >= 50_000_000:
                break
        best = min(best, elapsed / calls)
    return best


def torch_side() -> dict[str, float]:
    out = {}
    for frames in (60, 1200):
        shape = f"{frames}x80"
        a = torch.randint(0, 256, (frames, 80), dtype=torch.uint8)
        b = a.clone()  # equal tensors: both sides compare every element
        out[f"cat_{shape}"] = ns_per_call(lambda: torch.cat([a, b], 0))
        out[f"equal_{shape}"] = ns_per_call(lambda: torch.equal(a, b))
        out[f"to_kind_{shape}"] = ns_per_call(lambda: a.to(torch.int64))
        out[f"size_{shape}"] = ns_per_call(lambda: a.size())
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    args = parser.parse_args()
    libtorch = os.path.join(os.path.dirname(torch.__file__), "lib", "libtorch_cpu.so")
    native = json.loads(subprocess.run([os.path.join(args.build, "bench", "tensor_ops"), libtorch],
                                       check=True, capture_output=True, text=True).stdout)
    peer = torch_side()

    print(f"torch {torch.__version__}, one thread of this machine")
    print(f"{'operation':<22}{'native ns':>12}{'torch Python ns':>18}{'ratio':>9}")
    for name, torch_ns in peer.items():
        ns = native[name]
        print(f"{name:<22}{ns:>12.0f}{torch_ns:>18.0f}{torch_ns / ns:>8.1f}x")

    print()
    print(f"{'container':<22}{'memcpy ns':>12}{'write ns':>12}{'x copy':>8}{'read ns':>12}"
          f"{'x copy':>8}")
    for name in ("1200x80_uint8", "1M_float"):
        copy = native[f"memcpy_{name}"]
        write, read = native[f"write_{name}"], native[f"read_{name}"]
        print(f"{name:<22}{copy:>12.0f}{write:>12.0f}{write / copy:>8.2f}{read:>12.0f}"
              f"{read / copy:>8.2f}")

    print()
    print(f"{'module function':<22}{'ours ns':>12}{'numpy().tobytes() ns':>22}{'x':>8}")
    for dtype in (torch.uint8, torch.int64):
        t = torch.randint(0, 200, (1200, 80), dtype=dtype)
        ours = ns_per_call(lambda: _dmel_to_tensor_container_bytes(t))
        peer_ns = ns_per_call(lambda: t.numpy().tobytes())
        name = f"1200x80_{str(dtype).split('.')[-1]}"
        print(f"{name:<22}{ours:>12.0f}{peer_ns:>22.0f}{ours / peer_ns:>8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
