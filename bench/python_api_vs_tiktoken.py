#!/usr/bin/env python3
"""Time the Python API of the tokenizer classes against tiktoken, side by side in one process.

Both sides are built from the same rank file and split pattern (tiktoken from the vocabulary
folder, ours from the module and the package data file). Sections:

  throughput  encode_ordinary over each corpus file (best of --repeat), ids checked identical
  decode      decode of the whole-file ids
  overhead    per-call time of encode_ordinary on short texts
  attributes  per-call time of attribute reads and one-id lookups, with bare C methods beside
  gil         the cost of releasing the GIL around a call, and four threads on shared work

    PYTHONPATH=python .venv/bin/python bench/python_api_vs_tiktoken.py
    PYTHONPATH=python .venv/bin/python bench/python_api_vs_tiktoken.py --vocab qwen3 --section throughput
"""

from __future__ import annotations

import argparse
import base64
import sys
import threading
import time
import unicodedata
from pathlib import Path

import tiktoken

from bench_timing import best_seconds, per_call_ns
from ossel_renderers import tokenizers

SHARED = Path(__file__).resolve().parent.parent.parent / "shared"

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

# vocabulary: (our classes, rank file, split pattern, NFC before encoding); the o200k classes
# share one peer. Qwen3 normalises to NFC and tiktoken does not, so for it both sides are given
# the NFC form of each text (ours then only confirms that the text is already NFC).
SETUPS = {
    "qwen3": (["Qwen3Tokenizer"], "qwen3.tiktoken", QWEN3_PATTERN, True),
    "o200k": (["O200kBaseChatTokenizer", "HarmonyTokenizer"], "o200k_base.tiktoken",
              O200K_PATTERN, False),
}
SHORT_TEXTS = ["hi", "hello world", "The quick brown fox jumps over the lazy dog, twice."]


def make_peer(vocab: str, vocab_dir: Path) -> tiktoken.Encoding:
    _, file_name, pattern, _ = SETUPS[vocab]
    ranks = {}
    for line in (vocab_dir / file_name).read_bytes().splitlines():
        if line:
            token, rank = line.split()[:2]
            ranks[base64.b64decode(token)] = int(rank)
    # encode_ordinary never looks at special tokens, so the peer needs none.
    return tiktoken.Encoding(name=f"bench_{vocab}", pat_str=pattern, mergeable_ranks=ranks,
                             special_tokens={})


def read_text(path: Path, is_nfc: bool) -> str:
    # Bytes as they are (no newline translation), in NFC when the tokenizer normalises.
    text = path.read_bytes().decode("utf-8")
    return unicodedata.normalize("NFC", text) if is_nfc else text


def throughput(ours, peer, files: list[Path], repeat: int, is_nfc: bool) -> bool:
    print(f"  {'file':<13}{'bytes':>10}{'ids':>9}{'tiktoken MB/s':>15}{'ossel MB/s':>12}"
          f"{'ratio':>8}  ids")
    total_bytes = total_peer = total_ours = 0.0
    all_equal = True
    for path in files:
        text = read_text(path, is_nfc)
        size = len(text.encode("utf-8"))
        peer_ids = peer.encode_ordinary(text)
        our_ids = ours.encode_ordinary(text)
        equal = peer_ids == our_ids
        all_equal &= equal
        peer_s = best_seconds(lambda: peer.encode_ordinary(text), repeat)
        ours_s = best_seconds(lambda: ours.encode_ordinary(text), repeat)
        total_bytes += size
        total_peer += peer_s
        total_ours += ours_s
        print(f"  {path.name:<13}{size:>10}{len(peer_ids):>9}{size / peer_s / 1e6:>15.2f}"
              f"{size / ours_s / 1e6:>12.2f}{peer_s / ours_s:>8.2f}  "
              f"{'identical' if equal else 'DIFFERENT'}")
    print(f"  {'all':<13}{int(total_bytes):>10}{'':>9}{total_bytes / total_peer / 1e6:>15.2f}"
          f"{total_bytes / total_ours / 1e6:>12.2f}{total_peer / total_ours:>8.2f}  "
          f"{'identical' if all_equal else 'DIFFERENT'}")
    return all_equal


def decode(ours, peer, files: list[Path], repeat: int, is_nfc: bool) -> None:
    print(f"  {'file':<13}{'ids':>9}{'tiktoken MB/s':>15}{'ossel MB/s':>12}{'ratio':>8}")
    for path in files:
        text = read_text(path, is_nfc)
        size = len(text.encode("utf-8"))
        ids = peer.encode_ordinary(text)
        peer_s = best_seconds(lambda: peer.decode(ids), repeat)
        ours_s = best_seconds(lambda: ours.decode(ids), repeat)
        print(f"  {path.name:<13}{len(ids):>9}{size / peer_s / 1e6:>15.2f}"
              f"{size / ours_s / 1e6:>12.2f}{peer_s / ours_s:>8.2f}")


def overhead(ours, peer) -> None:
    print(f"  {'text':<55}{'tiktoken ns':>12}{'ossel ns':>10}{'ratio':>8}")
    for text in SHORT_TEXTS:
        peer_ns = per_call_ns(lambda: peer.encode_ordinary(text), 200_000, 5)
        ours_ns = per_call_ns(lambda: ours.encode_ordinary(text), 200_000, 5)
        print(f"  {text!r:<55}{peer_ns:>12.0f}{ours_ns:>10.0f}{peer_ns / ours_ns:>8.2f}")
    ids = peer.encode_ordinary(SHORT_TEXTS[-1])
    peer_ns = per_call_ns(lambda: peer.decode(ids), 200_000, 5)
    ours_ns = per_call_ns(lambda: ours.decode(ids), 200_000, 5)
    print(f"  {'decode of the last text':<55}{peer_ns:>12.0f}{ours_ns:>10.0f}"
          f"{peer_ns / ours_ns:>8.2f}")


def attributes(ours, peer) -> None:
    # Direct timeit statements (no lambda) so that the loop measures the call alone.
    namespace = {"ours": ours, "peer": peer, "d": {5: "x"}, "s": "abc"}
    rows = [
        ("ossel  tokenizer.eos_token", "ours.eos_token"),
        ("ossel  tokenizer.is_special_token(5)", "ours.is_special_token(5)"),
        ("ossel  tokenizer.decode_special(5)", "ours.decode_special(5)"),
        ("ossel  tokenizer.encode_ordinary('')", "ours.encode_ordinary('')"),
        ("tiktoken  encoding.n_vocab (property)", "peer.n_vocab"),
        ("tiktoken  encoding.name", "peer.name"),
        ("tiktoken  encoding.decode_single_token_bytes(5)", "peer.decode_single_token_bytes(5)"),
        ("tiktoken  encoding.encode_ordinary('')", "peer.encode_ordinary('')"),
        ("C method  str.isascii()", "s.isascii()"),
        ("C method  dict.get(5)", "d.get(5)"),
    ]
    print(f"  {'call':<52}{'ns':>8}")
    for label, statement in rows:
        ns = per_call_ns(statement, 1_000_000, 5, namespace)
        print(f"  {label:<52}{ns:>8.1f}")


def gil(ours, peer, files: list[Path]) -> None:
    # Texts just below and at the size from which the GIL is released: the step between them
    # is the cost of the release (the extra byte is noise).
    text = read_text(files[0], False)
    for size in (1023, 1024):
        piece = text.encode("utf-8")[:size].decode("utf-8", "ignore").ljust(size)
        ns = per_call_ns(lambda: ours.encode_ordinary(piece), 20_000, 7)
        print(f"  encode_ordinary of {size} bytes: {ns / 1e3:.2f} us")

    # Progress of another Python thread while this one encodes the whole file: a loop that
    # cannot run while the GIL is held.
    for label, encode in (("ossel", ours.encode_ordinary), ("tiktoken", peer.encode_ordinary)):
        stop = threading.Event()
        counter = [0]

        def spin():
            while not stop.is_set():
                counter[0] += 1

        spinner = threading.Thread(target=spin)
        spinner.start()
        time.sleep(0.01)
        before = counter[0]
        start = time.perf_counter()
        encode(text)
        elapsed = time.perf_counter() - start
        progress = counter[0] - before
        stop.set()
        spinner.join()
        print(f"  {label:<9} other thread during a {elapsed * 1e3:.0f} ms encode: "
              f"{progress / (elapsed * 1e3):.0f} loop steps/ms")

    # Four threads encoding chunks, against one thread encoding all of them (needs idle cores).
    for chunk in (1024, 16_384):
        pieces = [text[i:i + chunk] for i in range(0, len(text), chunk)]
        for label, encode in (("ossel", ours.encode_ordinary), ("tiktoken", peer.encode_ordinary)):
            def run(part, encode=encode):
                for piece in part:
                    encode(piece)

            serial = best_seconds(lambda: run(pieces), 3)

            def parallel():
                threads = [threading.Thread(target=run, args=(pieces[k::4],)) for k in range(4)]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join()

            four = best_seconds(parallel, 3)
            print(f"  {label:<9}{chunk:>6}-char chunks: 1 thread {serial * 1e3:7.1f} ms, "
                  f"4 threads {four * 1e3:7.1f} ms, speed-up {serial / four:.2f}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vocab", choices=sorted(SETUPS), action="append")
    parser.add_argument("--section", choices=["throughput", "decode", "overhead", "attributes",
                                              "gil"], action="append")
    parser.add_argument("--corpus", default=str(SHARED / "corpus"))
    parser.add_argument("--vocab-dir", default=str(SHARED / "vocab"))
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    vocabs = args.vocab or ["qwen3", "o200k"]
    sections = args.section or ["throughput", "decode", "overhead", "attributes", "gil"]
    files = sorted(p for p in Path(args.corpus).iterdir() if p.suffix == ".txt")

    print(f"tiktoken {tiktoken.__version__}, Python {sys.version.split()[0]}")
    ok = True
    for vocab in vocabs:
        class_names, file_name, _, is_nfc = SETUPS[vocab]
        peer = make_peer(vocab, Path(args.vocab_dir))
        for class_name in class_names:
            ours = getattr(tokenizers, class_name)()
            print(f"\n== {class_name} vs tiktoken ({file_name})")
            if "throughput" in sections:
                print(" throughput, encode_ordinary:")
                ok &= throughput(ours, peer, files, args.repeat, is_nfc)
            if "decode" in sections:
                print(" decode:")
                decode(ours, peer, files, args.repeat, is_nfc)
            if "overhead" in sections:
                print(" per-call overhead, short texts:")
                overhead(ours, peer)
            if "attributes" in sections:
                print(" attribute reads and one-id calls:")
                attributes(ours, peer)
            if "gil" in sections:
                print(" gil release:")
                gil(ours, peer, files)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
