#!/usr/bin/env python3
"""Encode every corpus file with this library's BPE engine and with tiktoken, side by side.

Both sides are built from the same rank file, split pattern and special tokens. For each file
the script checks that the ids are identical and prints the single-thread throughput of both and
their ratio; the last line gives the totals over the whole corpus.

    .venv/bin/python bench/tokenize_vs_peers.py --vocab o200k
    .venv/bin/python bench/tokenize_vs_peers.py --vocab qwen3

The C++ side is bench/encode_file (built with the tree: cmake --build <dir> --target
encode_file). Timing is the best of --repeat runs of one encode call over the whole file.
"""

from __future__ import annotations

import argparse
import base64
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import tiktoken

ROOT = Path(__file__).resolve().parent.parent
SHARED = ROOT.parent / "shared"

O200K_PATTERN = (
    r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+"
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    r"|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*"
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    r"|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+"
)
QWEN3_PATTERN = (
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}"
    r"| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"
)

O200K_CHAT_NAMES = {
    200000: "message_user", 200001: "message_model", 200002: "message_system",
    200003: "message_tool", 200004: "content_text", 200005: "content_image",
    200006: "content_model_end_sampling", 200008: "content_thinking", 200010: "end_message",
    200020: "content_audio_input", 200022: "content_tool_error", 200023: "audio",
    200024: "content_xml", 200028: "begin_of_text", 200043: "audio_end",
    200049: "content_invoke_tool_json", 200057: "content_invoke_tool_text",
}
QWEN3_SPECIALS = [
    "<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|object_ref_start|>",
    "<|object_ref_end|>", "<|box_start|>", "<|box_end|>", "<|quad_start|>", "<|quad_end|>",
    "<|vision_start|>", "<|vision_end|>", "<|vision_pad|>", "<|image_pad|>", "<|video_pad|>",
    "<tool_call>", "</tool_call>", "<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>",
    "<|fim_pad|>", "<|repo_name|>", "<|file_sep|>", "<tool_response>", "</tool_response>",
    "<think>", "</think>",
]


def o200k_specials() -> dict[str, int]:
    specials = {"<|unused|>": 199998, "<|endoftext|>": 199999}
    for i in range(200000, 200058):
        specials[f"<|{O200K_CHAT_NAMES.get(i, f'unused_{i}')}|>"] = i
    return specials


VOCABS = {
    "o200k": ("o200k_base.tiktoken", O200K_PATTERN, o200k_specials),
    "qwen3": ("qwen3.tiktoken", QWEN3_PATTERN,
              lambda: {s: 151643 + k for k, s in enumerate(QWEN3_SPECIALS)}),
}


def load_ranks(path: Path) -> dict[bytes, int]:
    ranks = {}
    for line in path.read_bytes().splitlines():
        if line:
            token, rank = line.split()[:2]
            ranks[base64.b64decode(token)] = int(rank)
    return ranks


def find_encoder(explicit: str | None) -> Path:
    if explicit:
        return Path(explicit)
    for build in sorted(ROOT.glob("build*/bench/encode_file")):
        return build
    sys.exit("bench/encode_file not found; build the encode_file target or pass --encoder")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vocab", choices=sorted(VOCABS), default="o200k")
    parser.add_argument("--corpus", default=str(SHARED / "corpus"))
    parser.add_argument("--vocab-dir", default=str(SHARED / "vocab"))
    parser.add_argument("--encoder", help="path of the encode_file command")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    file_name, pattern, specials = VOCABS[args.vocab]
    vocab_path = Path(args.vocab_dir) / file_name
    encoder = find_encoder(args.encoder)
    files = sorted(p for p in Path(args.corpus).iterdir() if p.suffix == ".txt")

    start = time.perf_counter()
    peer = tiktoken.Encoding(name=f"bench_{args.vocab}", pat_str=pattern,
                             mergeable_ranks=load_ranks(vocab_path),
                             special_tokens=specials())
    peer_build = time.perf_counter() - start

    with tempfile.TemporaryDirectory() as tmp:
        ids_path = Path(tmp) / "ids.txt"
        cmd = [str(encoder), "--vocab", str(vocab_path), "--repeat", str(args.repeat),
               "--ids-out", str(ids_path)]
        if args.vocab != "o200k":
            cmd += ["--pattern", pattern]
        else:
            cmd += ["--o200k-chat"]
        run = subprocess.run(cmd + [str(p) for p in files], capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit(f"encode_file failed: {run.stderr}")
        ours_lines = [l for l in run.stdout.splitlines() if not l.startswith("#")]
        build_lines = [l for l in run.stdout.splitlines() if l.startswith("#")]
        ours_ids = ids_path.read_text().splitlines()

    print(f"vocabulary {args.vocab}: {vocab_path.name}; tiktoken {tiktoken.__version__} "
          f"build {peer_build:.2f} s")
    for line in build_lines:
        print(f"ossel {line[2:]}")
    print(f"{'file':<14}{'bytes':>10}{'ids':>9}{'tiktoken MB/s':>15}{'ossel MB/s':>12}"
          f"{'ratio':>8}  ids")
    total_bytes = total_peer = total_ours = 0.0
    all_equal = True
    for path, line, ids_line in zip(files, ours_lines, ours_ids):
        data = path.read_bytes()
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError as err:
            sys.exit(f"{path.name} is not valid UTF-8: {err}")
        best = float("inf")
        for _ in range(args.repeat):
            t0 = time.perf_counter()
            peer_ids = peer.encode_ordinary(text)
            best = min(best, time.perf_counter() - t0)
        ours_seconds = float(line.split()[3])
        ours = [int(x) for x in ids_line.split()]
        equal = ours == peer_ids
        all_equal &= equal
        if not equal:
            first = next((i for i, (a, b) in enumerate(zip(ours, peer_ids)) if a != b),
                         min(len(ours), len(peer_ids)))
            detail = f"DIFFER at id {first} (ours {len(ours)}, tiktoken {len(peer_ids)})"
        else:
            detail = "identical"
        total_bytes += len(data)
        total_peer += best
        total_ours += ours_seconds
        print(f"{path.name:<14}{len(data):>10}{len(peer_ids):>9}{len(data) / best / 1e6:>15.2f}"
              f"{len(data) / ours_seconds / 1e6:>12.2f}{best / ours_seconds:>8.2f}  {detail}")
    print(f"{'all':<14}{int(total_bytes):>10}{'':>9}{total_bytes / total_peer / 1e6:>15.2f}"
          f"{total_bytes / total_ours / 1e6:>12.2f}{total_peer / total_ours:>8.2f}  "
          f"{'identical' if all_equal else 'DIFFERENT'}")
    return 0 if all_equal else 1


if __name__ == "__main__":
    sys.exit(main())
